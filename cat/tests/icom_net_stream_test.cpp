/*
 * Drives IcomStream over loopback UDP and checks its sequence tracking, retransmits, ping replies,
 * idle packets and handshake. Most tests get a Rig, a Peer and a stream already connected to it,
 * then call one stream method at a time and read what reached the peer. Datagrams queue in the
 * peer's socket, so a test has to read them off before it can claim that nothing more was sent.
 * Where a period of time is itself under test, the stream either runs on a ManualClock or is
 * measured on the steady clock. The last test covers lifetime instead: a pending receive that is
 * left over when its stream is destroyed.
 */
#include "corvat/cat/icom_net_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/base/select.hpp"
#include "corvat/testing/async.hpp"
#include "icom_net_peer.hpp"

namespace corvat::cat::icom_net::icom_net_stream_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Peer;

// Each test its own loopback address.
struct Rig {
  Peer peer;
  IcomStream stream;
  // The stream is given the clock by reference, so a test that passes its own must keep it alive
  // longer than the Rig.
  static asio::awaitable<Rig> make(const char* address, base::Clock& clock = base::default_clock()) {
    auto executor = co_await asio::this_coro::executor;
    Peer peer(executor, address);
    auto stream = IcomStream::bind(executor, clock);
    EXPECT_TRUE(stream.has_value());
    EXPECT_TRUE(stream->connect(peer.address(), peer.port()).has_value());
    // The peer's address and port are read from its socket, which moves along with it, so the
    // connected stream still reaches it.
    co_return Rig{std::move(peer), std::move(*stream)};
  }
};

std::uint16_t seq_of(const Bytes& b) { return PacketHeader::read(b).seq; }

TEST(IcomStream, ReceiveTrackerFindsGapsWithinFiftyAhead) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> seqs;
    std::vector<std::uint16_t> missing;
    std::uint16_t last;
  };
  std::vector<std::uint16_t> eleven_to_59;
  for (std::uint16_t s = 11; s < 60; ++s) eleven_to_59.push_back(s);
  // The limit is measured from the last number. From 10 to 60 is 50 ahead and leaves 49 missing,
  // while from 14 to 65 is 51 and forgets 11 to 13 as well. From 65534 to 1 is 3 ahead modulo
  // 65536, and the map lists 0 before 65535 because it sorts by value. A late 13 fills its gap and
  // leaves 14 as the last, but 90 after 103 fills none and restarts. Steps 0, 40, 80 are each
  // within reach, yet 39 + 39 = 78 missing numbers are too many.
  const std::vector<Case> cases = {
      {"gap", {10, 11, 14}, {12, 13}, 14},
      {"gap filled", {10, 11, 14, 13}, {12}, 14},
      {"duplicate", {10, 10}, {}, 10},
      {"51 ahead starts afresh", {10, 14, 65}, {}, 65},
      {"50 ahead", {10, 60}, eleven_to_59, 60},
      {"across the wrap", {65534, 1}, {0, 65535}, 1},
      {"behind starts afresh", {100, 103, 90}, {}, 90},
      {"more than 50 missing empties the map", {0, 40, 80}, {}, 80},
  };
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto executor = co_await asio::this_coro::executor;
      // A new stream for each case, since the tracker keeps its state between calls. It needs no
      // connection: note_received is handed the numbers directly.
      auto stream = IcomStream::bind(executor);
      for (auto s : c.seqs) stream->note_received(s);
      std::vector<std::uint16_t> missing;
      for (const auto& [seq, count] : stream->missing()) missing.push_back(seq);
      EXPECT_EQ(missing, c.missing) << c.name;
      EXPECT_EQ(stream->last_received(), c.last) << c.name;
    }
  }());
}

TEST(IcomStream, TrackedSendsNumberStoreAndWrap) {
  testing::run_awaitable([]() -> asio::awaitable<void> {
    auto rig = co_await Rig::make("127.26.0.1");
    auto& s = rig.stream;
    // Sequence and ids are left at zero; send_tracked fills them in, as the next checks show.
    Bytes packet = proto::write_header(20, PacketType::Data, 0, 0, 0);
    co_await s.send_tracked(packet);
    auto first = co_await rig.peer.next();
    EXPECT_EQ(seq_of(*first), 1);
    EXPECT_EQ(PacketHeader::read(*first).sender, s.local_id());
    EXPECT_EQ(s.local_id(), s.local_port());  // bound to the unspecified address
    for (int i = 2; i <= 501; ++i) co_await s.send_tracked(packet);
    // 501 packets have been sent and the store keeps 500, so number 1 has been pushed out.
    EXPECT_EQ(s.sent_store().size(), 500u);
    EXPECT_EQ(s.sent_store().begin()->first, 2);
    EXPECT_EQ(s.sent_store().rbegin()->first, 501);
    // Sending 65535 empties the store before numbering goes on at 0. The lowest key thus remains
    // the oldest packet, which would not hold if numbers from both sides of the wrap were mixed.
    // The peer does not read this flood; datagrams dropped by its full socket do not matter to the
    // store.
    for (int i = 502; i <= 65535; ++i) co_await s.send_tracked(packet);
    EXPECT_TRUE(s.sent_store().empty());
    co_await s.send_tracked(packet);
    EXPECT_EQ(s.sent_store().begin()->first, 0);
  }());
}

TEST(IcomStream, MissingSeqIsAskedFourTimesThenDropped) {
  testing::run_awaitable([]() -> asio::awaitable<void> {
    auto rig = co_await Rig::make("127.26.0.2");
    auto& s = rig.stream;
    for (std::uint16_t seq : {10, 11, 14}) s.note_received(seq);
    co_await s.request_retransmits();
    auto both = co_await rig.peer.next();
    // The receiver id is 0 because note_received takes a bare number and no remote id has been
    // learned yet.
    EXPECT_EQ(*both, proto::retransmit_request(std::vector<std::uint16_t>{12, 13}, s.local_id(), 0));
    // 13 arrives late, so from here on just 12 is asked for, in the short form with the number in
    // the header.
    s.note_received(13);
    for (int run = 2; run <= 4; ++run) {
      co_await s.request_retransmits();
      auto one = co_await rig.peer.next();
      EXPECT_EQ(one->size(), 16u);
      EXPECT_EQ(PacketHeader::read(*one).type, 1);
      EXPECT_EQ(seq_of(*one), 12);
    }
    // The request for both numbers and the three in the loop make four for 12. The fifth run gives
    // it up: nothing is sent and the entry is gone.
    co_await s.request_retransmits();
    auto awaited = co_await rig.peer.next(100ms);
    EXPECT_FALSE(awaited.has_value());
    EXPECT_TRUE(s.missing().empty());
  }());
}

TEST(IcomStream, AnswersRetransmitRequestsAndPings) {
  testing::run_awaitable([]() -> asio::awaitable<void> {
    auto rig = co_await Rig::make("127.26.0.3");
    auto& s = rig.stream;
    Bytes packet = proto::write_header(18, PacketType::Data, 0, 0, 0);
    // Marks the payload, so a resent packet can be told from a header-only one.
    packet[16] = 0xAB;
    for (int i = 1; i <= 5; ++i) co_await s.send_tracked(packet);
    Bytes fifth;
    for (int i = 1; i <= 5; ++i) {
      auto next = co_await rig.peer.next();
      // All five are read to empty the peer's queue for the checks that follow; the last is kept
      // to compare with the resend.
      fifth = *next;
    }

    // The first non-zero sender id becomes the remote id and stays.
    auto ping = proto::ping_packet(300, 0x7777, s.local_id(), false, 123456);
    auto awaited = co_await s.handle_packet(ping);
    EXPECT_EQ(awaited, StreamEvent::Handled);
    auto awaited_2 = co_await rig.peer.next();
    // The reply repeats the ping's sequence and time, swaps the two ids and sets the reply flag.
    EXPECT_EQ(*awaited_2, proto::ping_packet(300, s.local_id(), 0x7777, true, 123456));
    auto other = proto::write_header(16, PacketType::IAmHere, 0, 0x8888, 0);
    auto awaited_3 = co_await s.handle_packet(other);
    // The event is reported even though the sender is 0x8888; a different sender id does not
    // replace the learned one.
    EXPECT_EQ(awaited_3, StreamEvent::IAmHere);
    EXPECT_EQ(s.remote_id(), 0x7777u);
    // A ping reply is not answered.
    auto reply = proto::ping_packet(3, 0x7777, 0, true, 1);
    auto awaited_4 = co_await s.handle_packet(reply);
    EXPECT_EQ(awaited_4, StreamEvent::Handled);

    auto resend = proto::write_header(16, PacketType::Retransmit, 5, 0x7777, 0);
    auto awaited_5 = co_await s.handle_packet(resend);
    EXPECT_EQ(awaited_5, StreamEvent::Handled);
    auto awaited_6 = co_await rig.peer.next();
    EXPECT_EQ(*awaited_6, fifth);  // unchanged, with its first ids
    auto gone = proto::write_header(16, PacketType::Retransmit, 900, 0x7777, 0);
    auto awaited_7 = co_await s.handle_packet(gone);
    EXPECT_EQ(awaited_7, StreamEvent::Handled);
    auto awaited_8 = co_await rig.peer.next();
    // Number 900 was not sent, so the answer is a bare 16-byte header of type Data that carries
    // the number asked for.
    EXPECT_EQ(*awaited_8, proto::write_header(16, PacketType::Data, 900, s.local_id(), 0x7777));
    auto awaited_9 = co_await rig.peer.next(50ms);
    EXPECT_FALSE(awaited_9.has_value());  // ping reply answered nothing

    struct Case {
      Bytes datagram;
      StreamEvent event;
    };
    // Fifteen bytes are less than a header, and a Data packet of exactly 16 bytes has no content;
    // both are dealt with inside the stream. One byte more makes it a payload for the caller. The
    // row after Disconnect shows that the stream goes on classifying datagrams after it.
    const std::vector<Case> cases = {
        {Bytes(15, 0), StreamEvent::Handled},
        {proto::write_header(16, PacketType::Data, 40, 0x7777, 0), StreamEvent::Handled},
        {proto::write_header(17, PacketType::Data, 41, 0x7777, 0), StreamEvent::Payload},
        {proto::write_header(16, PacketType::Disconnect, 0, 0x7777, 0), StreamEvent::Disconnect},
        {proto::write_header(16, PacketType::AreYouReady, 1, 0x7777, 0), StreamEvent::IAmReady},
    };
    for (const auto& c : cases) {
      const auto event = co_await s.handle_packet(c.datagram);
      EXPECT_EQ(event, c.event);
    }
  }());
}

TEST(IcomStream, IdleOnlyAfterQuietSpell) {
  testing::run_awaitable([]() -> asio::awaitable<void> {
    base::ManualClock clock;
    auto rig = co_await Rig::make("127.26.0.4", clock);
    auto& s = rig.stream;
    auto packet = proto::write_header(20, PacketType::Data, 0, 0, 0);
    // This send starts the quiet spell that the idle packet is measured from.
    co_await s.send_tracked(packet);
    co_await rig.peer.next();
    // At 90 ms the stream still counts as busy, and with 6 more, at 96 ms, it is quiet, so the
    // limit lies between the two.
    clock.advance(90ms);
    co_await s.send_idle_if_quiet();
    auto awaited = co_await rig.peer.next(50ms);
    EXPECT_FALSE(awaited.has_value());
    clock.advance(6ms);
    co_await s.send_idle_if_quiet();
    auto idle = co_await rig.peer.next();
    EXPECT_EQ(idle->size(), 16u);
    // The idle packet takes the next number after the data packet's 1, so it is numbered like
    // other tracked sends.
    EXPECT_EQ(seq_of(*idle), 2);
  }());
}

TEST(IcomStream, HandshakeRepeatsAndTimesOutInRealTime) {
  testing::run_awaitable([]() -> asio::awaitable<void> {
    auto rig = co_await Rig::make("127.26.0.5");
    const auto started = std::chrono::steady_clock::now();
    auto result = co_await rig.stream.handshake(1200ms);
    const auto took = std::chrono::steady_clock::now() - started;
    if ((result.has_value())) {
      ADD_FAILURE() << "result.has_value()";
      co_return;
    }
    EXPECT_EQ(result.error().text(), "handshake timed out");
    EXPECT_EQ(result.error().code, std::errc::timed_out);
    EXPECT_GE(took, 1200ms);
    // Length 16, type 3 and sequence 0: repeats of the hello do not count up.
    const Bytes hello = {0x10, 0, 0, 0, 3, 0, 0, 0};
    int count = 0;
    for (;;) {
      // Nobody read from the peer during the handshake, so the hellos sent in that time are all
      // still queued here.
      auto got = co_await rig.peer.next(10ms);
      if (!got) break;
      EXPECT_EQ(Bytes(got->begin(), got->begin() + 8), hello);
      EXPECT_EQ(proto::get_u32le(*got, 8), rig.stream.local_id());
      EXPECT_EQ(proto::get_u32le(*got, 12), 0u);
      ++count;
    }
    EXPECT_EQ(count, 3);  // 0, 500 and 1000 ms
  }());
}

TEST(IcomStream, HandshakeGivesUpAtFiveSecondsAfterAHelloEveryHalfSecond) {
  asio::io_context io;
  base::ManualClock clock(io);
  testing::run_with<void>(clock, io, [&]() -> asio::awaitable<void> {
    auto rig = co_await Rig::make("127.26.0.9", clock);
    const auto started = clock.now();
    auto result = co_await rig.stream.handshake(5s);
    // Exact equality is possible because this clock is manual and does not run on while the code
    // works.
    EXPECT_EQ(clock.now() - started, 5s);
    if (result.has_value()) {
      ADD_FAILURE() << "a radio that never answers";
      co_return;
    }
    EXPECT_EQ(result.error().text(), "handshake timed out");
    EXPECT_EQ(result.error().code, std::errc::timed_out);
    int hellos = 0;
    for (;;) {
      // A limit of 0 ms makes the drain independent of real time, which the manual clock does not
      // control.
      auto got = co_await rig.peer.next(0ms);
      if (!got) break;
      // Adds 1 for a hello and 0 for another type of datagram.
      hellos += PacketHeader::read(*got).type == static_cast<std::uint16_t>(PacketType::AreYouThere);
    }
    // At 0, 0.5, 1, ..., 4.5 s; at 5 s the tick and the deadline come together and either may
    // be taken first.
    EXPECT_TRUE(hellos == 10 || hellos == 11) << hellos;
  }());
}

TEST(IcomStream, HandshakeAnsweredOnlyByThePeer) {
  testing::run_awaitable([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto& io = static_cast<asio::io_context&>(executor.context());
    Peer peer(executor, "127.26.0.6");
    Peer stranger(executor, "127.26.0.7");
    auto stream = IcomStream::bind(executor);
    auto radio = [](PacketType type, std::uint16_t seq, std::uint32_t id) {
      return proto::write_header(16, type, seq, id, 0);
    };
    // Queued on the bound socket before it is connected: not the radio's, never taken.
    const asio::ip::udp::endpoint client(asio::ip::make_address_v4("127.0.0.1"), stream->local_port());
    // An are-you-ready is the very packet that completes a handshake, so taking it would make the
    // stream accept the wrong radio. The stream is bound to the unspecified address and can
    // therefore be reached at 127.0.0.1.
    stranger.send_to(radio(PacketType::AreYouReady, 1, 0x9999), client);
    // Gives the datagram time to get into the stream's queue. Connecting a UDP socket filters by
    // sender from then on, but does not remove what is already waiting.
    asio::steady_timer settle(executor, 20ms);
    co_await settle.async_wait(asio::use_awaitable);
    if (!(stream->connect(peer.address(), peer.port()).has_value())) {
      ADD_FAILURE() << "stream->connect(peer.address(), peer.port()).has_value()";
      co_return;
    }

    testing::Spawned<NetResult<void>> shake(io, stream->handshake(5s));
    co_await peer.next_of(PacketType::AreYouThere);
    peer.send(radio(PacketType::IAmHere, 0, 0x4242));
    // The hello is repeated every 500 ms, so an answer within 300 ms cannot have waited for the
    // next tick.
    auto ready = co_await peer.next_of(PacketType::AreYouReady, 300ms);  // at once, not at the next tick
    if (!(ready.has_value())) {
      ADD_FAILURE() << "ready.has_value()";
      co_return;
    }
    EXPECT_EQ(seq_of(*ready), 1);
    // The radio's are-you-there answer is not enough; the handshake stays open until its
    // are-you-ready arrives.
    EXPECT_FALSE(shake.done());
    peer.send(radio(PacketType::AreYouReady, 1, 0x4242));
    // No datagram is needed here; the wait lets the handshake coroutine run and take the reply.
    co_await peer.next(50ms);
    EXPECT_TRUE(shake.done());
    EXPECT_TRUE(shake.get().has_value());
    // An id of 0x9999 would mean that the stranger's queued packet had been used.
    EXPECT_EQ(stream->remote_id(), 0x4242u);
  }());
}

TEST(IcomStream, DisconnectDuringHandshake) {
  testing::run_awaitable([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto rig = co_await Rig::make("127.26.0.8");
    // The handshake runs beside this coroutine and uses rig.stream, so rig has to stay alive until
    // it has ended.
    testing::Spawned<NetResult<void>> shake(static_cast<asio::io_context&>(executor.context()),
                                            rig.stream.handshake(5s));
    co_await rig.peer.next_of(PacketType::AreYouThere);
    // Can be sent only after the hello was read, because that receive told the peer where the
    // client is.
    rig.peer.send(proto::write_header(16, PacketType::Disconnect, 0, 1, 0));
    // The handshake ends on the datagram, long before its own 5 s limit; how soon depends on
    // the machine's load, so the test waits for it rather than for a fixed time.
    asio::steady_timer pause(executor);
    // At most 400 pauses of 10 ms, about 4 s, which is less than the handshake's own limit; the
    // error text below tells a disconnect from a timeout.
    for (int i = 0; i < 400 && !shake.done(); ++i) {
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    if (!(shake.done())) {
      ADD_FAILURE() << "shake.done()";
      co_return;
    }
    EXPECT_EQ(shake.get().error().text(), "radio disconnected during handshake");
    EXPECT_EQ(shake.get().error().code, std::errc::connection_reset);
  }());
}

// A select over a stream's datagrams that is still pending when the stream goes must not
// touch the stream again: neither when its task is dropped unresumed (here with its runtime)
// nor when the closing socket resumes it and the select ends on the receive's error.
TEST(IcomStream, PendingSelectOutlivesItsStream) {
  for (const bool resumed : {false, true}) {
    asio::io_context io;
    // Held by pointer so that the test can destroy the stream at a chosen moment while the
    // io_context lives on.
    auto stream = std::make_unique<IcomStream>(*IcomStream::bind(io.get_executor()));
    bool woke = false;
    // The lambda captures nothing. The branch and the reference are parameters and so live in the
    // coroutine's frame, which may outlast the lambda object.
    const auto wait = [](IcomStream::Branch datagrams, bool& woke) -> asio::awaitable<void> {
      (void)co_await base::select(std::move(datagrams));
      woke = true;
    };
    asio::co_spawn(io, wait(stream->datagrams(), woke), asio::detached);
    // Runs the coroutine up to its wait. Without this the select would not have begun when the
    // stream is destroyed.
    io.poll();
    EXPECT_FALSE(woke);
    // Destroying the stream closes its socket. The aborted receive is merely queued at this point
    // and does not resume the coroutine before the io_context is polled again.
    stream.reset();
    // In the other pass nothing polls, so the suspended coroutine is destroyed together with io at
    // the end of the loop body.
    if (resumed) {
      io.poll();
      EXPECT_TRUE(woke);
    }
  }
}

}  // namespace
}  // namespace corvat::cat::icom_net::icom_net_stream_test
