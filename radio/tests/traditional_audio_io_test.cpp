// A CAT radio's audio attachment: the sound-card thread over the fake stream facility, and
// the bridges that carry a network radio's audio.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "corvat/audio/ring.hpp"
#include "corvat/audio/stream_host.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/log.hpp"
#include "traditional/traditional_audio_io.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/fake_audio_host.hpp"

namespace corvat::radio::traditional_audio_io_test {
namespace {

using namespace std::chrono_literals;
using namespace corvat::radio::traditional;
using audio::DeviceConfigRange;
using audio::SampleFormat;
using testing::FakeDevice;
using testing::FakeHost;

// A range fixes one exact channel count, so a device that takes both mono and stereo needs one
// range for each.
DeviceConfigRange stereo_or_mono(std::uint16_t ch) { return DeviceConfigRange{ch, 8000, 48000, SampleFormat::F32, {}}; }

// Playback always offers one and two channels, so tests vary only the capture side. The card is
// also the default in both directions, so opening without a name finds it.
std::shared_ptr<FakeHost> card_host(std::vector<DeviceConfigRange> capture_ranges) {
  auto host = std::make_shared<FakeHost>();
  FakeDevice card;
  card.device = audio::AudioDevice{"card", true, true};
  card.input_configs = std::move(capture_ranges);
  card.output_configs = std::vector{stereo_or_mono(1), stereo_or_mono(2)};
  host->devices_list.push_back(card);
  host->default_input_name = "card";
  host->default_output_name = "card";
  return host;
}

// An empty name means the host's default device. The call runs the spawning coroutine to its end,
// so the streams are open, or the error is known, by the time it returns.
std::expected<AudioIo, std::string> open(std::shared_ptr<FakeHost> host, std::optional<std::string> in = {},
                                         std::optional<std::string> out = {}) {
  return testing::run_awaitable(spawn_audio_thread(std::move(in), std::move(out), std::move(host)));
}

TEST(TraditionalAudioThread, OpensTheCardAndCarriesAudioBothWays) {
  base::log::Capture log("info");
  auto host = card_host({stereo_or_mono(1), stereo_or_mono(2)});
  auto io = open(host);
  ASSERT_TRUE(io) << io.error();
  // Both counts are on offer in each direction: capture takes one channel and playback two.
  // Neither has to be changed to suit the card, so no "adapting" line is logged.
  EXPECT_EQ(io->rx_channels, 1);
  EXPECT_EQ(io->tx_channels, 2);
  EXPECT_EQ(io->rx_rate, 48'000u);
  ASSERT_EQ(host->inputs.size(), 1u);
  ASSERT_EQ(host->outputs.size(), 1u);
  EXPECT_EQ(host->inputs[0]->settings.channels, 1);
  EXPECT_EQ(host->outputs[0]->settings.channels, 2);
  EXPECT_EQ(host->outputs[0]->settings.rate, 48'000u);
  EXPECT_FALSE(log.contains("adapting"));

  host->inputs[0]->deliver(std::vector<float>{0.1f, 0.2f, 0.3f});
  std::vector<float> got(3);
  EXPECT_EQ(io->rx.pop(got), 3u);
  EXPECT_EQ(got, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  // The card starts playing once 120 ms are queued (its underrun guard).
  std::vector<float> stereo(12'000);
  // 12000 samples are 6000 stereo frames, or 125 ms at 48 kHz, just past the 120 ms guard. Frames
  // alternate between 0.5 and -0.25, so playback that started one frame late would show.
  for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = i % 4 < 2 ? 0.5f : -0.25f;
  io->tx.push(stereo);
  EXPECT_EQ(host->outputs[0]->pull(4), (std::vector<float>{0.5f, 0.5f, -0.25f, -0.25f}));

  // Dropping the record ends the thread and closes both streams.
  { AudioIo dropped = std::move(*io); }
  // The host's lists still hold the stream entries after the record is gone, so their state can be
  // read here.
  EXPECT_FALSE(host->inputs[0]->alive);
  EXPECT_FALSE(host->outputs[0]->alive);
}

// Capture asks for one channel, but this card has only a two-channel range. The stream opens with
// two and rx_channels reports two, which the reader needs to split the samples into frames.
TEST(TraditionalAudioThread, TwoChannelOnlyCaptureIsOpenedWithTwo) {
  base::log::Capture log("info");
  auto host = card_host({stereo_or_mono(2)});
  auto io = open(host);
  ASSERT_TRUE(io) << io.error();
  EXPECT_EQ(io->rx_channels, 2);
  EXPECT_EQ(host->inputs[0]->settings.channels, 2);
  EXPECT_TRUE(log.contains("Input 'card': adapting 1 ch -> 2 ch to match the device"));
}

// With no capture device named and none on the host, the operator reads which of the two it
// is and how to name one, not only that no device was selected.
TEST(TraditionalAudioThread, NoCaptureDeviceAnywhereSaysHowToNameOne) {
  auto host = std::make_shared<FakeHost>();
  auto io = open(host);
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error(),
            "No input device selected: no capture device was named (--audio-in, or audio_in in the file) and this host "
            "has no default one — name the radio's sound card (arecord -L lists them)");
}

TEST(TraditionalAudioThread, FailuresFailTheWholeCall) {
  // An unset name picks the default card. inputs_left_running is the number of capture streams
  // still alive after the failed call; it is zero even where capture had already opened.
  struct Case {
    const char* name;
    std::optional<std::string> in, out;
    bool playback_refused;
    std::size_t inputs_left_running;
  };
  const Case cases[] = {
      {"missing output device", std::nullopt, "nosuch", false, 0},
      {"missing input device", "nosuch", std::nullopt, false, 0},
      {"playback refused after capture opened", std::nullopt, std::nullopt, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = card_host({stereo_or_mono(1)});
    // The predicate accepts settings only until the first capture stream exists, so the later
    // playback request is refused. It holds a raw pointer because the host stores it: a shared one
    // would make the host own itself.
    if (c.playback_refused) {
      // Capture builds, playback does not.
      host->devices_list[0].accepts = [host_ptr = host.get()](audio::StreamSettings) { return host_ptr->inputs.empty(); };
    }
    auto io = open(host, c.in, c.out);
    ASSERT_FALSE(io);
    EXPECT_FALSE(io.error().empty());
    // Streams are counted by their alive flag, not by the list's size, because a closed stream
    // keeps its entry in the list.
    std::size_t running = 0;
    for (const auto& s : host->inputs) running += s->alive ? 1 : 0;
    EXPECT_EQ(running, c.inputs_left_running);
  }
}

// The ring holds five samples and the two blocks bring six: 1 to 5 fit and 6 is dropped, without
// the bridge waiting for room.
TEST(TraditionalNetworkAudio, ReceiveBridgeDropsWhatDoesNotFit) {
  boost::asio::io_context io;
  base::ManualClock clock(io);
  auto [producer, consumer] = audio::make_sample_ring(5);
  auto [blocks_tx, blocks_rx] = base::channel<std::vector<float>>(4);
  (void)blocks_tx.try_send({1, 2, 3});
  (void)blocks_tx.try_send({4, 5, 6});
  // Replacing the last sender closes the channel. The bridge still handles the two queued blocks
  // and then ends, which run_with waits for.
  blocks_tx = {};
  testing::run_with<void>(clock, io, network_rx_bridge(std::move(blocks_rx), std::move(producer)));
  std::vector<float> got(8);
  got.resize(consumer.pop(got));
  EXPECT_EQ(got, (std::vector<float>{1, 2, 3, 4, 5}));
}

TEST(TraditionalNetworkAudio, TransmitBridgeSendsAtMost4096Every20Ms) {
  boost::asio::io_context io;
  base::ManualClock clock(io);
  auto [producer, consumer] = audio::make_sample_ring(network_tx_ring);
  auto [blocks_tx, blocks_rx] = base::channel<std::vector<float>>(16);
  testing::Spawned<void> bridge(io, network_tx_bridge(std::move(consumer), std::move(blocks_tx), clock));
  // Five send intervals pass here with nothing in the ring, and not even an empty block may come
  // out.
  clock.advance(100ms);
  EXPECT_FALSE(blocks_rx.try_recv());  // an empty ring sends nothing
  producer.push(std::vector<float>(10'000, 0.25f));
  std::vector<std::size_t> sizes;
  // 10000 samples leave as 4096, 4096 and the remaining 1808; the fourth tick finds the ring empty
  // and adds no size.
  for (int tick = 0; tick < 4; ++tick) {
    clock.advance(20ms);
    while (auto block = blocks_rx.try_recv()) sizes.push_back(block->size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808}));
  // The ring is empty by now, so the bridge must notice the closed channel without having a block
  // to send.
  blocks_rx = {};
  clock.advance(40ms);
  EXPECT_TRUE(bridge.done());
}

}  // namespace
}  // namespace corvat::radio::traditional_audio_io_test
