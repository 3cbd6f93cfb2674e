// One connection to the signaling hub, and the supervisor that keeps making them.
//
// The connection's own task owns the WebSocket's sending side; a reader task on the same
// strand owns the receiving side and hands each frame over a one-place queue, so the
// message loop can wait for the first of: a message to send, a frame from the hub, or
// the stale deadline. Every wait on the hub (connect, hello, each frame written, the
// close) is bounded by the stale limit: a hub that stops reading cannot hold the uplink.
// The tasks beside the connection (each relayed offer, the radio reports) run on strands of
// their own and reach it only through its queue.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "cloud_internal.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/log_repeats.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/stop_flag.hpp"
#include "corvat/base/strand.hpp"
#include "corvat/base/text.hpp"

namespace corvat::proxy::cloud {
namespace {

namespace asio = boost::asio;

const std::string uplink_stale_text =
    fmt::format("no frame from hub within {}; uplink stale, reconnecting", base::format_duration(stale_limit));

// The stale watch's select sources, in order.
struct WatchEnd {
  enum : std::size_t { done, stale };
};

// Runs `operation` on the link; past the stale limit the link is dropped, which ends the
// operation, and the result is none.
template <class T>
asio::awaitable<std::optional<T>> within_stale_limit(base::Clock& clock, const std::shared_ptr<HubLink>& link,
                                                     asio::awaitable<T> operation) {
  base::StopFlag done;
  auto expired = std::make_shared<bool>(false);
  auto watch = [](base::Clock& clock, std::shared_ptr<HubLink> link, base::StopFlag done,
                  std::shared_ptr<bool> expired) -> asio::awaitable<void> {
    auto first = co_await base::select(done, base::deadline_after(clock, stale_limit));
    if (first.index() == WatchEnd::stale) {
      *expired = true;
      link->drop();
    }
  };
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, watch(clock, link, done, expired), asio::detached);
  struct Release {
    base::StopFlag& done;
    ~Release() { done.stop(); }
  } release{done};
  T result = co_await std::move(operation);
  if (*expired) co_return std::nullopt;
  co_return std::optional<T>(std::move(result));
}

// Reads frames until the hub closes or the link fails, and hands each one over.
asio::awaitable<void> read_frames(std::shared_ptr<HubLink> link, base::Sender<Incoming> frames) {
  // Pings and pongs keep the link alive without producing a message to read.
  link->on_control_frame([frames]() mutable { (void)frames.try_send(OtherFrame{}); });
  for (;;) {
    Incoming item = co_await link->read();
    const bool last = std::holds_alternative<ClosedByHub>(item) || std::holds_alternative<ReceiveError>(item);
    auto sent = co_await frames.send(std::move(item));
    if (!sent || last) break;
  }
  link->on_control_frame([] {});
}

std::string write_frame(const ProxyToServer& message) { return encode(message); }

// The hub may register us before we authenticated and as often as it likes: the caller
// summarises, and the hub's texts are escaped.
base::log::Level registration_level(const from_hub::Registered& registered) {
  return !registered.claimed && registered.pairing_code ? base::log::Level::warn : base::log::Level::info;
}

std::string registration_line(const from_hub::Registered& registered) {
  const std::string proxy_id = base::loggable(registered.proxy_id);
  if (registered.claimed) return fmt::format("cloud uplink registered as '{}' (claimed)", proxy_id);
  if (registered.pairing_code) {
    return fmt::format("cloud uplink registered as '{}' — UNCLAIMED. Pair this proxy to your account with code: {}",
                       proxy_id, base::loggable(*registered.pairing_code));
  }
  return fmt::format("cloud uplink registered as '{}' (unclaimed; open-mode hub)", proxy_id);
}

asio::awaitable<bool> close_link(std::shared_ptr<HubLink> link) {
  co_await link->close();
  co_return true;
}

// The state of one connection's message loop.
class Connection {
 public:
  Connection(const UplinkSettings& settings, std::shared_ptr<const Environment> env, std::shared_ptr<HubLink> link,
             asio::any_io_executor executor)
      : settings_(settings), env_(std::move(env)), link_(std::move(link)), executor_(std::move(executor)),
        proxy_id_(settings.identity->public_key_hex()) {
    auto [tx, rx] = base::channel<ProxyToServer>(outgoing_capacity);
    outgoing_ = std::move(tx);
    queue_ = std::move(rx);
  }

  enum class End { closing, failed };

  // run's select sources, in order: a message to send, a frame from the hub, the stale limit.
  struct LoopSource {
    enum : std::size_t { outgoing, incoming, stale };
  };

  asio::awaitable<std::expected<void, std::string>> run(base::Receiver<Incoming> frames) {
    base::Clock& clock = *env_->clock;
    auto stale_at = clock.now() + stale_limit;
    for (;;) {
      auto next = co_await base::select_fair(queue_, frames, base::Deadline(clock, stale_at));
      std::optional<std::expected<void, std::string>> ended;
      if (next.index() == LoopSource::outgoing) {
        std::string frame = write_frame(*std::get<LoopSource::outgoing>(next));
        ended = co_await send(std::move(frame));
      } else if (next.index() == LoopSource::incoming) {
        stale_at = clock.now() + stale_limit;
        ended = receive(std::move(std::get<LoopSource::incoming>(next)));
      } else {  // LoopSource::stale
        co_return std::unexpected(uplink_stale_text);
      }
      if (ended && ended->has_value()) {
        // A close frame, the end of the stream or a failed send: close politely.
        co_await within_stale_limit(clock, link_, close_link(link_));
        co_return std::expected<void, std::string>{};
      }
      if (ended) co_return std::move(*ended);
    }
  }

 private:
  using Step = std::optional<std::expected<void, std::string>>;  // none: go on

  asio::awaitable<Step> send(std::string frame) {
    auto written = co_await within_stale_limit(*env_->clock, link_, link_->write_text(std::move(frame)));
    if (!written) co_return Step(std::unexpected(uplink_stale_text));
    if (!*written) co_return Step(std::expected<void, std::string>{});
    co_return std::nullopt;
  }

  Step receive(std::optional<Incoming> item) {
    if (!item) return std::unexpected(std::string("hub link reader ended"));
    return std::visit(
        [this](auto& frame) -> Step {
          using F = std::decay_t<decltype(frame)>;
          if constexpr (std::is_same_v<F, TextFrame>) {
            return handle_text(frame.text);
          } else if constexpr (std::is_same_v<F, OtherFrame>) {
            return std::nullopt;
          } else if constexpr (std::is_same_v<F, ClosedByHub>) {
            return std::expected<void, std::string>{};
          } else {
            return std::unexpected(frame.text);
          }
        },
        *item);
  }

  // Writes a line the hub can have written at will, summarised (see log_repeats.hpp).
  template <class Make>
  void summarised(base::log::Repeats& repeats, base::log::Level level, Make&& make) {
    repeats.write(*env_->clock, executor_, level, cloud_log_target, std::forward<Make>(make));
  }

  Step handle_text(const std::string& text) {
    auto message = decode(text);
    if (!message) {
      summarised(malformed_, base::log::Level::warn,
                 [&] { return fmt::format("malformed hub message: {}", base::loggable(message.error())); });
      return std::nullopt;
    }
    return std::visit([this](auto& m) { return handle(m); }, *message);
  }

  Step handle(const from_hub::Challenge& challenge) {
    auto bytes = base::hex_decode(challenge.challenge);
    if (!bytes) {
      return std::unexpected(
          fmt::format("failed to sign challenge: {}", fmt::format("bad challenge hex: {}", bytes.error().text())));
    }
    const auto signature = settings_.identity->sign(*bytes);
    (void)outgoing_.try_send(to_hub::Authenticate{.signature = base::hex_encode(signature)});
    return std::nullopt;
  }

  Step handle(const from_hub::Registered& registered) {
    registered_ = true;
    summarised(registrations_, registration_level(registered), [&] { return registration_line(registered); });
    // One report stream per connection: a hub that registers us again must not multiply
    // the discoveries behind it.
    if (!reporting_) {
      reporting_ = true;
      spawn_beside(report_radios(outgoing_, env_));
    }
    return std::nullopt;
  }

  Step handle(const from_hub::RegisterRejected& rejected) {
    return std::unexpected(fmt::format("registration rejected: {}", rejected.reason));
  }

  Step handle(const from_hub::Ping& ping) {
    (void)outgoing_.try_send(to_hub::Pong{.nonce = ping.nonce});
    return std::nullopt;
  }

  Step handle(const from_hub::Offer& offer) {
    if (!registered_) {
      summarised(early_offers_, base::log::Level::warn, [&] {
        return fmt::format("ignoring Offer for session {}: received before registration completed",
                           base::loggable(offer.session_id));
      });
      return std::nullopt;
    }
    const AdmissionContext context{.proxy_id = proxy_id_, .hub_key = settings_.hub_key, .wall_clock = env_->wall_clock,
                                   .clock = env_->clock, .refusals = &refusals_, .executor = executor_};
    auto read_only = admit_offer(offer, context, outgoing_);
    if (!read_only) return std::nullopt;
    auto live = claim_session_id(offer, context, env_->live_sessions, outgoing_);
    if (!live) return std::nullopt;
    spawn_beside(handle_offer(offer.session_id, offer.sdp, session_ice_servers(offer.ice_servers), outgoing_,
                              *read_only, env_, std::move(live)));
    return std::nullopt;
  }

  // On a strand of its own: on the connection's, a relayed session's work would wait for the
  // connection's reads, and they for it and for every other session. Started from that
  // strand's queue: started here, its first steps (up to its first wait: building a session's
  // peer connection) would still run in the connection's turn.
  void spawn_beside(asio::awaitable<void> task) {
    auto strand = base::own_strand(executor_);
    asio::post(strand, [strand, task = std::move(task)]() mutable { base::spawn(strand, std::move(task)); });
  }

  const UplinkSettings& settings_;
  std::shared_ptr<const Environment> env_;
  std::shared_ptr<HubLink> link_;
  asio::any_io_executor executor_;
  std::string proxy_id_;
  Outgoing outgoing_;
  base::Receiver<ProxyToServer> queue_;
  bool registered_ = false;
  bool reporting_ = false;
  // What the hub can make this connection log as often as it sends, summarised per kind.
  base::log::Repeats malformed_;
  base::log::Repeats early_offers_;
  base::log::Repeats refusals_;
  base::log::Repeats registrations_;
};

// Drops the link on every way out of a run, cancellation included: the reader task then
// ends and nothing of this connection lingers.
struct DropOnExit {
  std::shared_ptr<HubLink> link;
  ~DropOnExit() { link->drop(); }
};

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_uplink(UplinkSettings settings,
                                                             std::shared_ptr<const Environment> env) {
  const std::string url = broker_protocol::hub_socket_url(settings.url);
  CORVAT_INFO(cloud_log_target, "connecting cloud uplink to {}", base::loggable(url));
  auto address = broker_protocol::parse_hub_url(url);
  if (!address) co_return std::unexpected(std::move(address.error()));

  auto strand = co_await asio::this_coro::executor;
  auto link = HubLink::make(strand, std::move(*address), env->trust);
  DropOnExit drop{link};
  base::Clock& clock = *env->clock;
  auto opened = co_await within_stale_limit(clock, link, link->open());
  if (!opened)
    co_return std::unexpected(fmt::format("hub did not complete the connection within {}", base::format_duration(stale_limit)));
  if (!*opened) co_return std::unexpected(std::move(opened->error()));

  const ProxyToServer hello = to_hub::Hello{.public_key = settings.identity->public_key_hex(), .name = settings.name};
  auto sent = co_await within_stale_limit(clock, link, link->write_text(write_frame(hello)));
  if (!sent) co_return std::unexpected(fmt::format("hub did not take the hello within {}", base::format_duration(stale_limit)));
  if (!*sent) co_return std::unexpected(std::move(sent->error()));

  auto [frames_tx, frames_rx] = base::channel<Incoming>(1);
  asio::co_spawn(strand, read_frames(link, std::move(frames_tx)), asio::detached);
  Connection connection(settings, env, link, strand);
  co_return co_await connection.run(std::move(frames_rx));
}

base::Clock::duration next_backoff(base::Clock::duration previous, bool ok, base::Clock::duration lasted) {
  if (ok && lasted >= settled_link) return first_backoff;
  return std::min(previous * 2, max_backoff);
}

asio::awaitable<void> uplink_loop(UplinkSettings settings, std::shared_ptr<const Environment> env) {
  if (broker_protocol::is_plain_hub(settings.url)) {
    CORVAT_WARN(cloud_log_target,
                "cloud uplink to {} is NOT using TLS (wss://). The hub controls access to your radio; an attacker who "
                "can intercept this connection could relay offers to it. Use wss:// in any non-LAN deployment.",
                base::loggable(settings.url));
  }
  base::Clock& clock = *env->clock;
  auto backoff = first_backoff;
  for (;;) {
    const auto started = clock.now();
    auto ended = co_await run_uplink(settings, env);
    backoff = next_backoff(backoff, ended.has_value(), clock.now() - started);
    if (ended) {
      CORVAT_WARN(cloud_log_target, "cloud uplink closed by hub; reconnecting");
    } else {
      CORVAT_WARN(cloud_log_target, "cloud uplink error: {}; retrying in {}", base::loggable(ended.error()),
                  base::format_duration(backoff));
    }
    co_await clock.sleep_for(backoff);
  }
}

}  // namespace corvat::proxy::cloud
