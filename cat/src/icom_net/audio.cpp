/*
 * Carries audio both ways over one network stream to the radio. After the handshake, run hands
 * run_stream a handler for the radio's datagrams and two duties, one for transmit blocks and one
 * for missing receive audio. These handlers are lambdas over run's local state: the transmit
 * backlog, the packet counter and the time of the last audio. Whatever ends the stream after the
 * handshake, a disconnect is sent last.
 */
#include <cmath>

#include "corvat/base/interval.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/cat/icom_net_link.hpp"
#include "stream_runner.hpp"

namespace corvat::cat::icom_net {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view audio_log_target = "corvat_cat::icom_net::audio";
struct AudioLog {
  static constexpr std::string_view target = audio_log_target;
  static constexpr std::string_view kind = "audio";
  static constexpr base::MissedTick missed = base::MissedTick::burst;
};

// NaN is caught first because clamp would pass it through and its conversion to an integer is
// undefined. Full scale is symmetric: 1.0 gives 32767, -1.0 gives -32767, and 0.5 gives 16384
// after rounding.
std::int16_t to_pcm(float sample) {
  if (std::isnan(sample)) return 0;
  const double scaled = std::round(static_cast<double>(std::clamp(sample, -1.0F, 1.0F)) * 32767.0);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

// Builds a 24-byte header followed by the samples, so 160 bytes of PCM make a 184-byte packet. The
// counter and size fields are big-endian, although the samples are little-endian. The size field
// has 16 bits, so pcm must stay below 65536 bytes.
Bytes audio_packet(std::span<const std::uint8_t> pcm, std::uint16_t counter) {
  auto b = proto::write_header(static_cast<std::uint32_t>(24 + pcm.size()), PacketType::Data, 0, 0, 0);
  // The radio marks a 160-byte piece differently from every other size.
  b[16] = pcm.size() == 160 ? 0x81 : 0x80;
  b[17] = pcm.size() == 160 ? 0x97 : 0x00;
  proto::put_u16be(b, 18, counter);
  proto::put_u16be(b, 22, static_cast<std::uint16_t>(pcm.size()));
  std::copy(pcm.begin(), pcm.end(), b.begin() + 24);
  return b;
}

}  // namespace

asio::awaitable<void> IcomAudio::run(IcomStream stream, base::Sender<AudioBlock> received,
                                     base::Receiver<AudioBlock> transmit, SessionEnd end,
                                     std::uint32_t sample_rate, std::string label) {
  auto up = co_await stream.handshake(5s);
  if (!up) {
    CORVAT_ERROR(audio_log_target, "{}: audio handshake failed: {}", label, up.error().text());
    end.lost(fmt::format("audio handshake failed: {}", up.error().text()));
    co_return;
  }
  CORVAT_INFO(audio_log_target, "{}: audio sub-stream ready (RX auto-starts)", label);
  auto& clock = stream.clock();
  std::uint16_t counter = 0;
  // Both sizes are in bytes, at two bytes a sample. At 48000 samples/s a frame is 48 * 40 = 1920
  // bytes, or 20 ms, and the backlog limit is 24000 bytes, or 250 ms. Both are always even, so
  // cutting at them never splits a sample.
  const std::size_t frame_size = (sample_rate / 1000) * 40;
  const std::size_t backlog_limit = (sample_rate / 1000) * 500;
  Bytes pending;
  pending.reserve(backlog_limit + frame_size);
  std::uint64_t packets_sent = 0;
  std::uint64_t rx_samples = 0;
  auto window_start = clock.now();
  bool transmit_open = true;
  auto last_audio = clock.now();
  bool silence_told = false;
  // The radio's samples: 16-bit little-endian from offset 24 up to the header's length.
  auto from_radio = [&](const Bytes& datagram) -> asio::awaitable<bool> {
    const auto length = PacketHeader::read(datagram).length;
    // A datagram with fewer than 8 payload bytes, or with a length beyond what arrived, is skipped
    // before last_audio is touched, so it does not count as receive audio.
    if (length < 32 || length > datagram.size()) co_return true;
    last_audio = clock.now();
    if (silence_told) {
      silence_told = false;
      CORVAT_INFO(audio_log_target, "{}: receive audio from the radio is back", label);
    }
    AudioBlock block((length - 24) / 2);
    // The cast to int16 restores the sign: 0x8000 becomes -1.0, and 0x7FFF just under 1.0.
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<float>(static_cast<std::int16_t>(proto::get_u16le(datagram, 24 + 2 * i))) / 32768.0F;
    rx_samples += block.size();
    const auto now = clock.now();
    const auto elapsed = std::chrono::duration<double>(now - window_start).count();
    // Checked only when audio arrives, so a window may last longer than a second; dividing by the
    // elapsed time keeps the rate right.
    if (elapsed >= 1.0) {
      CORVAT_INFO(audio_log_target, "{}: RX audio rate ≈ {:.0f} samples/s ({} in {:.2f}s)", label,
                  static_cast<double>(rx_samples) / elapsed, rx_samples, elapsed);
      window_start = now;
      rx_samples = 0;
    }
    auto offered = received.try_send(std::move(block));
    // Only a closed channel gives false. If the block is refused for another reason, it is lost
    // and reception goes on.
    co_return offered || offered.error() != base::ChannelError::closed;
  };
  // Transmit audio: appended to the backlog (its stale oldest part dropped), sent in whole frames.
  auto to_radio = [&](std::optional<AudioBlock> block) -> asio::awaitable<bool> {
    // No block means the transmit side has ended. Clearing the flag switches off this duty's
    // branch, while receiving continues.
    if (!block) {
      transmit_open = false;
      co_return true;
    }
    // Used only for the log and taken before clamping, so it can exceed 1.0 when the input is too
    // loud.
    float peak = 0;
    for (float s : *block)
      if (!std::isnan(s)) peak = std::max(peak, std::abs(s));
    for (float s : *block) {
      const auto v = static_cast<std::uint16_t>(to_pcm(s));
      pending.push_back(static_cast<std::uint8_t>(v));
      pending.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    if (pending.size() > backlog_limit) {
      const auto stale = pending.size() - backlog_limit;
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(stale));
      CORVAT_DEBUG(audio_log_target, "{}: TX audio backlog — dropped {} stale bytes", label, stale);
    }
    std::uint64_t batch = 0;
    // Counts the bytes consumed, so that the backlog is erased once after the loop and not per
    // frame. With 5000 bytes pending and 1920-byte frames, two frames go out and 1160 bytes wait
    // for the next block.
    std::size_t taken = 0;
    while (frame_size > 0 && pending.size() - taken >= frame_size) {
      const std::span<const std::uint8_t> frame(pending.data() + taken, frame_size);
      taken += frame_size;
      for (std::size_t at = 0; at < frame.size(); at += max_piece) {
        // The counter advances even when the send then fails, and wraps after 65535.
        auto packet = audio_packet(frame.subspan(at, std::min(max_piece, frame.size() - at)), counter++);
        auto sent = co_await stream.send_tracked(std::move(packet));
        if (!sent) break;  // the rest of this frame is dropped
        ++packets_sent;
        ++batch;
      }
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
    // True when this batch reached or crossed a multiple of 100: going from 198 to 202 packets
    // leaves 2, which is less than the batch of 4.
    if (batch != 0 && packets_sent % 100 < batch)
      CORVAT_INFO(audio_log_target, "{}: TX audio → {} pkts sent, batch {} samples, peak={:.4f}, seq={}", label,
                  packets_sent, block->size(), peak, counter);
    co_return true;
  };
  // No receive audio for the limit. Told only while the radio still answers on this port (its
  // pings): a radio gone silent altogether is the control stream's to notice.
  auto audio_missing = [&] { return base::when(!silence_told, base::Deadline(clock, last_audio + no_audio_limit)); };
  auto on_audio_missing = [&](auto) -> asio::awaitable<bool> {
    const auto now = clock.now();
    // The stream itself has been quiet for over a second, so no warning is given here. Moving
    // last_audio forward starts a new wait; otherwise the deadline would already have passed and
    // fire again at once.
    if (now - stream.last_heard() > 1s) {
      last_audio = now;
      co_return true;
    }
    // Disables the deadline until from_radio sees audio again, so each silence is told once.
    silence_told = true;
    const auto seconds = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now - last_audio).count());
    CORVAT_WARN(audio_log_target,
                "{}: no receive audio from the radio for {} s although the link is up — check the radio's audio "
                "settings",
                label, seconds);
    end.tell(CatEvent{CatEvent::AudioSilent{seconds}});
    co_return true;
  };
  auto ended = co_await run_stream<AudioLog>(stream, end.stop_flag(), label, from_radio,
                                             duty([&] { return base::when(transmit_open, transmit); }, to_radio),
                                             duty(audio_missing, on_audio_missing));
  if (ended) end.lost(std::move(*ended));
  (void)co_await stream.send_disconnect();
  CORVAT_DEBUG(audio_log_target, "{}: audio sub-stream closed", label);
}

}  // namespace corvat::cat::icom_net
