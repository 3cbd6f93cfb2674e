/*
 * Runs CivLink between a UDP socket and an in-memory byte pipe and checks what comes out at each
 * end. The tests play both neighbours: a Peer on a loopback address acts as the radio, and the
 * near end of the pipe is the transport's side. A test connects the stream, spawns the link and
 * then answers the handshake or breaks it off, as a failed handshake must leave no CI-V traffic
 * behind. Datagrams are sorted into Seen by kind and compared by the counter at bytes 19 and 20,
 * which open, data and close packets share.
 */
#include "corvat/cat/icom_net_link.hpp"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvat/cat/byte_pipe.hpp"
#include "corvat/cat/civ_transport.hpp"
#include "corvat/testing/async.hpp"
#include "icom_net_peer.hpp"

namespace corvat::cat::icom_net::icom_net_link_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::pause;
using test::Peer;

// The size is tested first, so byte 16 is not read from a shorter datagram. Size alone would not
// do: a data packet with one payload byte is 21 + 1 = 22 bytes long too.
bool is_open_close(const Bytes& d) { return d.size() == 22 && d[16] == 0xC0; }
// The frame starts at byte 21, so a match holds at least one CI-V byte.
bool is_civ_data(const Bytes& d) { return d.size() > 21 && d[16] == 0xC1; }

// data_packet leaves the sequence number and the ids at zero, so they are written in afterwards.
// The sender id equals the default radio_id of answer_handshake, which makes the data come from
// the radio that shook hands.
Bytes radio_civ(const Bytes& frame, std::uint16_t seq) {
  auto packet = civ_link::data_packet(frame, 0);
  proto::put_u16le(packet, 6, seq);
  proto::put_u32le(packet, 8, 0x0A0B0C0D);
  return packet;
}

// Everything the client sends within `window`, kept by kind.
struct Seen {
  std::vector<Bytes> open_close, data;
  std::vector<std::uint16_t> types;
};
void keep(Seen& seen, const Bytes& got) {
  seen.types.push_back(PacketHeader::read(got).type);
  if (is_open_close(got)) seen.open_close.push_back(got);
  if (is_civ_data(got)) seen.data.push_back(got);
}
asio::awaitable<Seen> collect(Peer& peer, std::chrono::milliseconds window) {
  Seen seen;
  const auto until = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < until) {
    // The rest of the window is cut to whole milliseconds. At 0 the peer still polls its socket
    // once and then gives up, which ends the loop.
    auto got = co_await peer.next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!got) break;
    keep(seen, *got);
  }
  co_return seen;
}
// What the client sends until `enough` holds of it, however long a loaded host takes (10 s at
// most), then whatever is already waiting.
asio::awaitable<Seen> collect_until(Peer& peer, const std::function<bool(const Seen&)>& enough) {
  Seen seen;
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Polling in slices of 100 ms lets the condition and the deadline be tested even when nothing
  // arrives. Running out of time is not reported, so callers must check the counts themselves.
  while (!enough(seen) && std::chrono::steady_clock::now() < until) {
    auto got = co_await peer.next(100ms);
    if (got) keep(seen, *got);
  }
  for (;;) {
    // A limit of 0 ms takes what the socket already holds without waiting, so these datagrams do
    // not turn up in the next collection.
    auto got = co_await peer.next(0ms);
    if (!got) break;
    keep(seen, *got);
  }
  co_return seen;
}

TEST(IcomCivLink, CarriesFramesBothWaysAndClosesOnStop) {
  testing::run_awaitable([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Spawned takes the io_context itself; the cast is valid only as long as run_awaitable runs
    // its coroutine on one.
    auto& io = static_cast<asio::io_context&>(executor.context());
    Peer peer(executor, "127.26.2.1");
    auto stream = IcomStream::bind(executor);
    (void)stream->connect(peer.address(), peer.port());
    auto [near, far] = byte_pipe();
    base::StopFlag stop;
    testing::Spawned<void> link(io, CivLink::run(std::move(*stream), far, stop, "Icom-net"));
    auto awaited = co_await test::answer_handshake(peer);
    EXPECT_TRUE(awaited);

    // The open packet at start and once more at the first tick, counters 0 and 1. (Each wait
    // is for what the link sends, not for a time: a loaded host may take long over it.)
    auto opened = co_await collect_until(peer, [](const Seen& s) { return s.open_close.size() >= 2; });
    // The ASSERT macros expand to a plain return, which a coroutine cannot contain, so a check
    // that guards later indexing is written as a failure plus co_return.
    if (opened.open_close.size() < 2) {
      ADD_FAILURE() << "expected open packets";
      co_return;
    }
    EXPECT_EQ(opened.open_close[0][21], 0x04);
    EXPECT_EQ(proto::get_u16be(opened.open_close[0], 19), 0);
    EXPECT_EQ(proto::get_u16be(opened.open_close[1], 19), 1);

    // Radio data stops the open resends and reaches the pipe from byte 21 on.
    const Bytes reply = {0xFE, 0xFE, 0xE0, 0x94, 0x03, 0x00, 0x40, 0x07, 0x14, 0x00, 0xFD};
    peer.send(radio_civ(reply, 1));
    std::vector<std::uint8_t> buffer(64);
    auto n = co_await near->read(buffer);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)), reply);
    // The opens resent until the radio's data was read, each with the next counter.
    for (;;) {
      // Opens sent between the collection above and the read are still queued. They have to be
      // counted now, because the first data packet's counter is compared with their total.
      auto got = co_await peer.next(0ms);
      if (!got) break;
      keep(opened, *got);
    }
    const auto resent_before = opened.open_close.size();
    for (std::size_t i = 0; i < resent_before; ++i) EXPECT_EQ(proto::get_u16be(opened.open_close[i], 19), i);

    // Frames written by the transport: garbage dropped, one frame per packet, a split
    // frame sent once complete.
    const Bytes two = {0x11, 0xFE, 0xFE, 0x94, 0xE0, 0x03, 0xFD, 0xFE, 0xFE, 0x94, 0xE0, 0x04, 0xFD, 0xFE, 0xFE};
    // The leading 0x11 belongs to no frame. Frames 03 and 04 are whole, and the trailing FE FE has
    // to wait for the second write, which makes it FE FE 94 E0 05 FD.
    co_await near->write(two);
    const Bytes rest = {0x94, 0xE0, 0x05, 0xFD};
    co_await near->write(rest);
    auto seen = co_await collect_until(peer, [](const Seen& s) { return s.data.size() >= 3; });
    EXPECT_TRUE(seen.open_close.empty()) << "no open packet after the radio's data";
    if (seen.data.size() != 3) {
      ADD_FAILURE() << "expected three data packets, got " << seen.data.size();
      co_return;
    }
    const auto& first = seen.data[0];
    EXPECT_EQ(first.size(), 27u);
    EXPECT_EQ(proto::get_u32le(first, 0), 27u);
    // The frame length 6 is little-endian at bytes 17 and 18, while the counter right behind it is
    // big-endian.
    EXPECT_EQ(Bytes(first.begin() + 16, first.begin() + 19), (Bytes{0xC1, 0x06, 0x00}));
    EXPECT_EQ(Bytes(first.begin() + 21, first.end()), (Bytes{0xFE, 0xFE, 0x94, 0xE0, 0x03, 0xFD}));
    const auto counter = proto::get_u16be(first, 19);
    // The opens used 0 up to resent_before - 1. After two opens, for example, the data packets
    // carry 2, 3 and 4 and the close packet 5.
    EXPECT_EQ(counter, resent_before);
    EXPECT_EQ(proto::get_u16be(seen.data[1], 19), counter + 1);
    // Byte 25 is 21 + 4, the fifth byte of the frame, and tells the rejoined frame from the two
    // before it.
    EXPECT_EQ(seen.data[2][25], 0x05);

    stop.stop();
    const auto disconnect = static_cast<std::uint16_t>(PacketType::Disconnect);
    auto closing = co_await collect_until(peer, [&](const Seen& s) { return std::ranges::count(s.types, disconnect) > 0; });
    for (int i = 0; i < 1000 && !link.done(); ++i) co_await pause(10ms);
    EXPECT_TRUE(link.done());
    if (closing.open_close.size() != 1) {
      ADD_FAILURE() << "expected one close packet";
      co_return;
    }
    EXPECT_EQ(closing.open_close[0][21], 0x00);
    EXPECT_EQ(proto::get_u16be(closing.open_close[0], 19), counter + 3);  // what the next data would carry
    EXPECT_EQ(closing.types.back(), static_cast<std::uint16_t>(PacketType::Disconnect));
    // The end of the pipe may show as an error or as a read of zero bytes; both are accepted.
    auto end = co_await near->read(buffer);
    EXPECT_TRUE(!end || *end == 0);
  }());
}

TEST(IcomCivLink, ASilentRadioGetsTheOpenPacketForTwoSecondsOnly) {
  asio::io_context io;
  base::ManualClock clock(io);
  testing::run_stepped(clock, io, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    Peer peer(executor, "127.26.2.9");
    auto stream = IcomStream::bind(executor, clock);
    (void)stream->connect(peer.address(), peer.port());
    auto [near, far] = byte_pipe();
    base::StopFlag stop;
    testing::Spawned<void> link(io, CivLink::run(std::move(*stream), far, stop, "Icom-net"));
    auto awaited = co_await test::answer_handshake(peer);
    EXPECT_TRUE(awaited);
    // The lambda is a coroutine and reads its captures through the closure, so the closure is kept
    // in a named variable that outlives each awaited call.
    auto opens_waiting = [&]() -> asio::awaitable<std::vector<std::uint16_t>> {
      std::vector<std::uint16_t> counters;
      for (;;) {
        auto got = co_await peer.next(0ms);
        if (!got) break;
        // Byte 21 is 0x04 in an open packet and 0x00 in a close packet, so a close would not be
        // counted here.
        if (is_open_close(*got) && (*got)[21] == 0x04) counters.push_back(proto::get_u16be(*got, 19));
      }
      co_return counters;
    };
    // No CI-V data from the radio: at start, at once again, then every 100 ms up to 2 s.
    co_await clock.sleep_for(3s);
    auto counters = co_await opens_waiting();
    // One at the start, one at once after it and 2000 / 100 = 20 more make 22, with counters 0 to
    // 21.
    EXPECT_EQ(counters.size(), 22u);
    for (std::size_t i = 0; i < counters.size(); ++i) EXPECT_EQ(counters[i], i);
    co_await clock.sleep_for(2s);
    auto awaited_2 = co_await opens_waiting();
    EXPECT_TRUE(awaited_2.empty()) << "none after the two seconds";
    stop.stop();
    while (!link.done()) co_await clock.sleep_for(10ms);
  }());
}

TEST(IcomCivLink, BadRadioPayloadsWriteNothing) {
  testing::run_awaitable([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto& io = static_cast<asio::io_context&>(executor.context());
    Peer peer(executor, "127.26.2.2");
    auto stream = IcomStream::bind(executor);
    (void)stream->connect(peer.address(), peer.port());
    auto [near, far] = byte_pipe();
    base::StopFlag stop;
    testing::Spawned<void> link(io, CivLink::run(std::move(*stream), far, stop, "Icom-net"));
    auto awaited = co_await test::answer_handshake(peer);
    EXPECT_TRUE(awaited);
    auto short_one = radio_civ({}, 1);  // declared length 21
    peer.send(short_one);
    auto too_long = radio_civ({0xFE, 0xFE}, 2);
    // The datagram holds 21 + 2 = 23 bytes but declares 40.
    proto::put_u32le(too_long, 0, 40);
    peer.send(too_long);
    auto single = radio_civ({0x42}, 3);  // declared length 22: one byte
    peer.send(single);
    std::vector<std::uint8_t> buffer(64);
    // The pipe keeps its order, so bytes passed on from either of the first two packets would
    // stand before 0x42 in this read.
    auto n = co_await near->read(buffer);
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(buffer[0], 0x42);
    stop.stop();
    co_await pause(50ms);
    EXPECT_TRUE(link.done());
  }());
}

TEST(IcomCivLink, FailedHandshakeClosesThePipeForTheTransport) {
  testing::run_awaitable([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto& io = static_cast<asio::io_context&>(executor.context());
    Peer peer(executor, "127.26.2.3");
    auto stream = IcomStream::bind(executor);
    (void)stream->connect(peer.address(), peer.port());
    auto [near, far] = byte_pipe();
    base::StopFlag stop;
    auto civ = CivTransport::over_pipe(executor, near, 0x94);
    testing::Spawned<void> link(io, CivLink::run(std::move(*stream), far, stop, "Icom-net"));
    auto hello = co_await peer.next_of(PacketType::AreYouThere);
    EXPECT_TRUE(hello.has_value());
    peer.send(proto::write_header(16, PacketType::Disconnect, 0, 1, 0));
    for (int i = 0; i < 100 && !link.done(); ++i) co_await pause(10ms);
    EXPECT_TRUE(link.done());
    // The link has ended by now, so the transport must report the closed pipe instead of leaving
    // the caller to wait for a reply.
    auto reply = co_await civ.query(0x03);
    EXPECT_FALSE(reply.has_value());
    if (!reply) {
      EXPECT_EQ(reply.error().kind(), CatError::Kind::TransportClosed);
    }
    auto after = co_await collect(peer, 50ms);
    // Type 0 is the one CI-V data packets carry in their header.
    for (auto t : after.types) EXPECT_NE(t, 0) << "nothing but the handshake is sent";
  }());
}

}  // namespace
}  // namespace corvat::cat::icom_net::icom_net_link_test
