/*
 * Opens a radio's sound card on a thread of its own and hands the ring ends to the coroutine that
 * started it; two further coroutines join rings to sample channels instead. The thread reports the
 * receive side first and the transmit side second, each through a one-shot channel, and the
 * starter waits for them in that order. From then on the thread keeps the engine alive and
 * publishes device loss until its stop channel is used or closed.
 */
#include "traditional/traditional_audio_io.hpp"

#include <pthread.h>

#include <array>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "corvat/base/last_words.hpp"
#include "corvat/audio/engine.hpp"
#include "corvat/base/interval.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/thread_rank.hpp"

namespace corvat::radio::traditional {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view audio_io_log_target = "corvat_radio::traditional";
constexpr std::size_t network_tx_chunk = 4096;

// One type serves both reports: the receive report leaves the producer empty, the transmit report
// the consumer.
struct RingSide {
  audio::SampleConsumer consumer;
  audio::SampleProducer producer;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};
using AudioHandoff = std::expected<RingSide, std::string>;

// The format to open: 48000 Hz and the preferred channel count, or what the device offers
// instead when it cannot give that count.
std::pair<std::uint32_t, std::uint16_t> audio_io_format(audio::StreamHost& host,
                                                        const std::optional<audio::AudioDevice>& device,
                                                        bool capture, std::uint16_t wanted) {
  // With no device to query, the requested format is passed on as it is, and opening the stream
  // decides whether it works.
  if (!device) return {48'000, wanted};
  const std::string_view kind = capture ? "Input" : "Output";
  auto configs = host.supported_configs(*device, capture);
  if (!configs) {
    CORVAT_WARN(audio_io_log_target, "{} '{}': can't query supported configs ({}); using requested {} Hz / {} ch", kind,
                device->name, configs.error(), 48'000, wanted);
    return {48'000, wanted};
  }
  audio::engine::log_supported_configs(kind, device->name, *configs);
  auto chosen = audio::engine::choose_stream_config(*configs, wanted);
  if (chosen.second != wanted)
    CORVAT_INFO(audio_io_log_target, "{} '{}': adapting {} ch -> {} ch to match the device", kind, device->name, wanted,
                chosen.second);
  // The rate may differ from 48000 too; it travels with the ring into AudioIo, so the user of the
  // ring must read it there.
  return chosen;
}

// Parameters are taken by value: the thread owns its channel ends, the names and its share of the
// host, and does not depend on the starter's frame. Every return destroys the engine, which is
// local here.
void audio_io_thread(base::OneshotSender<AudioHandoff> rx_report, base::OneshotSender<AudioHandoff> tx_report,
                     base::OneshotReceiver<bool> stop, std::shared_ptr<DeviceLoss> loss,
                     std::optional<std::string> audio_in,
                     std::optional<std::string> audio_out, std::shared_ptr<audio::StreamHost> host) {
  pthread_setname_np(pthread_self(), "traditional-radio-audio");
  base::install_signal_stack();
  base::thread_rank::raise_current(base::thread_rank::Rank::ordinary);
  // Fit for use only until the receive report has gone out, as each sender reports once.
  auto fail_both = [&](const std::string& text) {
    (void)rx_report.send(std::unexpected(text));
    (void)tx_report.send(std::unexpected(text));
  };
  auto engine = audio::AudioEngine::create(host);
  if (!engine) return fail_both(engine.error());
  // Without a name the engine's own choice of device stands.
  if (audio_in)
    if (auto r = engine->set_input_device(*audio_in); !r) return fail_both(r.error());
  if (audio_out)
    if (auto r = engine->set_output_device(*audio_out); !r) return fail_both(r.error());

  // One channel is asked for on capture, two on playback below.
  const auto [in_rate, in_channels] = audio_io_format(*host, engine->input_device(), true, 1);
  auto capture = engine->start_capture(in_rate, in_channels);
  if (!capture) {
    // Nothing named and nothing to fall back on: say which, and how to name the card.
    if (!audio_in && !engine->input_device())
      return fail_both(fmt::format("{}: no capture device was named (--audio-in, or audio_in in the file) and this "
                                   "host has no default one — name the radio's sound card (arecord -L lists them)",
                                   capture.error()));
    return fail_both(capture.error());
  }
  (void)rx_report.send(RingSide{std::move(*capture), {}, in_rate, in_channels});

  const auto [out_rate, out_channels] = audio_io_format(*host, engine->output_device(), false, 2);
  auto playback = engine->start_playback(out_rate, out_channels, nullptr, false);
  // The receive side has already been reported as good, so the failure goes out on the transmit
  // report alone; the starter then drops the receive ring it was given.
  if (!playback) {
    (void)tx_report.send(std::unexpected(playback.error()));
    return;
  }
  (void)tx_report.send(RingSide{{}, std::move(*playback), out_rate, out_channels});
  // The engine is this thread's: it tells the radio task of a lost device through `loss`.
  for (;;) {
    // The timed wait also paces the loop: each 100 ms without word refreshes the loss flags, so a
    // lost device shows about that late. An error other than a timeout means the sender is gone
    // and ends the thread like a stop.
    auto told = stop.recv_blocking_for(100ms);
    if (told || told.error() != base::ChannelError::timed_out) break;  // told to stop, or the record went
    loss->input.store(engine->input_device_lost());
    loss->output.store(engine->output_device_lost());
  }
}

}  // namespace

boost::asio::awaitable<std::expected<AudioIo, std::string>> spawn_audio_thread(
    std::optional<std::string> audio_in, std::optional<std::string> audio_out,
    std::shared_ptr<audio::StreamHost> host) {
  auto [stop_tx, stop_rx] = base::oneshot<bool>();
  auto [rx_report_tx, rx_report_rx] = base::oneshot<AudioHandoff>();
  auto [tx_report_tx, tx_report_rx] = base::oneshot<AudioHandoff>();
  AudioIo io;
  io.stop = std::move(stop_tx);
  try {
    // The thread function takes no stop_token, so the jthread's own stop request does not reach
    // it; only the one-shot ends its loop. The stop sender must therefore be used or destroyed
    // before anything joins the thread.
    io.thread = std::jthread(audio_io_thread, std::move(rx_report_tx), std::move(tx_report_tx), std::move(stop_rx),
                             io.loss, std::move(audio_in), std::move(audio_out), std::move(host));
  } catch (const std::system_error& e) {
    // std::jthread throws when the system cannot start a thread; callers get that as an error
    // value like the other failures.
    co_return std::unexpected(fmt::format("audio thread spawn: {}", e.what()));
  }
  // On a failure below `io` goes with its stop sender, so a thread still running ends.
  auto rx = co_await rx_report_rx.recv();
  // Two layers of failure: the outer one means the thread ended without reporting, the inner one
  // carries the text it reported.
  if (!rx) co_return std::unexpected(std::string("audio thread dropped rx handoff"));
  if (!*rx) co_return std::unexpected(std::move(rx->error()));
  auto tx = co_await tx_report_rx.recv();
  if (!tx) co_return std::unexpected(std::string("audio thread dropped tx handoff"));
  if (!*tx) co_return std::unexpected(std::move(tx->error()));
  // Reached only when both sides opened, so a returned AudioIo has both rings, each with its own
  // rate and channel count.
  io.rx = std::move((*rx)->consumer);
  io.rx_rate = (*rx)->rate;
  io.rx_channels = (*rx)->channels;
  io.tx = std::move((*tx)->producer);
  io.tx_rate = (*tx)->rate;
  io.tx_channels = (*tx)->channels;
  co_return io;
}

boost::asio::awaitable<void> network_rx_bridge(base::Receiver<std::vector<float>> blocks, audio::SampleProducer ring) {
  for (;;) {
    auto block = co_await blocks.recv();
    // A failed receive, as when the senders are gone, ends the bridge and releases the ring.
    if (!block) break;
    ring.push(*block);
  }
}

// Polls the ring every 20 ms. That is 960 samples of 48000 Hz mono, so one pop of up to 4096 also
// catches up on more than four ticks' worth.
boost::asio::awaitable<void> network_tx_bridge(audio::SampleConsumer ring, base::Sender<std::vector<float>> blocks,
                                               base::Clock& clock) {
  base::Interval tick(clock, 20ms, base::MissedTick::skip);
  std::array<float, network_tx_chunk> scratch{};
  while (!blocks.is_closed()) {
    co_await tick.tick();
    const std::size_t n = ring.pop(scratch);
    if (n == 0) continue;
    // Copied into a vector of its own, since scratch is filled again next tick. The send waits for
    // room in the queue, and the ring is not emptied meanwhile.
    auto sent = co_await blocks.send(std::vector<float>(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n)));
    // The queue can close after the loop's check, while the tick or the send is awaited.
    if (!sent)
      co_return;
  }
}

}  // namespace corvat::radio::traditional
