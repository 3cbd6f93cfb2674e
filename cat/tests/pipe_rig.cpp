/*
 * Moves bytes between a transport on the near end of a pipe and whatever plays the radio on the
 * far end. A test either takes requests with next_write and answers them by hand, or leaves the
 * far end to one of the serve loops, which feed a simulator. Use one or the other at a time, since
 * both read the same far end.
 */
#include "pipe_rig.hpp"

namespace corvat::cat::test {

boost::asio::awaitable<Bytes> PipeRig::next_write() {
  std::array<std::uint8_t, 2048> buffer{};
  auto n = co_await far->read(buffer);
  // A read error gives an empty chunk, the same as no bytes.
  co_return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.value_or(0)));
}

boost::asio::awaitable<void> PipeRig::reply(Bytes bytes) { (void)co_await far->write(bytes); }

namespace {
// FlakyPort::write is no coroutine itself but must return an awaitable, so the error needs a
// coroutine of its own.
boost::asio::awaitable<std::expected<void, std::error_code>> failed_write() {
  co_return std::unexpected(std::make_error_code(std::errc::io_error));
}
}  // namespace

boost::asio::awaitable<std::expected<std::size_t, std::error_code>> FlakyPort::read(std::span<std::uint8_t> into) {
  return inner_->read(into);
}

boost::asio::awaitable<std::expected<void, std::error_code>> FlakyPort::write(std::span<const std::uint8_t> bytes) {
  // Looked at when write is called, not when its result is awaited.
  if (fail_writes) return failed_write();
  return inner_->write(bytes);
}

std::expected<void, std::error_code> FlakyPort::set_dtr(bool level) { return inner_->set_dtr(level); }
std::expected<void, std::error_code> FlakyPort::set_rts(bool level) { return inner_->set_rts(level); }
void FlakyPort::close() { inner_->close(); }

boost::asio::awaitable<void> serve(std::shared_ptr<PipeEnd> far, testing::SerialSim& radio) {
  std::array<std::uint8_t, 1024> buffer{};
  for (;;) {
    auto n = co_await far->read(buffer);
    if (!n || *n == 0) co_return;
    auto answer = radio.feed(std::span<const std::uint8_t>(buffer.data(), *n));
    if (answer.empty()) continue;
    const auto written = co_await far->write(answer);
    if (!written) co_return;
  }
}

boost::asio::awaitable<void> serve_in_order(std::shared_ptr<PipeEnd> far, testing::SerialSim& radio, base::Clock& clock,
                                            Lateness lateness) {
  std::array<std::uint8_t, 1024> buffer{};
  for (;;) {
    auto n = co_await far->read(buffer);
    if (!n || *n == 0) co_return;
    const Bytes read(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    auto answer = radio.feed(read);
    // Asked after feed, so a request whose answer is lost has still changed the radio.
    const auto late = lateness(read);
    if (!late || answer.empty()) continue;
    // Nothing is read during the sleep, which keeps the answers in order.
    co_await clock.sleep_for(*late);
    const auto written = co_await far->write(answer);
    if (!written) co_return;
  }
}

}  // namespace corvat::cat::test
