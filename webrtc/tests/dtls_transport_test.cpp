// Two DTLS transports wired back to back through the io_context (no sockets).
#include "dtls_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvat::webrtc::dtls_transport_test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

sdp::Fingerprint our_fingerprint() {
  // Both ends of the test are this process: they show the same certificate.
  const std::string text = local_fingerprint();
  sdp::Fingerprint fp{"sha-256", {}};
  for (std::size_t i = 8; i + 1 < text.size(); i += 3) fp.digest.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
  return fp;
}

struct End {
  std::shared_ptr<DtlsTransport> dtls;
  std::vector<std::string> received;
  std::vector<std::string> states;
  std::string why;
  int dropped_out = 0;  // datagrams this end sends that are lost on the way
  int sent = 0;
  bool holding = false;  // datagrams this end sends are kept in `held`, not delivered
  std::vector<std::vector<std::uint8_t>> held;
};

std::string text(std::span<const std::uint8_t> d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

struct Pair {
  asio::io_context io;
  End client, server;

  Pair(sdp::Fingerprint client_expects, sdp::Fingerprint server_expects) {
    client.dtls = make(client, server, DtlsTransport::Role::client, std::move(client_expects));
    server.dtls = make(server, client, DtlsTransport::Role::server, std::move(server_expects));
  }

  std::shared_ptr<DtlsTransport> make(End& self, End& peer, DtlsTransport::Role role, sdp::Fingerprint expects) {
    return DtlsTransport::create(
        StrandGate::open(io.get_executor()), role, std::move(expects),
        {.send =
             [this, &self, &peer](std::span<const std::uint8_t> d) {
               ++self.sent;
               if (self.holding) {
                 self.held.emplace_back(d.begin(), d.end());
                 return;
               }
               if (self.dropped_out > 0) {
                 --self.dropped_out;
                 return;
               }
               // Posted: a transport never re-enters its peer while holding its own lock.
               asio::post(io, [&peer, copy = std::vector<std::uint8_t>(d.begin(), d.end())] { peer.dtls->receive(copy); });
             },
         .on_data = [&self](std::span<const std::uint8_t> d) { self.received.push_back(text(d)); },
         .on_state =
             [&self](DtlsTransport::State s, std::string why) {
               self.states.push_back(s == DtlsTransport::State::connected ? "connected"
                                     : s == DtlsTransport::State::failed  ? "failed"
                                                                           : "closed");
               self.why = why;
             }});
  }

  void run_for(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  }
  // Runs until `done` holds. The limit only guards against a hang: a loaded host can take
  // seconds over a handshake.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) run_for(5ms);
    return done();
  }
};

bool send(End& end, std::string_view text) {
  return end.dtls->send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(DtlsTransport, HandshakeThenRecordsBothWaysAndOtherProtocolsIgnored) {
  Pair p(our_fingerprint(), our_fingerprint());
  EXPECT_FALSE(send(p.client, "early")) << "nothing is sent before the handshake";
  p.server.dtls->start();
  p.client.dtls->start();
  p.run_until([&] { return !p.client.states.empty() && !p.server.states.empty(); });
  ASSERT_EQ(p.client.states, (std::vector<std::string>{"connected"})) << p.client.why;
  ASSERT_EQ(p.server.states, (std::vector<std::string>{"connected"})) << p.server.why;

  // RFC 7983: a STUN message (first byte 0) and an RTP packet (first byte 0x80) are not DTLS.
  const std::vector<std::uint8_t> stun = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  const std::vector<std::uint8_t> rtp = {0x80, 0x6f, 0x00, 0x01};
  p.server.dtls->receive(stun);
  p.server.dtls->receive(rtp);

  EXPECT_TRUE(send(p.client, "to the server"));
  EXPECT_TRUE(send(p.server, std::string(1100, 's')));
  p.run_until([&] { return !p.server.received.empty() && !p.client.received.empty(); });
  EXPECT_EQ(p.server.received, (std::vector<std::string>{"to the server"}));
  EXPECT_EQ(p.client.received, (std::vector<std::string>{std::string(1100, 's')}));
  EXPECT_EQ(p.server.states.size(), 1u) << "foreign datagrams changed nothing";

  p.client.dtls->close();
  p.run_until([&] { return p.client.states.back() == "closed" && p.server.states.back() == "closed"; });
  EXPECT_EQ(p.client.states.back(), "closed");
  EXPECT_EQ(p.server.states.back(), "closed") << "close_notify reached the server";
  EXPECT_FALSE(send(p.server, "after close"));
}

TEST(DtlsTransport, RecordsThatShareADatagramAllGoUp) {
  // A peer may pack several records into one datagram (RFC 6347), the last perhaps the
  // close_notify alert.
  Pair p(our_fingerprint(), our_fingerprint());
  p.server.dtls->start();
  p.client.dtls->start();
  p.run_until([&] { return !p.client.states.empty() && !p.server.states.empty(); });
  ASSERT_EQ(p.server.states, (std::vector<std::string>{"connected"})) << p.server.why;
  p.client.holding = true;
  for (const auto* t : {"one", "two", "three"}) EXPECT_TRUE(send(p.client, t));
  p.client.dtls->close();
  p.run_until([&] { return p.client.held.size() >= 4; });
  ASSERT_EQ(p.client.held.size(), 4u);
  std::vector<std::uint8_t> packed;
  for (const auto& d : p.client.held) packed.insert(packed.end(), d.begin(), d.end());
  p.server.dtls->receive(packed);
  EXPECT_EQ(p.server.received, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(p.server.states.back(), "closed");
}

TEST(DtlsTransport, CertificateThatDoesNotMatchTheFingerprintFails) {
  for (const bool client_checks_wrong : {true, false}) {
    SCOPED_TRACE(client_checks_wrong ? "client expects another hash" : "server expects another hash");
    auto wrong = our_fingerprint();
    wrong.digest[5] ^= 0x40;
    Pair p(client_checks_wrong ? wrong : our_fingerprint(), client_checks_wrong ? our_fingerprint() : wrong);
    p.server.dtls->start();
    p.client.dtls->start();
    End& checker = client_checks_wrong ? p.client : p.server;
    End& other = client_checks_wrong ? p.server : p.client;
    p.run_until([&] { return !checker.states.empty() && !other.states.empty(); });
    ASSERT_FALSE(checker.states.empty());
    EXPECT_EQ(checker.states.back(), "failed");
    EXPECT_NE(checker.why.find("does not match the announced"), std::string::npos) << checker.why;
    ASSERT_FALSE(other.states.empty());
    EXPECT_EQ(other.states.back(), "failed") << "the refusal reaches the peer as an alert";
    EXPECT_FALSE(send(checker, "x"));
  }
}

// A peer that listens for DTLS only once its own ICE check is done drops our first flight; the
// connect must not wait OpenSSL's default second for it to go again. Judged by order on the
// pair's own event loop, not by a time a busy host stretches: the hello goes again before a
// timer of 900 ms armed beside it fires.
TEST(DtlsTransport, LostFirstFlightIsSentAgainWellWithinASecond) {
  Pair p(our_fingerprint(), our_fingerprint());
  p.client.dropped_out = 1;  // the ClientHello is lost
  std::optional<int> sent_when_a_second_nearly_passed;
  asio::steady_timer reference(p.io, 900ms);
  reference.async_wait([&](boost::system::error_code) { sent_when_a_second_nearly_passed = p.client.sent; });
  p.server.dtls->start();
  p.client.dtls->start();
  p.run_until([&] { return !p.client.states.empty() && !p.server.states.empty(); });
  EXPECT_EQ(p.client.states, (std::vector<std::string>{"connected"})) << p.client.why;
  EXPECT_EQ(p.server.states, (std::vector<std::string>{"connected"}));
  p.run_until([&] { return sent_when_a_second_nearly_passed.has_value(); });
  ASSERT_TRUE(sent_when_a_second_nearly_passed);
  EXPECT_GE(*sent_when_a_second_nearly_passed, 2) << "the lost hello had not gone again after 900 ms";
}

}  // namespace
}  // namespace corvat::webrtc::dtls_transport_test
