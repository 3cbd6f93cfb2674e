// Two ICE transports over the test namespace's veth pair: once the pair is ready its socket
// is read by us, not libnice, and the peer's consent is checked by us.
#include "ice_transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "consent.hpp"
#include "webrtc_test_support.hpp"

namespace corvat::webrtc {
namespace {

using namespace std::chrono_literals;

template <class F>
bool wait_for(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct End {
  std::unique_ptr<IceTransport> ice;
  std::atomic<bool> gathered{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::vector<std::uint8_t> first_bytes;  // of the datagrams handed up
  std::string remote_ufrag, remote_pwd;   // as given to set_remote

  End(bool controlling, std::string_view address, std::chrono::milliseconds consent_timeout) {
    auto made = IceTransport::create(
        {.controlling = controlling,
         .local_addresses = {std::string(address)},
         .servers = {},
         .consent_timeout = consent_timeout},
        {.on_state =
             [this](IceTransport::State s) {
               if (s == IceTransport::State::connected) connected = true;
               if (s == IceTransport::State::failed) failed = true;
             },
         .on_gathering_done = [this] { gathered = true; },
         .on_packet =
             [this](std::span<const std::uint8_t> datagram) {
               std::lock_guard lock(mutex);
               first_bytes.push_back(datagram[0]);
             }});
    EXPECT_TRUE(made.has_value());
    if (made) ice = std::move(*made);
  }
  std::size_t received(std::uint8_t first) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(first_bytes.begin(), first_bytes.end(), first));
  }
};

// Gathers, exchanges credentials and candidates, and waits until both read their sockets
// themselves.
void connect(End& a, End& b) {
  ASSERT_TRUE(a.ice && b.ice);
  ASSERT_TRUE(a.ice->gather() && b.ice->gather());
  ASSERT_TRUE(wait_for([&] { return a.gathered && b.gathered; }, 10s));
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const auto [ufrag, pwd] = from->ice->local_credentials();
    ASSERT_TRUE(to->ice->set_remote(ufrag, pwd, from->ice->local_candidates()));
    to->remote_ufrag = ufrag;
    to->remote_pwd = pwd;
  }
  ASSERT_TRUE(wait_for([&] { return a.ice->reading_directly() && b.ice->reading_directly(); }, 10s))
      << "connected " << a.connected << " " << b.connected;
}

// Sends one datagram of each first byte both ways; then waits for what should arrive.
void exchange(End& a, End& b, std::uint8_t first, bool delivered) {
  const std::vector<std::uint8_t> datagram{first, 1, 2, 3};
  const auto before_a = a.received(first);
  const auto before_b = b.received(first);
  for (int i = 0; i < 5; ++i) {
    a.ice->send(datagram);
    b.ice->send(datagram);
  }
  if (delivered) {
    EXPECT_TRUE(wait_for([&] { return a.received(first) > before_a && b.received(first) > before_b; }, 2s))
        << "first byte " << int(first);
  } else {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(a.received(first), before_a) << "first byte " << int(first);
    EXPECT_EQ(b.received(first), before_b) << "first byte " << int(first);
  }
}

TEST(IceTransport, ReadingTheSocketOurselvesPassesDtlsAndNothingElse) {
  CORVAT_IN_NETNS("IceTransport.ReadingTheSocketOurselvesPassesDtlsAndNothingElse");
  End a(true, testing::netns::first_address, 30s);
  End b(false, testing::netns::second_address, 30s);
  connect(a, b);
  // RFC 7983: 20–63 is DTLS; STUN (0–3) is ours, not the layer above's; the rest is dropped.
  for (const auto& [first, delivered] : std::vector<std::pair<std::uint8_t, bool>>{
           {20, true}, {23, true}, {63, true}, {19, false}, {64, false}, {128, false}, {255, false}})
    exchange(a, b, first, delivered);
}

// The port of the first "candidate:…" line's address.
std::uint16_t candidate_port(const std::vector<std::string>& candidates) {
  // foundation component transport priority address port "typ" type
  std::istringstream line(candidates.at(0));
  std::string field;
  for (int i = 0; i < 5; ++i) line >> field;
  int port = 0;
  line >> port;
  return static_cast<std::uint16_t>(port);
}

// The peer (b's credentials) checking a from another address, as a browser whose host has
// two addresses keeps checking the pair it did not select.
struct OtherAddress {
  ConsentStun stun;
  int socket = -1;
  sockaddr_in there{};

  OtherAddress(End& a, End& b)
      : stun({.controlling = false,
              .local_ufrag = b.ice->local_credentials().first,
              .local_pwd = b.ice->local_credentials().second,
              .remote_ufrag = b.remote_ufrag,
              .remote_pwd = b.remote_pwd,
              .priority = 0x6e7fff00},
             std::chrono::seconds(5)),
        socket(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in here{};
    here.sin_family = AF_INET;
    inet_pton(AF_INET, std::string(testing::netns::second_address).c_str(), &here.sin_addr);
    EXPECT_EQ(bind(socket, reinterpret_cast<sockaddr*>(&here), sizeof here), 0);
    there.sin_family = AF_INET;
    there.sin_port = htons(candidate_port(a.ice->local_candidates()));
    inet_pton(AF_INET, std::string(testing::netns::first_address).c_str(), &there.sin_addr);
  }
  ~OtherAddress() { close(socket); }

  // Sends a check; true when libnice answers it within `wait`.
  bool check(std::chrono::milliseconds wait) {
    std::array<std::uint8_t, ConsentStun::max_size> request;
    const auto size = stun.request(request, std::chrono::steady_clock::now());
    sendto(socket, request.data(), size, 0, reinterpret_cast<sockaddr*>(&there), sizeof there);
    pollfd p{socket, POLLIN, 0};
    while (poll(&p, 1, static_cast<int>(wait.count())) == 1) {
      std::array<std::uint8_t, 1500> reply;
      const auto n = recv(socket, reply.data(), reply.size(), 0);
      std::array<std::uint8_t, ConsentStun::max_size> ignored;
      if (n > 0 && stun.handle(std::span(reply).first(static_cast<std::size_t>(n)), there, ignored,
                               std::chrono::steady_clock::now())
                       .consent)
        return true;
    }
    return false;
  }
};

TEST(IceTransport, ACheckFromAnotherAddressStillReachesLibnice) {
  CORVAT_IN_NETNS("IceTransport.ACheckFromAnotherAddressStillReachesLibnice");
  End a(true, testing::netns::first_address, 30s);
  End b(false, testing::netns::second_address, 30s);
  connect(a, b);
  // Found at the socket's head, the check is left for libnice, which answers it.
  OtherAddress other(a, b);
  bool answered = false;
  for (int attempt = 0; attempt < 20 && !answered; ++attempt) answered = other.check(200ms);
  EXPECT_TRUE(answered);
  // Meanwhile and after, the pair carries its datagrams, and we go on reading it.
  exchange(a, b, 23, true);
  EXPECT_TRUE(a.ice->reading_directly());
  std::this_thread::sleep_for(2500ms);
  exchange(a, b, 23, true);
  EXPECT_FALSE(a.failed || b.failed);
}

// While the other address keeps checking, the peer's answers to our consent requests still
// count: they were read by libnice for two seconds after each check, and lost.
TEST(IceTransport, ChecksFromAnotherAddressDoNotHideConsentAnswers) {
  CORVAT_IN_NETNS("IceTransport.ChecksFromAnotherAddressDoNotHideConsentAnswers");
  constexpr auto timeout = 3000ms;  // a request every 500 ms; 3 s unanswered end it
  End a(true, testing::netns::first_address, timeout);
  End b(false, testing::netns::second_address, timeout);
  connect(a, b);
  OtherAddress other(a, b);
  for (const auto until = std::chrono::steady_clock::now() + 3 * timeout;
       std::chrono::steady_clock::now() < until && !a.failed;) {
    EXPECT_TRUE(other.check(300ms)) << "libnice answers every check";
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_FALSE(a.failed) << "consent lost while the peer answered";
  exchange(a, b, 23, true);
  EXPECT_TRUE(a.ice->reading_directly());
}

TEST(IceTransport, AnsweredConsentKeepsThePairUpAndSilenceEndsIt) {
  CORVAT_IN_NETNS("IceTransport.AnsweredConsentKeepsThePairUpAndSilenceEndsIt");
  constexpr auto timeout = 3000ms;  // a request every 500 ms; 3 s unanswered end it
  End a(true, testing::netns::first_address, timeout);
  auto b = std::make_unique<End>(false, testing::netns::second_address, timeout);
  connect(a, *b);
  // Twice the timeout: only answered consent requests, both ways, keep it up.
  std::this_thread::sleep_for(2 * timeout);
  EXPECT_FALSE(a.failed || b->failed);
  EXPECT_TRUE(a.ice->reading_directly() && b->ice->reading_directly());
  exchange(a, *b, 23, true);

  // The peer goes without a word: its socket closes, our consent requests go unanswered.
  b.reset();
  const auto gone = std::chrono::steady_clock::now();
  // The timeout after the last request it answered (one at most a request interval before it
  // went), not at once.
  ASSERT_TRUE(wait_for([&] { return a.failed.load(); }, 2 * timeout));
  EXPECT_GE(std::chrono::steady_clock::now() - gone, timeout / 2);
  EXPECT_FALSE(a.ice->reading_directly());
  EXPECT_FALSE(a.ice->send(std::vector<std::uint8_t>{23, 0}));  // nothing more to it
}

TEST(IceTransport, ConsentHoldsPastThirtySecondsInRealTime) {
  CORVAT_IN_NETNS("IceTransport.ConsentHoldsPastThirtySecondsInRealTime");
  End a(true, testing::netns::first_address, 30s);
  End b(false, testing::netns::second_address, 30s);
  connect(a, b);
  for (int i = 0; i < 7; ++i) {
    std::this_thread::sleep_for(5s);
    exchange(a, b, 23, true);
  }
  EXPECT_FALSE(a.failed || b.failed);
  EXPECT_TRUE(a.ice->reading_directly() && b.ice->reading_directly());
}

}  // namespace
}  // namespace corvat::webrtc
