#include "corvat/proxy/signaling.hpp"

#include "corvat/base/log.hpp"
#include "json_body.hpp"

namespace corvat::proxy::signaling {
namespace {

constexpr std::string_view log_target = "corvat_proxy::signaling";

// Sessions open right now. No session can be built yet, so nothing raises it; the
// limit check and the count are one atomic step all the same.
std::atomic<std::size_t> active_sessions{0};

bool try_count_session() {
  std::size_t current = active_sessions.load();
  do {
    if (current >= MAX_SESSIONS.load()) return false;
  } while (!active_sessions.compare_exchange_weak(current, current + 1));
  return true;
}

}  // namespace

boost::asio::awaitable<http::Response> post_offer(http::Request request) {
  auto body = http::read_json_body(request);
  if (!body) co_return std::move(body.error());
  if (!body->is_object()) co_return http::unfit_body("expected an object with \"sdp\" and \"type\"");
  for (const char* key : {"sdp", "type"}) {
    auto it = body->find(key);
    if (it == body->end()) co_return http::unfit_body(std::string("missing field `") + key + "`");
    if (!it->is_string()) co_return http::unfit_body(std::string("field `") + key + "` must be a string");
  }
  if (!try_count_session()) {
    auto limit = MAX_SESSIONS.load();
    CORVAT_WARN(log_target, "session limit reached ({}), rejecting offer", limit);
    co_return http::Response::text(503, fmt::format("too many active sessions (max {})", limit));
  }
  // WebRTC sessions are not part of this build yet: release the slot and say so.
  active_sessions.fetch_sub(1);
  co_return http::Response::text(500, "peer connection error: WebRTC sessions are not available in this build");
}

}  // namespace corvat::proxy::signaling
