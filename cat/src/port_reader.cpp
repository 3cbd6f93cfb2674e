#include "port_reader.hpp"

#include <boost/asio/co_spawn.hpp>

namespace asio = boost::asio;

namespace corvat::cat {

namespace {

asio::awaitable<PortReader::ReadResult> read_once(std::shared_ptr<SerialPort> port, std::span<std::uint8_t> into) {
  co_return co_await port->read(into);
}

}  // namespace

PortReader::PortReader(std::shared_ptr<SerialPort> port, asio::any_io_executor executor)
    : port_(std::move(port)), executor_(std::move(executor)), state_(std::make_shared<State>()) {}

void PortReader::start_locked() {
  state_->in_flight = true;
  // The read keeps the port and the buffer alive until it completes; closing the port
  // ends a read that nobody will take any more.
  asio::co_spawn(executor_, read_once(port_, state_->buffer),
                 [state = state_](std::exception_ptr error, ReadResult result) {
                   std::vector<base::detail::WaiterPtr> woken;
                   {
                     std::lock_guard lock(state->mutex);
                     state->in_flight = false;
                     state->result = error ? ReadResult(std::unexpected(std::make_error_code(std::errc::io_error)))
                                           : std::move(result);
                     woken = state->waiters.take();
                   }
                   base::detail::wake_all(woken);
                 });
}

std::optional<PortReader::ReadResult> PortReader::Branch::try_take() {
  auto& state = *reader_->state_;
  std::lock_guard lock(state.mutex);
  if (state.result) return std::exchange(state.result, std::nullopt);
  if (!state.in_flight) reader_->start_locked();
  return std::nullopt;
}

void PortReader::Branch::subscribe(const base::detail::WaiterPtr& waiter) {
  auto& state = *reader_->state_;
  std::lock_guard lock(state.mutex);
  if (state.result)
    waiter->wake();
  else
    state.waiters.add(waiter);
}

void PortReader::Branch::unsubscribe(const base::detail::Waiter* waiter) {
  auto& state = *reader_->state_;
  std::lock_guard lock(state.mutex);
  state.waiters.remove(waiter);
}

asio::awaitable<PortReader::ReadResult> PortReader::next() { return base::detail::wait_branch(branch()); }

}  // namespace corvat::cat
