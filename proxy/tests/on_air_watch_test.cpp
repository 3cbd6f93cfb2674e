// The on-air watch on the session clock: a client on the air that keeps answering is left
// alone however long it holds the key, one that falls silent is let go within a second of its
// last answer, and a client off the air is never judged.
#include "relay/on_air_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "corvat/testing/async.hpp"

namespace corvat::proxy::relay::on_air_watch_test {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

constexpr Ms never{std::numeric_limits<int>::max()};
// A client that is there answers each of the connection's requests, five a second.
constexpr Ms answer_period = 200ms;
// The session ends here when nothing was decided before.
constexpr Ms session_end = 20s;

// A client over the session's time: on the air from `keyed` until `unkeyed`, answering until
// `silent`.
struct Client {
  Ms keyed;
  Ms unkeyed;
  Ms silent;
};

struct Case {
  const char* what;
  Client client;
  std::optional<Ms> gone_from;  // none: never let go
  Ms gone_by{};
  std::vector<bool> closely;  // what the connection was asked, in order
};

struct Outcome {
  bool gone = false;
  Ms at{};
  std::vector<bool> closely;
};

Outcome watch(const Client& client) {
  boost::asio::io_context io;
  base::ManualClock clock(io);
  const auto start = clock.now();
  const auto since = [&] { return std::chrono::duration_cast<Ms>(clock.now() - start); };
  Outcome out;
  OnAirPeer peer{
      .ended = [&] { return since() >= session_end; },
      .on_air = [&] { return since() >= client.keyed && since() < client.unkeyed; },
      .heard = [&]() -> std::optional<std::uint64_t> {
        return static_cast<std::uint64_t>(std::min(since(), client.silent) / answer_period);
      },
      .watch_closely = [&](bool closely) { out.closely.push_back(closely); },
  };
  out.gone = testing::run_with<bool>(clock, io, watch_on_air(std::move(peer), clock));
  out.at = since();
  return out;
}

TEST(OnAirWatch, ASilentClientOnTheAirIsLetGoWithinASecondAndNoOneElse) {
  const Case cases[] = {
      {"holds the key and answers", {0ms, never, never}, std::nullopt, {}, {true, false}},
      {"falls silent on the air", {0ms, never, 5s}, 5s + 800ms, 5s + 1s, {true, false}},
      {"silent long before the key: counted from the key", {3s, never, 0ms}, 3s + 800ms, 3s + 900ms, {true, false}},
      {"keyed, let go, then silent: not on the air", {1s, 2s, 2s}, std::nullopt, {}, {true, false}},
      {"silent and never on the air", {never, never, 0ms}, std::nullopt, {}, {}},
      {"let go before the limit", {1s, 1s + 700ms, 0ms}, std::nullopt, {}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = watch(c.client);
    EXPECT_EQ(out.gone, c.gone_from.has_value());
    if (c.gone_from) {
      EXPECT_GE(out.at, *c.gone_from);
      EXPECT_LE(out.at, c.gone_by);
    } else {
      EXPECT_EQ(out.at, session_end);
    }
    EXPECT_EQ(out.closely, c.closely);
  }
}

// A connection that ends ends the watch, which leaves the judging to the connection's own end.
TEST(OnAirWatch, EndsWithTheConnection) {
  boost::asio::io_context io;
  base::ManualClock clock(io);
  const auto start = clock.now();
  std::vector<bool> closely;
  OnAirPeer peer{
      .ended = [] { return false; },
      .on_air = [] { return true; },
      .heard = [&]() -> std::optional<std::uint64_t> {
        if (clock.now() - start >= 500ms) return std::nullopt;
        return 0;
      },
      .watch_closely = [&](bool on) { closely.push_back(on); },
  };
  EXPECT_FALSE(testing::run_with<bool>(clock, io, watch_on_air(std::move(peer), clock)));
  EXPECT_EQ(clock.now() - start, 500ms);
  EXPECT_EQ(closely, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace corvat::proxy::relay::on_air_watch_test
