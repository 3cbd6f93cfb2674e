// A transport under test with its far end in the test's hands: an in-process pipe on a
// manual clock, so that the 500 ms reply limit runs in no time.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/cat/byte_pipe.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/serial_sim.hpp"

// ASSERT_* cannot leave a coroutine.
#define CO_ASSERT_TRUE(x)           \
  if (!(x)) {                       \
    ADD_FAILURE() << "failed: " #x; \
    co_return;                      \
  }

namespace corvat::cat::test {

using Bytes = std::vector<std::uint8_t>;

struct PipeRig {
  boost::asio::io_context io;
  base::ManualClock clock{io};
  std::shared_ptr<PipeEnd> near, far;

  PipeRig() { std::tie(near, far) = byte_pipe(); }

  // The next chunk written by the transport (one request is one chunk).
  boost::asio::awaitable<Bytes> next_write() {
    std::array<std::uint8_t, 2048> buffer{};
    auto n = co_await far->read(buffer);
    co_return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.value_or(0)));
  }
  boost::asio::awaitable<void> reply(Bytes bytes) { (void)co_await far->write(bytes); }
};

// A pipe end whose writes fail while `fail_writes` is set (a radio unplugged mid-write).
class FlakyPort final : public SerialPort {
 public:
  explicit FlakyPort(std::shared_ptr<PipeEnd> inner) : inner_(std::move(inner)) {}
  bool fail_writes = false;

  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> into) override {
    return inner_->read(into);
  }
  boost::asio::awaitable<std::expected<void, std::error_code>> write(std::span<const std::uint8_t> bytes) override {
    if (fail_writes) return failed();
    return inner_->write(bytes);
  }
  std::expected<void, std::error_code> set_dtr(bool level) override { return inner_->set_dtr(level); }
  std::expected<void, std::error_code> set_rts(bool level) override { return inner_->set_rts(level); }
  void close() override { inner_->close(); }

 private:
  static boost::asio::awaitable<std::expected<void, std::error_code>> failed() {
    co_return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  std::shared_ptr<PipeEnd> inner_;
};

// Serves a simulated radio on the far end of a pipe until the pipe closes.
inline boost::asio::awaitable<void> serve(std::shared_ptr<PipeEnd> far, testing::SerialSim& radio) {
  std::array<std::uint8_t, 1024> buffer{};
  for (;;) {
    auto n = co_await far->read(buffer);
    if (!n || *n == 0) co_return;
    auto answer = radio.feed(std::span<const std::uint8_t>(buffer.data(), *n));
    if (!answer.empty() && !co_await far->write(answer)) co_return;
  }
}

}  // namespace corvat::cat::test
