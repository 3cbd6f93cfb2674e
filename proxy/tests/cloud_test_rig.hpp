// A cloud uplink under test: its environment on a manual clock (no discovery leaves the
// process, sessions answered by a stand-in), driven beside a simulated hub on loopback.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "cloud/cloud_internal.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/hub_sim.hpp"

namespace corvat::proxy::cloud::test {

// Offers answered at once: "answer:<sdp>" unless `failure` is set; every call is kept.
struct FakeAnswerer {
  struct Call {
    std::string session_id;
    std::string sdp;
    std::vector<webrtc::IceServer> ice_servers;
    bool read_only = false;
  };
  std::vector<Call> calls;
  std::optional<signaling::AnswerError> failure;
  std::vector<signaling::OnEnded> ended;  // callbacks of answered sessions, to end them by hand
};

inline std::shared_ptr<Environment> quiet_environment(base::Clock& clock, std::shared_ptr<FakeAnswerer> answers,
                                                      std::vector<devices::DeviceListing> registry = {}) {
  auto env = std::make_shared<Environment>();
  env->clock = &clock;
  env->answer = [answers](std::string session_id, std::string sdp, std::vector<webrtc::IceServer> servers,
                          std::optional<signaling::OnEnded> on_ended,
                          bool read_only) -> boost::asio::awaitable<std::expected<std::string, signaling::AnswerError>> {
    answers->calls.push_back({session_id, sdp, servers, read_only});
    if (answers->failure) co_return std::unexpected(*answers->failure);
    if (on_ended) answers->ended.push_back(std::move(*on_ended));
    co_return "answer:" + sdp;
  };
  auto none = [](auto&&...) -> boost::asio::awaitable<protocol::DiscoveryResult> {
    co_return std::vector<protocol::DiscoveredDevice>{};
  };
  env->probes.broadcast = none;
  env->probes.targeted = none;
  env->registry = [registry] { return registry; };
  return env;
}

inline identity::SigningKey test_identity() { return identity::SigningKey::from_seed(identity::Seed{42, 1, 2, 3}); }

struct UplinkRig {
  boost::asio::io_context io;
  base::ManualClock clock{io};
  std::shared_ptr<FakeAnswerer> answers = std::make_shared<FakeAnswerer>();
  std::shared_ptr<Environment> env = quiet_environment(clock, answers);
  UplinkSettings settings{.url = "", .name = std::nullopt,
                          .identity = std::make_shared<const identity::SigningKey>(test_identity()),
                          .hub_key = std::nullopt};

  // Runs the io_context in real time, without moving the clock, until `condition` holds.
  bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      io.poll();
      io.restart();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Moves the clock in small steps, letting sockets answer between them.
  void advance(base::Clock::duration total, base::Clock::duration step = std::chrono::milliseconds(500)) {
    for (base::Clock::duration moved{}; moved < total; moved += step) {
      clock.advance(std::min(step, total - moved));
      for (int i = 0; i < 3; ++i) {
        io.poll();
        io.restart();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  }
};

using Run = testing::Spawned<std::expected<void, std::string>>;

}  // namespace corvat::proxy::cloud::test
