// A UDP receive that a select can wait on beside timers and channels without ever losing a
// datagram: the receive stays outstanding across selects that return something else, and a
// completed one waits in its slot until it is taken. Cancelling a receive to serve a timer
// would drop a datagram the kernel had already handed over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/ip/udp.hpp>

#include "corvat/base/waiter.hpp"

namespace corvat::protocol::detail {

class PendingReceive {
 public:
  static constexpr std::size_t buffer_size = 2048;

  struct Datagram {
    boost::system::error_code error;
    std::size_t length = 0;
  };

  explicit PendingReceive(boost::asio::ip::udp::socket& socket) : socket_(&socket), slot_(std::make_shared<Slot>()) {}

  // The bytes and sender of the datagram last taken; valid until the next select on this source.
  std::span<const std::uint8_t> bytes(std::size_t length) const { return {slot_->buffer.data(), length}; }
  const boost::asio::ip::udp::endpoint& sender() const { return slot_->from; }

  // The select branch: yields one completed receive (datagram or error).
  class Branch {
   public:
    using result_type = Datagram;
    explicit Branch(PendingReceive& owner) : owner_(&owner) {}
    std::optional<Datagram> try_take() { return owner_->try_take(); }
    void subscribe(const base::WaiterPtr& waiter) { owner_->subscribe(waiter); }
    void unsubscribe(const base::Waiter* waiter) { owner_->unsubscribe(waiter); }

   private:
    PendingReceive* owner_;
  };
  Branch select_branch() { return Branch(*this); }

 private:
  // Shared with the outstanding receive, which may complete after the owner is gone.
  struct Slot {
    std::mutex mutex;
    base::WaitList waiters;
    bool outstanding = false;
    std::optional<Datagram> ready;
    std::array<std::uint8_t, buffer_size> buffer{};
    boost::asio::ip::udp::endpoint from;
  };

  // Under the slot's lock. The buffer is written only while a receive is outstanding, which
  // is never while the caller reads a datagram it has taken.
  void arm_locked() {
    if (slot_->outstanding || slot_->ready) return;
    slot_->outstanding = true;
    socket_->async_receive_from(boost::asio::buffer(slot_->buffer), slot_->from,
                                [slot = slot_](const boost::system::error_code& error, std::size_t length) {
                                  base::WaiterBatch woken;
                                  {
                                    std::lock_guard lock(slot->mutex);
                                    slot->outstanding = false;
                                    slot->ready = Datagram{error, length};
                                    slot->waiters.take_into(woken);
                                  }
                                  base::wake_all(woken);
                                });
  }

  std::optional<Datagram> try_take() {
    std::lock_guard lock(slot_->mutex);
    if (auto taken = std::exchange(slot_->ready, std::nullopt)) return taken;
    arm_locked();
    return std::nullopt;
  }

  void subscribe(const base::WaiterPtr& waiter) {
    std::lock_guard lock(slot_->mutex);
    if (slot_->ready) return waiter->wake();
    arm_locked();
    slot_->waiters.add(waiter);
  }

  void unsubscribe(const base::Waiter* waiter) {
    std::lock_guard lock(slot_->mutex);
    slot_->waiters.remove(waiter);
  }

  boost::asio::ip::udp::socket* socket_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace corvat::protocol::detail
