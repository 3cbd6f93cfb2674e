#include "port_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace asio = boost::asio;

namespace corvat::cat {

PortReader::PortReader(std::shared_ptr<SerialPort> port, asio::any_io_executor executor, std::size_t chunk)
    : port_(std::move(port)), executor_(std::move(executor)), state_(std::make_shared<State>(chunk)) {}

// Keeps the port and the buffer alive until the read completes; closing the port ends a
// read that nobody will take any more.
asio::awaitable<void> PortReader::read_once(std::shared_ptr<SerialPort> port, std::shared_ptr<State> state) {
  ReadResult result = std::unexpected(std::make_error_code(std::errc::io_error));
  try {
    result = co_await port->read(state->buffer);
  } catch (const std::exception&) {
    // Cancelled with its executor: the error above stands.
  }
  base::WaiterBatch woken;
  {
    std::lock_guard lock(state->mutex);
    state->in_flight = false;
    state->result = std::move(result);
    state->waiters.take_into(woken);
  }
  base::wake_all(woken);
}

void PortReader::start() {
  // Started without the lock: the read may complete inline (bytes already waiting) and
  // store its result at once.
  asio::co_spawn(executor_, read_once(port_, state_), asio::detached);
}

std::optional<PortReader::ReadResult> PortReader::Branch::try_take() {
  auto& state = *reader_->state_;
  {
    std::lock_guard lock(state.mutex);
    if (state.result) return std::exchange(state.result, std::nullopt);
    if (state.in_flight) return std::nullopt;
    state.in_flight = true;
  }
  reader_->start();
  // A read that completed inline is taken at the next look (the waiter is woken then).
  return std::nullopt;
}

void PortReader::Branch::subscribe(const base::WaiterPtr& waiter) {
  auto& state = *reader_->state_;
  std::lock_guard lock(state.mutex);
  if (state.result)
    waiter->wake();
  else
    state.waiters.add(waiter);
}

void PortReader::Branch::unsubscribe(const base::Waiter* waiter) {
  auto& state = *reader_->state_;
  std::lock_guard lock(state.mutex);
  state.waiters.remove(waiter);
}

asio::awaitable<PortReader::ReadResult> PortReader::next() { return base::wait_branch(branch()); }

}  // namespace corvat::cat
