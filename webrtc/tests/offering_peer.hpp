// Runs a foreign offering peer (a node script speaking JSON lines: {"offer"} out, {"answer"} in,
// {"result"} out) against our answering side, an EchoAnswerer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvat/testing/netns.hpp"
#include "corvat/webrtc/peer_connection.hpp"
#include "echo_answerer.hpp"

// Skips the test (outside the namespace) when node or Chromium is missing; a Chromium peer that
// finds Chromium unusable answers {"skip": reason} and the test skips inside.
#define CORVAT_NEEDS_CHROMIUM()                                                                           \
  if (!::corvat::testing::netns::inside())                                                                \
    if (const auto missing = ::corvat::webrtc::test::chromium_missing(); !missing.empty()) GTEST_SKIP() << missing;

namespace corvat::webrtc::test {

struct OfferingRun {
  std::string skip;  // the peer cannot run here ({"skip": reason}): the test skips with this reason
  std::string error;
  std::string offer;
  std::string answer;
  nlohmann::json result;
  EchoAnswerer::Seen seen;
  std::string our_state;
};

struct OfferingPeer {
  OfferingPeer(std::vector<std::string> argv, Configuration ours) : argv(std::move(argv)), ours(std::move(ours)) {}

  std::vector<std::string> argv;      // e.g. {"node", "werift_peer.mjs", options}
  Configuration ours;                  // our answering side
  std::function<std::string(std::string)> edit = [](std::string offer) { return offer; };
  std::string until_state;             // stop once our state is this, instead of waiting for a result
};

boost::asio::awaitable<OfferingRun> run_offering_peer(OfferingPeer peer);

// The browser the Chromium peers drive: Debian's.
inline constexpr const char* chromium_executable = "/usr/bin/chromium";

// Why node scripts with these npm packages cannot run here, or empty.
std::string node_packages_missing(const std::vector<std::string>& packages);

// Why the Chromium peers (chromium_driver.mjs) cannot run here, or empty. A Chromium that is
// installed but cannot start is found only when a peer tries: it answers {"skip": reason}.
std::string chromium_missing();

}  // namespace corvat::webrtc::test
