#include "corvat/proxy/config_api.hpp"

#include "corvat/base/log.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/config/config_file.hpp"
#include "live_config/live_config.hpp"
#include "config_api_internal.hpp"
#include "host_scan.hpp"

namespace corvat::proxy::config_api {

namespace cfg = config;

namespace {

http::Response view_response(const ConfigView& view) { return http::Response::json(base::json::to_json(view)); }

// The view lists the host's serial ports and sound devices from the shared, short-lived
// scan; the identity's key may come from a file, so the view is built off the runtime's
// threads too.
boost::asio::awaitable<http::Response> current_view(std::optional<std::string> note = std::nullopt) {
  auto host = co_await host_scan::host_devices();
  auto read = co_await base::run_blocking([&] {
    // The stamp before the settings: a save in between makes the view look older than it is
    // (its save is refused, safely), never newer.
    auto stamp = view_stamp();
    auto view = build_view(CONFIG.copy(), ViewSources::scanned(*host));
    view.stamp = std::move(stamp);
    if (note) view.warnings.push_back(std::move(*note));
    return view;
  });
  co_return view_response(std::move(read));
}

// When a file another writer saved since the proxy read it is taken in, whoever finds it (a
// view, or a save or identity action refused for it): the proxy runs on it from then on, and
// the sessions whose radios it changed end. But only once it holds still: an editor writing in
// place leaves it empty or half written for a moment, and that moment put in force would take
// the station's bands out of every session and end the sessions of every radio it no longer
// names. `caller_writes`: the caller holds CONFIG_WRITE_LOCK (and ends the sessions itself);
// else the lock is taken after the hold, for the take-in alone.
boost::asio::awaitable<FileTaken> take_in_once_still(bool caller_writes) {
  auto first = co_await base::run_blocking([] { return file_saved_meanwhile(); });
  if (!first) co_return FileTaken{};
  const auto path = config_file_path();
  const auto hold = file_still_for();
  CORVAT_INFO(log_target, "config: {} changed on disk; it is put in force once it has held still for {} ms",
              base::loggable(cfg::display(path)), hold.count());
  co_await base::default_clock().sleep_for(hold);
  auto second = co_await base::run_blocking([&] { return look_at(path); });
  if (!held_still(first->sight, second)) {
    CORVAT_INFO(log_target, "config: {} is changing on disk; nothing of it is put in force",
                base::loggable(cfg::display(path)));
    co_return FileTaken{.changing = true};
  }
  std::optional<base::AsyncMutex::Guard> writer;
  if (!caller_writes) {
    auto lock = co_await CONFIG_WRITE_LOCK.lock();
    writer.emplace(std::move(lock));
  }
  auto taken = co_await base::run_blocking([&] { return take_file_seen(*first, second); });
  if (!caller_writes && taken.taken) co_await force_disconnect_configured_sessions();
  co_return taken;
}

// A save or identity action the file's change refused: the file is taken in once it holds
// still, and the answer says what became of it.
boost::asio::awaitable<Failure> answer_refusal(Failure failure) {
  if (!failure.file_changed) co_return failure;
  // The caller holds the lock: nothing else records a file meanwhile.
  auto taken = co_await take_in_once_still(true);
  co_return refused_for_changed_file(taken);
}

}  // namespace

http::Response failure_response(const Failure& failure) {
  return http::Response::text(failure.status, failure.message);
}

http::Response rejection_response(const Rejection& rejection) {
  return http::Response::text(rejection.status, rejection.message);
}

// ---------------------------------------------------------------------------------------

namespace {

boost::asio::awaitable<http::Response> serve_get_config(std::shared_ptr<const Routes> routes, http::Request request) {
  if (auto allowed = check_origin(request.headers, routes->allowed_origins); !allowed)
    co_return rejection_response(allowed.error());
  // Until a changed file holds still, the view shows what is in force.
  auto taken = co_await take_in_once_still(false);
  co_return co_await current_view(view_note(taken));
}

// The body: a document that does not fit names the member at fault ("rtl: invalid length
// 257, …").
template <class T>
std::expected<T, http::Response> read_body(const http::Request& request, std::size_t longest_text) {
  if (auto ok = http::check_json_request(request); !ok) return std::unexpected(std::move(ok.error()));
  base::json::ReadOptions options;
  options.max_string_bytes = longest_text;
  auto body = base::json::from_json<T>(request.body, options);
  if (!body) {
    const auto& error = body.error();
    if (error.category() != base::json::Category::data || error.path() == ".")
      return std::unexpected(http::refusal_for(error));
    return std::unexpected(http::unfit_body(fmt::format("{}: {}", error.path(), error.text())));
  }
  return std::move(*body);
}

// The body, then the guard: a malformed body is answered as such even cross-site.
template <class T>
std::expected<T, http::Response> guarded_body(const Routes& routes, const http::Request& request,
                                              std::size_t longest_text = max_string_bytes) {
  auto body = read_body<T>(request, longest_text);
  if (!body) return body;
  if (auto allowed = require_config_header(request.headers, routes.allowed_origins); !allowed)
    return std::unexpected(rejection_response(allowed.error()));
  return body;
}

// The stamp of the view the page made its change on, when it sent one back (none: a page that
// sends none, or null, is taken as pages always were). Only the object form carries it: the
// array form lists the update's own members alone. A stamp that is no text, or given twice, is
// no view's: taken as none, it would let a save made on an old view through, over the newer
// settings.
std::expected<std::optional<std::string>, http::Response> sent_stamp(std::string_view body,
                                                                     std::size_t longest_text) {
  const auto start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || body[start] != '{') return std::nullopt;
  base::json::ReadOptions options;
  options.max_string_bytes = longest_text;
  auto sent = base::json::from_json<ViewStamp>(body, options);
  if (!sent) {
    return std::unexpected(http::Response::text(
        400, fmt::format("stamp: {}; send the view's stamp back as the view gave it (a text, once), or none",
                         sent.error().text())));
  }
  return sent->stamp;
}

boost::asio::awaitable<http::Response> serve_post_config(std::shared_ptr<const Routes> routes,
                                                         http::Request request) {
  const auto longest_text = CONFIG.read([](const cfg::ProxyConfig& live) { return text_bound(live); });
  auto update = read_body<ConfigUpdate>(request, longest_text);
  if (!update) co_return std::move(update.error());
  if (auto too_many = band_total_error(*update)) co_return http::unfit_body(*too_many);
  auto sent = sent_stamp(request.body, longest_text);
  if (!sent) co_return std::move(sent.error());
  const auto stamp = std::move(*sent);
  if (auto allowed = require_config_header(request.headers, routes->allowed_origins); !allowed)
    co_return rejection_response(allowed.error());
  auto writer = co_await CONFIG_WRITE_LOCK.lock();
  // Saving flushes the file and its directory to storage: blocking work.
  auto done = co_await base::run_blocking([&] { return validate_update(std::move(*update), stamp); });
  if (!done) {
    auto refusal = co_await answer_refusal(std::move(done.error()));
    done = std::unexpected(std::move(refusal));
  }
  // Whatever is in force now, saved here or taken from a file another writer saved (a refusal
  // may have put one into force), reaches the running sessions.
  co_await force_disconnect_configured_sessions();
  if (!done) co_return failure_response(done.error());
  co_return co_await current_view();
}

boost::asio::awaitable<http::Response> serve_identity(std::shared_ptr<const Routes> routes, http::Request request) {
  auto action = guarded_body<IdentityAction>(*routes, request);
  if (!action) co_return std::move(action.error());
  auto writer = co_await CONFIG_WRITE_LOCK.lock();
  auto status = co_await base::run_blocking([&] { return change_identity(action->action); });
  if (!status) {
    auto refusal = co_await answer_refusal(std::move(status.error()));
    status = std::unexpected(std::move(refusal));
  }
  // A refused action may have put a file another writer saved into force: it reaches the
  // running sessions as a save's does.
  co_await force_disconnect_configured_sessions();
  if (!status) co_return failure_response(status.error());
  co_return http::Response::json(base::json::to_json(*status));
}

boost::asio::awaitable<http::Response> serve_autodetect(std::shared_ptr<const Routes> routes, http::Request request) {
  if (auto allowed = require_config_header(request.headers, routes->allowed_origins); !allowed)
    co_return rejection_response(allowed.error());
  auto found = co_await run_autodetect(routes->autodetect);
  co_return http::Response::json(base::json::to_json(found));
}

}  // namespace

http::Handler get_config(std::shared_ptr<const Routes> routes) {
  return [routes](http::Request request) { return serve_get_config(routes, std::move(request)); };
}

http::Handler post_config(std::shared_ptr<const Routes> routes) {
  return [routes](http::Request request) { return serve_post_config(routes, std::move(request)); };
}

http::Handler identity(std::shared_ptr<const Routes> routes) {
  return [routes](http::Request request) { return serve_identity(routes, std::move(request)); };
}

http::Handler autodetect(std::shared_ptr<const Routes> routes) {
  return [routes](http::Request request) { return serve_autodetect(routes, std::move(request)); };
}

void register_routes(http::Router& router, Routes routes) {
  auto shared = std::make_shared<const Routes>(std::move(routes));
  router.route("GET", "/api/config", get_config(shared));
  router.route("POST", "/api/config", post_config(shared));
  router.route("POST", "/api/config/autodetect", autodetect(shared));
  router.route("POST", "/api/config/identity", identity(shared));
}

void register_routes(http::Router& router, std::vector<std::string> allowed_origins) {
  register_routes(router, Routes{.allowed_origins = std::move(allowed_origins)});
}

}  // namespace corvat::proxy::config_api
