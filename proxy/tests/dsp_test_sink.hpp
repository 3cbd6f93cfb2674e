// A media sink for the DSP session's tests: keeps every message, and refuses from a chosen
// message on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dsp_media.hpp"

namespace corvat::proxy::dsp::test {

class RecordingSink final : public MediaSink {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> send(std::span<const std::uint8_t> message) override {
    ++attempts;
    if (fail_from && attempts > *fail_from) co_return std::unexpected(std::string("channel closed"));
    messages.emplace_back(message.begin(), message.end());
    co_return std::expected<void, std::string>{};
  }

  std::vector<std::vector<std::uint8_t>> messages;
  std::size_t attempts = 0;
  // Sends after this many succeed fail.
  std::optional<std::size_t> fail_from;
};

inline std::uint16_t u16_at(const std::vector<std::uint8_t>& m, std::size_t at) {
  return static_cast<std::uint16_t>(m.at(at) | m.at(at + 1) << 8);
}

inline std::uint64_t u64_at(const std::vector<std::uint8_t>& m, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{m.at(at + i)} << (8 * i);
  return v;
}

}  // namespace corvat::proxy::dsp::test
