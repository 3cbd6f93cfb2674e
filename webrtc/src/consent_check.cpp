#include "consent_check.hpp"

#include <algorithm>

namespace corvat::webrtc {

ConsentCheck::ConsentCheck(ConsentStun::Credentials credentials, Pace pace, time_point now)
    : pace_(pace),
      retry_(std::clamp(pace.timeout / 30, std::chrono::milliseconds(10), std::chrono::milliseconds(1000))),
      // An answer to a request older than a sixth of the timeout cannot keep consent any more:
      // every request after it is that old too.
      stun_(std::move(credentials), pace.timeout / 6),
      random_(std::random_device{}()),
      last_consent_(now),
      last_request_(now) {
  next_request_ = now + interval();
}

// A sixth of the timeout (5 s of 30), give or take a fifth, as RFC 7675 spreads them.
ConsentCheck::duration ConsentCheck::interval() {
  const auto base = std::max<duration>(pace_.timeout / 6, std::chrono::milliseconds(5));
  const auto spread = static_cast<std::uint64_t>((base * 2 / 5).count()) + 1;
  return base * 4 / 5 + duration(static_cast<duration::rep>(random_() % spread));
}

ConsentCheck::duration ConsentCheck::tick_period() const { return std::min<duration>(retry_, pace_.watched / 2); }

bool ConsentCheck::lost(time_point now) const { return now - last_consent_ > pace_.timeout; }

std::size_t ConsentCheck::ask(time_point now, bool watched, std::span<std::uint8_t> out) {
  const bool due = now >= next_request_ || (watched ? now - last_request_ >= pace_.watched
                                                     : unanswered_since_ && now - last_request_ >= retry_);
  if (!due) return 0;
  const auto size = stun_.request(out, now);
  if (!unanswered_since_) unanswered_since_ = now;
  last_request_ = now;
  next_request_ = now + interval();
  return size;
}

ConsentStun::Seen ConsentCheck::handle(std::span<const std::uint8_t> datagram, const sockaddr_in& from,
                                       std::span<std::uint8_t> reply, time_point now) {
  const auto seen = stun_.handle(datagram, from, reply, now);
  // An answer overtaken by a newer one's says nothing new.
  if (seen.consent && seen.asked_at >= last_consent_) {
    last_consent_ = seen.asked_at;
    unanswered_since_ = stun_.first_unanswered_after(seen.asked_at);
  }
  return seen;
}

}  // namespace corvat::webrtc
