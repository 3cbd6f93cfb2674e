// A port's reads as a select source, so that one task can wait for the next bytes from
// the radio together with its queues and its reply deadline.
//
//   PortReader reader(port, executor);
//   auto next = co_await base::select(requests, reader.branch(), deadline);
//   if (auto* read = std::get_if<PortReader::ReadResult>(&next); read && *read) use(reader.bytes(**read));
//
// One read (512 bytes at most unless told) is kept in flight on `executor` (the owning task's own);
// its result waits until it is taken, and the next read starts when the task looks again.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvat/base/waiter.hpp"
#include "corvat/cat/serial.hpp"

namespace corvat::cat {

class PortReader {
 public:
  using ReadResult = std::expected<std::size_t, std::error_code>;
  // Reads take at most `chunk` bytes.
  PortReader(std::shared_ptr<SerialPort> port, boost::asio::any_io_executor executor, std::size_t chunk = 512);

  class Branch {
   public:
    using result_type = ReadResult;
    explicit Branch(PortReader& reader) : reader_(&reader) {}
    std::optional<ReadResult> try_take();
    void subscribe(const base::WaiterPtr& waiter);
    void unsubscribe(const base::Waiter* waiter);

   private:
    PortReader* reader_;
  };

  Branch branch() { return Branch(*this); }
  // The bytes of a successful read just taken; valid until the reader is looked at again.
  std::span<const std::uint8_t> bytes(std::size_t n) const { return {state_->buffer.data(), n}; }

  // Waits for the next read on its own (no other source).
  boost::asio::awaitable<ReadResult> next();

 private:
  struct State {
    std::mutex mutex;
    explicit State(std::size_t chunk) : buffer(chunk) {}
    std::vector<std::uint8_t> buffer;
    std::optional<ReadResult> result;
    bool in_flight = false;
    base::WaitList waiters;
  };
  void start();
  static boost::asio::awaitable<void> read_once(std::shared_ptr<SerialPort> port, std::shared_ptr<State> state);

  std::shared_ptr<SerialPort> port_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace corvat::cat
