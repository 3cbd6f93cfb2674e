// Shared by the WebRTC tests: running a test inside a private network namespace, polling with
// a limit, and one offer/answer exchange between two of our own peers.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corvat/testing/netns.hpp"
#include "corvat/webrtc/peer_connection.hpp"

// Re-runs the current test inside its own network namespace with the veth pair up.
#define CORVAT_IN_NETNS(name)                                          \
  if (!::corvat::testing::netns::inside()) {                           \
    const auto run = ::corvat::testing::netns::run_self(name);         \
    if (run.unavailable) GTEST_SKIP() << run.output;                   \
    EXPECT_TRUE(run.passed()) << run.output;                           \
    return;                                                            \
  }                                                                    \
  {                                                                    \
    std::string why;                                                   \
    ASSERT_TRUE(::corvat::testing::netns::setup_veth_pair(&why)) << why; \
    ASSERT_TRUE(::corvat::testing::netns::accept_local_sources(&why)) << why; \
  }

namespace corvat::webrtc::test {

boost::asio::awaitable<void> sleep(std::chrono::milliseconds d);

// Polls `done` every few milliseconds; false when `limit` passes first.
template <class F>
boost::asio::awaitable<bool> eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep(std::chrono::milliseconds(5));
  }
  co_return true;
}

// A configuration that gathers on one address only.
Configuration on(std::string_view address);

// offer → answer → set the answer; then waits until both are connected (or `limit`).
boost::asio::awaitable<std::expected<void, Error>> negotiate(PeerConnection& offerer, PeerConnection& answerer,
                                                             std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace corvat::webrtc::test
