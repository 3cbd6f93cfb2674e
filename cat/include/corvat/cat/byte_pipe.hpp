// An in-process byte stream with two ends, each a SerialPort: what one end writes the
// other reads. The Icom network link serves a CI-V transport through one; tests put a
// simulated radio on the far end and run long time limits on a manual clock.
//
//   auto [near, far] = byte_pipe();
//   auto civ = CivTransport::over_pipe(executor, near, 0x94);
//   co_await far->write(reply);   // reaches the transport's reader
//
// Closing an end (or dropping it) ends the stream for the other: its reads give 0 and its
// writes fail. Line changes succeed and are remembered (`lines`), or fail with
// `fail_lines` set.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "corvat/base/channel.hpp"
#include "corvat/cat/serial.hpp"

namespace corvat::cat {

class PipeEnd final : public SerialPort {
 public:
  PipeEnd(base::Sender<InlineBytes> out, base::Receiver<InlineBytes> in)
      : out_(std::move(out)), in_(std::move(in)) {}

  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> into) override;
  boost::asio::awaitable<std::expected<void, std::error_code>> write(std::span<const std::uint8_t> bytes) override;
  std::expected<void, std::error_code> set_dtr(bool level) override { return line(0, level); }
  std::expected<void, std::error_code> set_rts(bool level) override { return line(1, level); }
  void close() override;

  // The line changes seen so far: (0 = DTR / 1 = RTS, level).
  std::vector<std::pair<int, bool>> lines;
  std::optional<std::error_code> fail_lines;

 private:
  std::expected<void, std::error_code> line(int which, bool level);

  base::Sender<InlineBytes> out_;
  base::Receiver<InlineBytes> in_;
  InlineBytes pending_;  // the rest of a chunk larger than a read
  std::size_t pending_at_ = 0;
};

// Two connected ends; each direction holds up to `chunks` writes.
std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> byte_pipe(std::size_t chunks = 64);

}  // namespace corvat::cat
