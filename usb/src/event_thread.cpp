// The one event thread of the library: reaps completed URBs for every open device and cancels
// control transfers whose deadline passed.
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "corvat/base/last_words.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "corvat/base/thread_rank.hpp"
#include "transfer_impl.hpp"

namespace corvat::usb {
namespace {

// The index of a slot is the device id carried in epoll data. Slots hold weak pointers, so the
// table keeps no device alive. slots and used have equal length, and an index stands in freed
// exactly while its used flag is false.
struct DeviceTable {
  std::mutex mutex;
  std::vector<std::weak_ptr<UsbDevice>> slots;
  std::vector<bool> used;
  std::vector<std::size_t> freed;  // most recently freed last
};

DeviceTable& table() {
  static DeviceTable* t = new DeviceTable;  // outlives every device, even at exit
  return *t;
}

// Serialises starting the thread; other readers of epoll_fd just load the atomic.
std::mutex epoll_mutex;
// Stays at -1 until the thread exists, and is not closed or replaced afterwards.
std::atomic<int> epoll_fd{-1};

[[noreturn]] void usbfs_event_loop(int epfd);

// Reaps at most one URB per call; any others that are finished wait for the next wakeup.
void handle_device_event(UsbDevice& device) {
  CORVAT_DEBUG(device_target, "Handling events for device {}", device.device_id());
  Urb* urb = nullptr;
  const int err = device.platform().reap_urb_ndelay(device.fd(), &urb);
  if (err == 0) {
    auto* record = static_cast<TransferRecord*>(urb->usercontext);
    CORVAT_DEBUG(device_target, "URB {} for ep {} completed, status={} actual_length={}", fmt::ptr(urb), urb->endpoint,
                 urb->status, urb->actual_length);
    // The entry must leave the set before complete_transfer, after which the record and its URB
    // may be freed or reused. A leftover entry would make handle_timer_event discard an address
    // that is no longer this URB.
    if (record->deadline) {
      std::lock_guard lock(device.timeouts_lock());
      device.timeouts().erase({*record->deadline, reinterpret_cast<std::uintptr_t>(urb)});
      arm_timeout_timer(device, std::chrono::steady_clock::now());
    }
    complete_transfer(record);
  } else if (err == ENODEV) {
    CORVAT_DEBUG(device_target, "Device {} disconnected", device.device_id());
    // epoll reports hang-ups whatever the event mask, so a watch left on a gone device would wake
    // the loop over and over.
    unregister_event_source(device.fd());
  } else if (err != EAGAIN) {
    CORVAT_ERROR(device_target, "Unexpected error {} from REAPURBNDELAY", base::os_error_text(err));
  }
}

void handle_timer_event(UsbDevice& device) {
  CORVAT_DEBUG(device_target, "Handling timeouts for device {}", device.device_id());
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t expirations = 0;
  // Reading clears the expiry count, and with it the timer's readable state.
  [[maybe_unused]] auto n = ::read(device.timer_fd(), &expirations, sizeof expirations);
  std::lock_guard lock(device.timeouts_lock());
  auto& set = device.timeouts();
  // Cancelling only asks the kernel to stop the URB. It still comes back through
  // handle_device_event, so nothing is completed or freed here.
  while (!set.empty() && set.begin()->first <= now) {
    auto* urb = reinterpret_cast<Urb*>(set.begin()->second);
    set.erase(set.begin());
    const int err = device.platform().discard_urb(device.fd(), urb);
    if (err == 0) {
      CORVAT_DEBUG(device_target, "Cancelled URB {} after timeout", fmt::ptr(urb));
    } else {
      // Not fatal: a URB that has already finished cannot be discarded, and is reaped in the usual
      // way.
      CORVAT_DEBUG(device_target, "Failed to cancel timed out URB {}: {}", fmt::ptr(urb), base::os_error_text(err));
    }
  }
  arm_timeout_timer(device, now);
}

void usbfs_event_loop(int epfd) {
  base::install_signal_stack();
  base::thread_rank::raise_current(base::thread_rank::Rank::ordinary);
  epoll_event events[4];
  for (;;) {
    const int n = ::epoll_wait(epfd, events, 4, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      invariant_failed(fmt::format("epoll::wait failed: {}", base::os_error_text(errno)));
    }
    for (int i = 0; i < n; ++i) {
      // Undoes the packing in register_event_source: device 5 with tag 1 is 5 << 3 | 1 = 41, and
      // 41 & 7 = 1, 41 >> 3 = 5.
      const std::uint64_t data = events[i].data.u64;
      const auto tag = static_cast<std::uint8_t>(data & 7);
      const std::size_t id = static_cast<std::size_t>(data >> 3);
      if (tag != 1 && tag != 2) invariant_failed("Invalid event data");
      // The shared pointer keeps the device alive while its handler runs. A null one means the
      // device went away after the event was queued.
      std::shared_ptr<UsbDevice> device = device_table_get(id);
      if (!device) continue;
      if (tag == 1) {
        handle_device_event(*device);
      } else {
        handle_timer_event(*device);
      }
    }
  }
}

std::optional<UsbError> start_event_thread() {
  std::lock_guard lock(epoll_mutex);
  // Checked again under the lock, since two first opens may both have seen -1.
  if (epoll_fd.load() >= 0) return std::nullopt;
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return UsbError("failed to initialize epoll", UsbErrorKind::Other, errno).log_error();
  try {
    std::thread thread([fd] { usbfs_event_loop(fd); });
    // Named from here, so the name is there before the first open returns.
    ::pthread_setname_np(thread.native_handle(), "varnel-events");
    thread.detach();
  } catch (const std::system_error& e) {
    // The library cannot work without its event thread; the open that needed it fails.
    ::close(fd);
    return UsbError("failed to initialize epoll", UsbErrorKind::Other, e.code().value()).log_error();
  }
  // Stored last, so a failed start leaves -1 and the next registration tries again.
  epoll_fd.store(fd);
  return std::nullopt;
}

}  // namespace

// Starts the event thread on first use. The tag must fit in the low three bits, and the loop
// aborts on one other than 1 or 2.
std::optional<UsbError> register_event_source(int fd, EventTag tag, std::size_t device_id, std::uint32_t events) {
  if (epoll_fd.load() < 0) {
    if (auto error = start_event_thread()) return error;
  }
  epoll_event event{};
  event.events = events;
  event.data.u64 = (static_cast<std::uint64_t>(device_id) << 3) | static_cast<std::uint8_t>(tag);
  if (::epoll_ctl(epoll_fd.load(), EPOLL_CTL_ADD, fd, &event) != 0) {
    return UsbError("failed to add epoll watch", UsbErrorKind::Other, errno).log_error();
  }
  return std::nullopt;
}

// Failure is ignored, so removing a watch that handle_device_event already dropped on ENODEV does
// nothing.
void unregister_event_source(int fd) {
  const int epfd = epoll_fd.load();
  if (epfd >= 0) ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
}

std::size_t device_table_insert(std::weak_ptr<UsbDevice> device) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  // Reuses the id freed last before growing the table, so ids stay small.
  if (!t.freed.empty()) {
    const std::size_t id = t.freed.back();
    t.freed.pop_back();
    t.slots[id] = std::move(device);
    t.used[id] = true;
    return id;
  }
  t.slots.push_back(std::move(device));
  t.used.push_back(true);
  return t.slots.size() - 1;
}

void device_table_free(std::size_t id) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  if (id >= t.slots.size() || !t.used[id]) invariant_failed("freeing a device slot that is not in use");
  t.slots[id].reset();
  t.used[id] = false;
  t.freed.push_back(id);
}

// Gives null for an id out of range, a freed slot and a device already being destroyed alike.
std::shared_ptr<UsbDevice> device_table_get(std::size_t id) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  if (id >= t.slots.size() || !t.used[id]) return nullptr;
  return t.slots[id].lock();
}

}  // namespace corvat::usb
