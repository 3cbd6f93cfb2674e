// Runs a foreign offering peer (a node script speaking JSON lines: {"offer"} out, {"answer"} in,
// {"result"} out) against our answering side, an EchoAnswerer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvat/webrtc/peer_connection.hpp"
#include "echo_answerer.hpp"

namespace corvat::webrtc::test {

struct OfferingRun {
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

// Why node scripts with these npm packages cannot run here, or empty.
std::string node_packages_missing(const std::vector<std::string>& packages);

}  // namespace corvat::webrtc::test
