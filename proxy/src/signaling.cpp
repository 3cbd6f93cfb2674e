#include "corvat/proxy/signaling.hpp"

#include "corvat/base/log.hpp"
#include "corvat/http/json_body.hpp"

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

// The browser's session description.
struct Offer {
  std::string sdp;
  std::string type;
};

constexpr auto json_describe(base::json::Tag<Offer>) {
  return base::json::record<Offer>("Offer", base::json::field("sdp", &Offer::sdp),
                                   base::json::field("type", &Offer::type));
}

}  // namespace

boost::asio::awaitable<http::Response> post_offer(http::Request request) {
  auto offer = http::read_json_body<Offer>(request);
  if (!offer) co_return std::move(offer.error());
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
