// A transport under test with its far end in the test's hands: an in-process pipe on a
// manual clock, so that the 500 ms reply limit runs in no time. Its coroutines are compiled
// once, in pipe_rig.cpp.
#pragma once

#include <array>
#include <functional>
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
  boost::asio::awaitable<Bytes> next_write();
  boost::asio::awaitable<void> reply(Bytes bytes);
};

// A pipe end whose writes fail while `fail_writes` is set (a radio unplugged mid-write).
class FlakyPort final : public SerialPort {
 public:
  explicit FlakyPort(std::shared_ptr<PipeEnd> inner) : inner_(std::move(inner)) {}
  bool fail_writes = false;

  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> into) override;
  boost::asio::awaitable<std::expected<void, std::error_code>> write(std::span<const std::uint8_t> bytes) override;
  std::expected<void, std::error_code> set_dtr(bool level) override;
  std::expected<void, std::error_code> set_rts(bool level) override;
  void close() override;

 private:
  std::shared_ptr<PipeEnd> inner_;
};

// Serves a simulated radio on the far end of a pipe until the pipe closes.
boost::asio::awaitable<void> serve(std::shared_ptr<PipeEnd> far, testing::SerialSim& radio);

// How late a radio answers what it read (one request, or the few written together); none: it
// acts on it, but its answer is lost.
using Lateness = std::function<std::optional<base::Clock::duration>(const Bytes& read)>;
// Serves a simulated radio as a real one answers: it reads what was written, acts on it at once,
// answers `lateness` later on `clock`, and only then reads on, so that its answers come in the
// order it read, each never before the one ahead of it.
boost::asio::awaitable<void> serve_in_order(std::shared_ptr<PipeEnd> far, testing::SerialSim& radio, base::Clock& clock,
                                            Lateness lateness);

}  // namespace corvat::cat::test
