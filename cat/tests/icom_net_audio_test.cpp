/*
 * Tests an IcomAudio task over loopback against a peer that the test drives by hand.
 * AudioRig::start connects a stream to the peer, spawns the task with one queue each way and
 * answers the handshake. Tests then send packets from the peer and read blocks from `received`, or
 * put blocks in `transmit` and collect the packets that reach the peer. All of it runs in real
 * time. Tests end with finish, except the last, where the task ends by itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/cat/icom_net_link.hpp"
#include "corvat/testing/async.hpp"
#include "icom_net_peer.hpp"

namespace corvat::cat::icom_net::icom_net_audio_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::pause;
using test::Peer;

// `length` is what the header declares, while the buffer is given room for all the samples, so the
// two can be made to disagree. A length below 16 is raised to 16 for the header.
Bytes radio_audio(std::uint32_t length, std::uint16_t seq, const std::vector<std::int16_t>& samples) {
  Bytes b = proto::write_header(std::max<std::uint32_t>(length, 16), PacketType::Data, seq, 0x0A0B0C0D, 0);
  b.resize(std::max<std::size_t>(b.size(), 24 + 2 * samples.size()));
  for (std::size_t i = 0; i < samples.size(); ++i)
    proto::put_u16le(b, 24 + 2 * i, static_cast<std::uint16_t>(samples[i]));
  return b;
}

// An audio task against a bare peer, its queues kept by the test.
struct AudioRig {
  // The order matters twice: start fills these by position, and `task` comes last so that it is
  // destroyed first, before the stop flag and the queue ends kept here.
  Peer peer;
  base::Receiver<AudioBlock> received;
  base::Sender<AudioBlock> transmit;
  base::StopFlag stop;
  std::unique_ptr<testing::Spawned<void>> task;

  static asio::awaitable<std::unique_ptr<AudioRig>> start(const char* address, std::uint32_t rate = 48000) {
    auto executor = co_await asio::this_coro::executor;
    auto stream = IcomStream::bind(executor);
    // The first half of each name is the direction and the second the end: the task gets rx_tx and
    // tx_rx, and the rig keeps rx_rx and tx_tx.
    auto [rx_tx, rx_rx] = base::channel<AudioBlock>(IcomAudio::queue_capacity);
    auto [tx_tx, tx_rx] = base::channel<AudioBlock>(IcomAudio::queue_capacity);
    auto rig = std::unique_ptr<AudioRig>(new AudioRig{Peer(executor, address), std::move(rx_rx), std::move(tx_tx), {}, {}});
    (void)stream->connect(rig->peer.address(), rig->peer.port());
    // The cast is unchecked, so start has to run on an io_context. The task must be spawned before
    // answer_handshake, which needs it at the other end.
    rig->task = std::make_unique<testing::Spawned<void>>(
        static_cast<asio::io_context&>(executor.context()),
        IcomAudio::run(std::move(*stream), std::move(rx_tx), std::move(tx_rx), rig->stop, rate, "Icom-net"));
    auto awaited = co_await test::answer_handshake(rig->peer);
    EXPECT_TRUE(awaited);
    co_return rig;
  }

  // Audio packets the client sends within `window`.
  asio::awaitable<std::vector<Bytes>> sent_audio(std::chrono::milliseconds window) {
    std::vector<Bytes> audio;
    const auto until = std::chrono::steady_clock::now() + window;
    for (;;) {
      auto got = co_await peer.next(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!got) break;
      if (got->size() > 24 && ((*got)[16] == 0x80 || (*got)[16] == 0x81)) audio.push_back(*got);
      if (std::chrono::steady_clock::now() >= until) break;
    }
    co_return audio;
  }

  // The first `count` audio packets the client sends and any more that follow within `quiet`:
  // judged by how many come, not by how fast a loaded host gets them out (`limit` only ends a
  // wait for packets that never come).
  asio::awaitable<std::vector<Bytes>> sent_audio_count(std::size_t count, std::chrono::milliseconds quiet = 100ms,
                                                       std::chrono::milliseconds limit = 10s) {
    std::vector<Bytes> audio;
    auto until = std::chrono::steady_clock::now() + limit;
    bool counted = false;
    for (;;) {
      if (!counted && audio.size() >= count) {
        counted = true;
        // Moved only once, thanks to `counted`; otherwise each later packet would push the end
        // back. With a count of 2, a third packet within the quiet time is still collected, so the
        // caller sees 3.
        until = std::chrono::steady_clock::now() + quiet;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      // The cast rounds down, so 0.4 ms left would become a wait of 0; the extra millisecond makes
      // the wait reach the end.
      auto got = co_await peer.next(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + 1ms);
      if (!got) break;
      if (got->size() > 24 && ((*got)[16] == 0x80 || (*got)[16] == 0x81)) audio.push_back(*got);
    }
    co_return audio;
  }

  asio::awaitable<void> finish() {
    stop.stop();
    for (int i = 0; i < 100 && !task->done(); ++i) co_await pause(10ms);
    EXPECT_TRUE(task->done());
  }
};

TEST(IcomAudio, ReceivedPacketsBecomeBlocks) {
  testing::run_awaitable([]() -> asio::awaitable<void> {
    auto rig = co_await AudioRig::start("127.26.3.1");
    // 24 header bytes and 960 two-byte samples make the declared 1944. Samples are divided by
    // 32768, so 16384 gives 0.5 and -32768 gives -1.
    std::vector<std::int16_t> full(960, 16384);
    full[0] = -32768;
    rig->peer.send(radio_audio(1944, 1, full));
    rig->peer.send(radio_audio(33, 2, {1, 2, 3, 4, 5}));  // the odd byte is ignored
    rig->peer.send(radio_audio(31, 3, {1, 2, 3}));        // too short: ignored
    auto too_long = radio_audio(100, 4, {1});
    too_long.resize(40);
    rig->peer.send(too_long);  // declares more than it holds: ignored
    rig->peer.send(radio_audio(26, 5, {7, 7, 7, 7}));  // length 26: still below 32
    rig->peer.send(radio_audio(32, 6, {9, 9, 9, 9}));

    auto first = co_await rig->received.recv();
    EXPECT_EQ(first->size(), 960u);
    EXPECT_EQ((*first)[0], -1.0F);
    EXPECT_EQ((*first)[1], 0.5F);
    auto second = co_await rig->received.recv();
    EXPECT_EQ(second->size(), 4u);
    // Packets 3, 4 and 5 leave no block behind, so this one comes from packet 6, as the 9 shows.
    auto third = co_await rig->received.recv();
    EXPECT_EQ(third->size(), 4u);
    EXPECT_EQ((*third)[0], 9.0F / 32768.0F);
    co_await rig->finish();
  }());
}

TEST(IcomAudio, TransmitFramesSplitIntoPieces) {
  testing::run_awaitable([]() -> asio::awaitable<void> {
    auto rig = co_await AudioRig::start("127.26.3.2");
    (void)rig->transmit.try_send(AudioBlock(900, 0.5F));
    auto awaited = co_await rig->sent_audio(60ms);
    EXPECT_TRUE(awaited.empty()) << "short of a frame: nothing yet";
    (void)rig->transmit.try_send(AudioBlock(60, 0.5F));
    // 900 + 60 samples make one frame of 960, or 1920 bytes, which goes out as pieces of 1364 and
    // 556, each behind 24 header bytes.
    auto sent = co_await rig->sent_audio_count(2);
    // The packets are indexed below, and gtest's ASSERT macros cannot be used here, as their plain
    // return is not allowed in a coroutine.
    if (sent.size() != 2) {
      ADD_FAILURE() << "expected two packets, got " << sent.size();
      co_return co_await rig->finish();
    }
    EXPECT_EQ(sent[0].size(), 1388u);
    EXPECT_EQ(sent[1].size(), 580u);
    // Bytes 22 and 23 hold the piece length high byte first, 0x0554 = 1364, while samples are low
    // byte first: 0.5 becomes 16384, 0x4000, sent as 00 40.
    EXPECT_EQ(Bytes(sent[0].begin() + 16, sent[0].begin() + 26), (Bytes{0x80, 0, 0, 0, 0, 0, 0x05, 0x54, 0x00, 0x40}));
    EXPECT_EQ(proto::get_u16be(sent[1], 18), 1);
    EXPECT_EQ(proto::get_u16be(sent[1], 22), 556);
    co_await rig->finish();
  }());
}

TEST(IcomAudio, SampleConversionClampsAndRounds) {
  testing::run_awaitable([]() -> asio::awaitable<void> {
    auto rig = co_await AudioRig::start("127.26.3.3", 8000);  // a frame is one piece of 320 bytes
    AudioBlock block(160, 0.0F);
    // The expected values are the input limited to -1 to 1, scaled by 32767 and rounded: 0.5 gives
    // 16383.5, which becomes 16384, and -3 stops at -32767.
    const std::vector<std::pair<float, std::int16_t>> cases = {
        {1.0F, 32767}, {-1.0F, -32767}, {1.7F, 32767}, {-3.0F, -32767}, {0.5F, 16384},
        {std::numeric_limits<float>::quiet_NaN(), 0}, {0.0F, 0}};
    for (std::size_t i = 0; i < cases.size(); ++i) block[i] = cases[i].first;
    (void)rig->transmit.try_send(std::move(block));
    auto sent = co_await rig->sent_audio_count(1);
    if (sent.size() != 1) {
      ADD_FAILURE() << "expected one packet";
      co_return co_await rig->finish();
    }
    EXPECT_EQ(sent[0].size(), 24u + 320u);
    for (std::size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(static_cast<std::int16_t>(proto::get_u16le(sent[0], 24 + 2 * i)), cases[i].second) << i;
    co_await rig->finish();
  }());
  testing::run_awaitable([]() -> asio::awaitable<void> {
    auto rig = co_await AudioRig::start("127.26.3.4", 4000);  // a 160-byte piece is marked 81 97
    (void)rig->transmit.try_send(AudioBlock(80, 0.25F));
    auto sent = co_await rig->sent_audio_count(1);
    EXPECT_EQ(sent.size(), 1u);
    if (!sent.empty()) {
      EXPECT_EQ(sent[0][16], 0x81);
      EXPECT_EQ(sent[0][17], 0x97);
    }
    co_await rig->finish();
  }());
}

TEST(IcomAudio, BacklogDropsTheOldestAudio) {
  testing::run_awaitable([]() -> asio::awaitable<void> {
    auto rig = co_await AudioRig::start("127.26.3.5");
    // 13000 samples are 26000 bytes; the oldest 2000 go, and the 24000 left hold 12 frames of 1920
    // with 960 bytes over.
    AudioBlock block(13000, 0.0F);
    block[999] = 0.25F;   // dropped with the stale 2000 bytes
    block[1000] = 0.5F;   // first sample kept
    (void)rig->transmit.try_send(std::move(block));
    auto sent = co_await rig->sent_audio_count(24);
    EXPECT_EQ(sent.size(), 24u);  // 12 frames of two pieces
    if (!sent.empty()) {
      EXPECT_EQ(proto::get_u16le(sent[0], 24), 16384);
    }
    // 960 bytes stayed: 480 more samples complete a frame.
    (void)rig->transmit.try_send(AudioBlock(480, 0.0F));
    auto awaited = co_await rig->sent_audio_count(2);
    EXPECT_EQ(awaited.size(), 2u);
    co_await rig->finish();
  }());
}

TEST(IcomAudio, FullQueueDropsAndClosedQueueEnds) {
  testing::run_awaitable([]() -> asio::awaitable<void> {
    auto rig = co_await AudioRig::start("127.26.3.6");
    for (std::uint16_t seq = 1; seq <= 70; ++seq) rig->peer.send(radio_audio(32, seq, {1, 2, 3, 4}));
    // The queue holds 64 blocks; the rest are dropped. Wait for it to fill (a loaded host may
    // take a while to read 70 datagrams), then a little longer for anything beyond 64.
    for (int i = 0; i < 500 && rig->received.size() < 64; ++i) co_await pause(10ms);
    co_await pause(50ms);
    int waiting = 0;
    while (rig->received.try_recv()) ++waiting;
    EXPECT_EQ(waiting, 64);
    EXPECT_FALSE(rig->task->done());
    rig->received = {};  // the holder lets go of its receive queue
    // One more packet gives the task a block to deliver, and so a chance to find the queue closed;
    // the stop flag is not used here.
    rig->peer.send(radio_audio(32, 71, {1, 2, 3, 4}));
    for (int i = 0; i < 100 && !rig->task->done(); ++i) co_await pause(10ms);
    EXPECT_TRUE(rig->task->done());
    bool disconnected = false;
    for (;;) {
      auto got = co_await rig->peer.next(20ms);
      if (!got) break;
      // Earlier packets may still be waiting, so the peer is read until 20 ms pass with nothing,
      // and one Disconnect among them is enough.
      disconnected = disconnected || PacketHeader::read(*got).type == static_cast<std::uint16_t>(PacketType::Disconnect);
    }
    EXPECT_TRUE(disconnected);
  }());
}

}  // namespace
}  // namespace corvat::cat::icom_net::icom_net_audio_test
