// The loop-buffer sample text: base64 of signed 16-bit little-endian PCM.
#include <array>
#include <cstdint>

#include "corvat/radio-messages/radio_command.hpp"

namespace corvat::radio_messages {

namespace {

constexpr std::int8_t invalid = -1;
constexpr std::int8_t ignored = -2;

// 6-bit value of each byte of the standard alphabet; whitespace and '=' are dropped
// wherever they stand (browsers' encoders wrap lines and pad each chunk), anything
// else, the URL-safe '-' and '_' included, is refused.
constexpr std::array<std::int8_t, 256> alphabet = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(invalid);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<std::int8_t>(i);
    t['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  for (unsigned char c : {'\t', '\n', '\f', '\r', ' ', '='}) t[c] = ignored;
  return t;
}();

Error invalid_buffer() {
  return Error("invalid base64 PCM16 buffer", base::json::Category::data);
}

}  // namespace

std::expected<std::vector<float>, Error> decode_pcm16_base64(std::string_view text,
                                                             std::size_t max_samples) {
  // Validate and count first, so the sample list is sized once and a text too long for
  // the bound allocates nothing.
  std::size_t digits = 0;
  for (const char c : text) {
    const std::int8_t v = alphabet[static_cast<unsigned char>(c)];
    if (v == invalid) return std::unexpected(invalid_buffer());
    if (v != ignored) ++digits;
  }
  if (digits % 4 == 1) return std::unexpected(invalid_buffer());
  const std::size_t bytes = digits / 4 * 3 + (digits % 4 == 0 ? 0 : digits % 4 - 1);
  const std::size_t count = bytes / 2;
  if (count > max_samples) {
    return std::unexpected(
        Error(fmt::format("invalid length {}, expected at most {} samples", count, max_samples),
              base::json::Category::data));
  }

  std::vector<float> samples;
  samples.reserve(count);
  std::uint32_t bits = 0;
  int pending_bits = 0;
  int low = -1;  // the low byte of the sample being assembled
  for (const char c : text) {
    const std::int8_t v = alphabet[static_cast<unsigned char>(c)];
    if (v < 0) continue;
    bits = (bits << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    pending_bits += 6;
    if (pending_bits < 8) continue;
    pending_bits -= 8;
    const auto byte = static_cast<std::uint8_t>(bits >> pending_bits);
    if (low < 0) {
      low = byte;
      continue;
    }
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | byte << 8));
    samples.push_back(static_cast<float>(sample) / 32767.0f);
    low = -1;
  }
  // The bits of a short last group that complete no byte, and a last odd byte, are
  // dropped.
  return samples;
}

}  // namespace corvat::radio_messages
