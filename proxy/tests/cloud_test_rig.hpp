// A cloud uplink under test: its environment on a manual clock (no discovery leaves the
// process, sessions answered by a stand-in), driven beside a simulated hub on loopback; and
// for relayed sessions end to end, the proxy's own answerer and browsers of our own stack.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Offers answered as the running proxy answers them, but with host candidates on `address`
// only and no STUN server: the default one is a public host, which a test's network namespace
// neither resolves nor reaches.
inline Answerer answer_on(std::string address) {
  return [address](std::string session_id, std::string sdp, std::vector<webrtc::IceServer>,
                   std::optional<signaling::OnEnded> on_ended, bool read_only) {
    signaling::AnswerOptions options;
    options.local_addresses = {address};
    options.relayed_session_id = std::move(session_id);
    return signaling::answer_offer(std::move(sdp), {}, std::move(on_ended), read_only, true, std::move(options));
  };
}

// A browser of a relayed session: our own WebRTC stack with the session's two channels.
struct RelayedBrowser {
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::optional<webrtc::DataChannel> control;
  std::optional<webrtc::DataChannel> media;
};

// Opens one on `address`: the hub relays its offer under `session_id`, the proxy's answer is
// applied and the control channel waited for (each wait at most `limit`). None when a step
// fails.
inline boost::asio::awaitable<std::optional<RelayedBrowser>> open_relayed_browser(
    testing::HubSim& hub, std::string session_id, boost::asio::any_io_executor executor, std::string address,
    std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto pause = [](boost::asio::any_io_executor on) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(on, std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  webrtc::Configuration configuration;
  configuration.local_addresses = {std::move(address)};
  RelayedBrowser browser;
  browser.pc = webrtc::PeerConnection::create(executor, std::move(configuration));
  auto control = browser.pc->create_data_channel("corvat-control");
  auto media = browser.pc->create_data_channel("corvat-media");
  auto offer = co_await browser.pc->offer();
  if (!control || !media || !offer) co_return std::nullopt;
  browser.control = std::move(*control);
  browser.media = std::move(*media);
  hub.relay_offer(0, session_id, *offer);
  const auto until = std::chrono::steady_clock::now() + limit;
  std::optional<std::string> answer;
  while (!(answer = hub.answer_sdp(session_id)) && std::chrono::steady_clock::now() < until) co_await pause(executor);
  if (!answer || !browser.pc->set_remote_description(*answer)) co_return std::nullopt;
  const auto open_until = std::chrono::steady_clock::now() + limit;
  while (browser.control->state() != webrtc::ChannelState::open && std::chrono::steady_clock::now() < open_until)
    co_await pause(executor);
  if (browser.control->state() != webrtc::ChannelState::open) co_return std::nullopt;
  co_return browser;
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
