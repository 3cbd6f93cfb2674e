#include "corvat/cat/civ_frame.hpp"

#include <algorithm>
#include <string_view>

#include "corvat/base/text.hpp"

namespace corvat::cat::civ {

std::string to_string(const Frame& frame) {
  return base::DebugStruct("Frame")
      .field("to", base::hex_byte(frame.to))
      .field("from", base::hex_byte(frame.from))
      .field("cmd", base::hex_byte(frame.cmd))
      .field("data", base::hex_list(frame.data))
      .finish();
}

namespace frame {

std::size_t encode_frame_to(std::uint8_t to, std::uint8_t from, std::uint8_t cmd, std::span<const std::uint8_t> data,
                            std::span<std::uint8_t> out) {
  const std::size_t size = data.size() + 6;
  out[0] = preamble;
  out[1] = preamble;
  out[2] = to;
  out[3] = from;
  out[4] = cmd;
  std::copy(data.begin(), data.end(), out.begin() + 5);
  out[size - 1] = end_of_message;
  return size;
}

std::vector<std::uint8_t> encode_frame(const Frame& frame) {
  std::vector<std::uint8_t> out(frame.data.size() + 6);
  encode_frame_to(frame.to, frame.from, frame.cmd, frame.data, out);
  return out;
}

std::array<std::uint8_t, 5> bcd_le_freq_encode(std::uint64_t hz) {
  std::array<std::uint8_t, 5> out{};
  for (auto& byte : out) {
    const auto low = static_cast<std::uint8_t>(hz % 10);
    hz /= 10;
    const auto high = static_cast<std::uint8_t>(hz % 10);
    hz /= 10;
    byte = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

CatResult<std::uint64_t> bcd_le_freq_decode(std::span<const std::uint8_t> bytes) {
  std::uint64_t hz = 0;
  std::uint64_t scale = 1;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::uint8_t byte = bytes[i];
    if (byte >= 0xA0 || (byte & 0x0F) > 9) return std::unexpected(CatError::malformed_frame("BCD-LE non-decimal nibble"));
    hz += (byte & 0x0F) * scale + (byte >> 4) * scale * 10;
    scale *= 100;
  }
  return hz;
}

std::vector<std::uint8_t> bcd_be_encode(std::uint32_t value, std::size_t width) {
  std::vector<std::uint8_t> out(width);
  for (std::size_t i = width; i-- > 0;) {
    const auto low = static_cast<std::uint8_t>(value % 10);
    value /= 10;
    const auto high = static_cast<std::uint8_t>(value % 10);
    value /= 10;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

CatResult<std::uint8_t> bcd_byte_decode(std::uint8_t byte) {
  if (byte >= 0xA0 || (byte & 0x0F) > 9) return std::unexpected(CatError::malformed_frame("BCD-BE non-decimal nibble"));
  return static_cast<std::uint8_t>((byte >> 4) * 10 + (byte & 0x0F));
}

}  // namespace frame

namespace {

std::size_t consumed_by(std::span<const Frame> frames) {
  std::size_t n = 0;
  // A frame whose command position held the end byte took 5 bytes, every other one 6 + data.
  for (const auto& f : frames) n += f.cmd == end_of_message ? 5 : f.data.size() + 6;
  return n;
}

// Where the frame that opens at `start` ends: the index of its end byte (searched from the
// command position on), or of a new preamble met first inside it (a frame cut short on the
// line: the radio's next answer begins there and must not be swallowed as its data), or
// npos while neither has arrived. A preamble is looked for from the address on, so a third
// 0xFE of a run is the address, as before.
struct FrameEnd {
  std::size_t at = std::string_view::npos;
  bool cut = false;
};

FrameEnd frame_end(const std::vector<std::uint8_t>& buffer, std::size_t start) {
  for (std::size_t i = start + 2; i < buffer.size(); ++i) {
    if (buffer[i] == end_of_message && i >= start + 4) return {i, false};
    if (buffer[i] == preamble && i + 1 < buffer.size() && buffer[i + 1] == preamble) return {i, true};
  }
  return {};
}

// Appends the complete frames at the front of `buffer` to `frames` and erases what they
// took, with the bytes before them; adds to `cut` the bytes of frames cut short by a new
// preamble.
void append_frames(std::vector<std::uint8_t>& buffer, std::vector<Frame>& frames, std::size_t& cut) {
  std::size_t start = 0;  // consumed bytes are erased once, at the end
  const auto remaining = [&] { return buffer.size() - start; };
  while (remaining() >= 2) {
    std::size_t j = start;
    while (j + 1 < buffer.size() && !(buffer[j] == preamble && buffer[j + 1] == preamble)) ++j;
    if (j + 1 >= buffer.size()) {
      // No preamble: keep only the last byte, which may be the first half of one.
      start = buffer.size() - 1;
      break;
    }
    start = j;
    if (remaining() < 6) break;
    const auto end = frame_end(buffer, start);
    if (end.at == std::string_view::npos) break;
    if (end.cut) {
      cut += end.at - start;
      start = end.at;
      continue;
    }
    const std::size_t k = end.at - start;
    Frame f{.to = buffer[start + 2], .from = buffer[start + 3], .cmd = buffer[start + 4], .data = {}};
    if (k > 5) f.data.assign(buffer.begin() + static_cast<std::ptrdiff_t>(start + 5), buffer.begin() + static_cast<std::ptrdiff_t>(end.at));
    frames.push_back(std::move(f));
    start += k + 1;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
}

}  // namespace

std::vector<Frame> decode_frames(std::vector<std::uint8_t>& buffer) {
  std::vector<Frame> frames;
  std::size_t cut = 0;
  append_frames(buffer, frames, cut);
  return frames;
}

void decode_frames_bounded(std::vector<std::uint8_t>& buffer, std::size_t limit, std::size_t& dropped,
                           std::vector<Frame>& frames) {
  frames.clear();
  append_frames(buffer, frames, dropped);
  while (buffer.size() > limit) {
    // The scan left a preamble at the front; drop it so the next one moves past it.
    buffer.erase(buffer.begin(), buffer.begin() + 2);
    dropped += 2;
    const std::size_t before = buffer.size();
    const std::size_t found_before = frames.size();
    std::size_t cut = 0;
    append_frames(buffer, frames, cut);
    const std::span<const Frame> more(frames.begin() + static_cast<std::ptrdiff_t>(found_before), frames.end());
    // Bytes removed in front of a frame found now were garbage too; count those as well.
    dropped += before - buffer.size() - consumed_by(more);
  }
}

std::vector<Frame> decode_frames_bounded(std::vector<std::uint8_t>& buffer, std::size_t limit,
                                         std::size_t& dropped) {
  std::vector<Frame> frames;
  decode_frames_bounded(buffer, limit, dropped, frames);
  return frames;
}

}  // namespace corvat::cat::civ
