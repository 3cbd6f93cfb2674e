#include "corvat/base/last_words.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <utility>

namespace corvat::base {
namespace {

// Each radio link holds a slot while it runs: a stream and a passthrough client for each of up
// to 32 sessions, and the CAT ports.
constexpr int slot_count = 96;
constexpr int silent = -1;

struct Words {
  int fd = -1;
  ::sockaddr_storage to{};
  ::socklen_t to_size = 0;  // zero: written to `fd`
  std::array<std::size_t, LastWords::max_messages> sizes{};
  std::size_t count = 0;
  std::array<std::uint8_t, LastWords::capacity> bytes{};
};

// The owner writes the buffer the handler is not reading and then publishes it; the handler
// reads the published one. A change under way therefore never tears what is said; only two
// changes within one handler's sends could, and a link changes its words at a key edge or a
// packet, far slower than a few system calls.
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<int> published{silent};
  std::array<Words, 2> words{};
};

// Static storage: the handler touches nothing that is built or freed at run time.
std::array<Slot, slot_count> slots;
std::atomic<bool> spoken{false};
// How long the handler lets sends already under way on other threads leave first.
constexpr long last_send_settle_ns = 10'000'000;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void say(const Words& w) noexcept {
  const std::uint8_t* at = w.bytes.data();
  for (std::size_t i = 0; i < w.count; ++i) {
    // Never waits: a full socket buffer or a port that takes nothing more loses the words, not
    // the process's end.
    if (w.to_size > 0)
      (void)::sendto(w.fd, at, w.sizes[i], MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const ::sockaddr*>(&w.to),
                     w.to_size);
    else
      (void)::write(w.fd, at, w.sizes[i]);
    at += w.sizes[i];
  }
}

// Async-signal-safe throughout: atomics, sendto, write, sigaction, raise.
void on_fatal_signal(int signal) {
  const int saved_errno = errno;
  // Once, whichever thread gets there first: a second fatal signal on another thread finds the
  // default action already in place (SA_RESETHAND) and ends the process.
  if (!spoken.exchange(true)) {
    // A send on another thread that checked `last_words_begun` just before it was set may still
    // be on its way: the words go after it, not ahead of a last keyed packet.
    const ::timespec settle{0, last_send_settle_ns};
    (void)::nanosleep(&settle, nullptr);
    for (const Slot& slot : slots) {
      const int which = slot.published.load(std::memory_order_acquire);
      if (which != silent) say(slot.words[static_cast<std::size_t>(which)]);
    }
  }
  errno = saved_errno;
  // The signal is blocked while its handler runs: raised now, it is delivered on the return,
  // by its default action (a fault that is not raised, a SIGSEGV, strikes again on the return
  // to the faulting instruction).
  (void)::raise(signal);
}

}  // namespace

LastWords LastWords::take() noexcept {
  for (int i = 0; i < slot_count; ++i) {
    bool expected = false;
    if (slots[static_cast<std::size_t>(i)].taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
      return LastWords(i);
  }
  return LastWords();
}

LastWords::~LastWords() {
  if (slot_ < 0) return;
  silence();
  slots[static_cast<std::size_t>(slot_)].taken.store(false, std::memory_order_release);
}

LastWords::LastWords(LastWords&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}

LastWords& LastWords::operator=(LastWords&& other) noexcept {
  if (this != &other) {
    LastWords gone(std::move(*this));
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

void LastWords::say_to(int fd, const ::sockaddr* to, ::socklen_t to_size,
                       std::initializer_list<std::span<const std::uint8_t>> messages) noexcept {
  if (to_size == 0 || to_size > sizeof(::sockaddr_storage)) return silence();
  publish(fd, to, to_size, messages);
}

void LastWords::write_to(int fd, std::initializer_list<std::span<const std::uint8_t>> messages) noexcept {
  publish(fd, nullptr, 0, messages);
}

void LastWords::silence() noexcept {
  if (slot_ >= 0) slots[static_cast<std::size_t>(slot_)].published.store(silent, std::memory_order_release);
}

void LastWords::publish(int fd, const ::sockaddr* to, ::socklen_t to_size,
                        std::initializer_list<std::span<const std::uint8_t>> messages) noexcept {
  if (slot_ < 0) return;
  Slot& slot = slots[static_cast<std::size_t>(slot_)];
  const int now = slot.published.load(std::memory_order_relaxed);
  const int next = now == 0 ? 1 : 0;
  Words& w = slot.words[static_cast<std::size_t>(next)];
  w.fd = fd;
  w.to_size = to_size;
  if (to_size > 0) std::memcpy(&w.to, to, to_size);
  w.count = 0;
  std::size_t used = 0;
  for (const auto& message : messages) {
    if (message.empty()) continue;
    if (w.count == max_messages || message.size() > capacity - used) break;
    std::memcpy(w.bytes.data() + used, message.data(), message.size());
    w.sizes[w.count++] = message.size();
    used += message.size();
  }
  slot.published.store(w.count > 0 ? next : silent, std::memory_order_release);
}

bool last_words_begun() noexcept { return spoken.load(std::memory_order_acquire); }

void install_last_words() noexcept {
  struct ::sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  // Back to the default action on entry: the handler's own fault, or another thread's, ends
  // the process instead of looping.
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (const int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) (void)::sigaction(signal, &action, nullptr);
}

}  // namespace corvat::base
