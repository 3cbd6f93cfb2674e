// Discovery of both protocols by broadcast: the simulated radio answers Protocol 1 and a small
// responder answers Protocol 2, once with the radio's own MAC and once with another. It runs in
// a network namespace of its own, so no broadcast ever leaves this machine's namespace.
#include <sys/socket.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/base/clock.hpp"
#include "corvat/radio/discovery.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/netns.hpp"
#include "corvat/testing/radio_sim.hpp"

namespace corvat::radio::discovery_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Mac = std::array<std::uint8_t, 6>;

// A Protocol 2 radio as far as discovery goes: on port 1024 (shared with the simulator), every
// discovery request (00 00 00 00 02 …) is answered with one reply per MAC given.
class Protocol2Responder {
 public:
  static std::optional<Protocol2Responder> start(std::vector<Mac> macs, std::string* why) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return *why = "socket", std::nullopt;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    timeval wait{0, 20'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1024);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      ::close(fd);
      return *why = "bind 0.0.0.0:1024", std::nullopt;
    }
    return Protocol2Responder(fd, std::move(macs));
  }

  Protocol2Responder(Protocol2Responder&&) = default;
  ~Protocol2Responder() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  int requests() const { return requests_->load(); }

 private:
  Protocol2Responder(int fd, std::vector<Mac> macs)
      : requests_(std::make_unique<std::atomic<int>>(0)),
        thread_([fd, macs = std::move(macs), requests = requests_.get()](std::stop_token stop) {
          std::array<std::uint8_t, 1500> buffer{};
          while (!stop.stop_requested()) {
            sockaddr_in from{};
            socklen_t from_size = sizeof from;
            const auto n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
            const bool request = n >= 5 && buffer[0] == 0 && buffer[1] == 0 && buffer[2] == 0 && buffer[3] == 0 &&
                                 buffer[4] == 0x02;
            if (!request) continue;
            requests->fetch_add(1);
            for (const auto& mac : macs) {
              std::array<std::uint8_t, 60> reply{};
              reply[4] = 0x02;  // idle
              std::copy(mac.begin(), mac.end(), reply.begin() + 5);
              reply[11] = 0x01;  // Hermes
              reply[12] = 38;    // protocol version
              reply[13] = 21;    // firmware
              reply[20] = 2;     // receivers
              ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_size);
            }
          }
          ::close(fd);
        }) {}

  std::unique_ptr<std::atomic<int>> requests_;
  std::jthread thread_;
};

TEST(BroadcastDiscovery, Protocol1FirstOncePerMacInAPrivateNetwork) {
  CORVAT_RUN_IN_NETNS("BroadcastDiscovery.Protocol1FirstOncePerMacInAPrivateNetwork");
  std::this_thread::sleep_for(200ms);  // let the new links come up

  testing::RadioSimConfig config;
  config.bind = {asio::ip::make_address_v4("0.0.0.0"), 1024};
  config.answer_p2 = false;
  config.reuse_address = true;
  auto sim = testing::RadioSim::start(config);
  ASSERT_TRUE(sim) << sim.error();
  const Mac same = config.mac;
  const Mac other{0x00, 0x1C, 0xC0, 0x55, 0x66, 0x77};
  std::string why;
  auto responder = Protocol2Responder::start({same, other}, &why);
  ASSERT_TRUE(responder) << why;

  // A two-second listen on a manual clock: the radios answer in real time between the steps.
  asio::io_context io;
  base::ManualClock clock{io};
  const auto began = clock.now();
  const auto found = testing::run_stepped(clock, io, discover_all(2s, clock));
  EXPECT_GE(clock.now() - began, 2s);

  EXPECT_GT(responder->requests(), 0);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].protocol, protocol::ProtocolVersion::P1);
  EXPECT_EQ(found[0].mac.bytes, same);
  EXPECT_EQ(found[0].hw_type.to_string(), "HermesLite");
  EXPECT_TRUE(found[0].addr.address().to_string().starts_with("10.77.0.")) << found[0].addr;
  EXPECT_EQ(found[1].protocol, protocol::ProtocolVersion::P2);
  EXPECT_EQ(found[1].mac.bytes, other);
  EXPECT_EQ(found[1].num_receivers, 2);
}

}  // namespace
}  // namespace corvat::radio::discovery_test
