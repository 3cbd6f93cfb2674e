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

// Re-runs the current test inside its own network namespace with the veth pair up, and lets
// packets between the pair's ends arrive from local addresses (as libnice sends them).
#define CORVAT_IN_NETNS(name)                                                 \
  CORVAT_RUN_IN_NETNS(name)                                                   \
  {                                                                           \
    std::string why;                                                          \
    ASSERT_TRUE(::corvat::testing::netns::accept_local_sources(&why)) << why; \
  }

// Skips the test (outside the namespace, before it re-runs) when scripts/test-peers has not
// installed the node packages it drives.
#define CORVAT_NEEDS_NODE_PACKAGES(...)                                                                       \
  if (!::corvat::testing::netns::inside())                                                                    \
    if (const auto missing = ::corvat::webrtc::test::node_packages_missing({__VA_ARGS__}); !missing.empty()) \
      GTEST_SKIP() << missing;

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
