#include "corvat/base/last_words.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <utility>

#include "corvat/base/log.hpp"

namespace corvat::base {
namespace {

constexpr std::string_view last_words_log_target = "corvat_base::last_words";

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
// Set once a fatal signal's handler has begun; `speaker` is the thread saying the words and
// `said` is set once they are out.
std::atomic<bool> spoken{false};
std::atomic<pid_t> speaker{0};
std::atomic<bool> said{false};
// The operator is told once the table is full, again only after a slot has been let go.
std::atomic<bool> full_told{false};
// How long the handler lets sends already under way on other threads leave first.
constexpr long last_send_settle_ns = 10'000'000;
// How long a later fatal signal waits for the first thread's words: they take the settle and a
// few sends that never wait; past this the first thread is taken to be stuck.
constexpr int later_signal_waits_ms = 1'000;
// An alternate signal stack's size: the handler needs little, a sanitizer's reports more.
constexpr std::size_t signal_stack_size = 64 * 1024;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<pid_t>::is_always_lock_free);

// Never waits: a full socket buffer or a port that takes nothing more loses the words, not the
// process's end. A descriptor to write to is a connected socket (a passthrough client's to its
// radio) or a serial port; a port is made non-blocking first, as the process is ending anyway.
void send_one(const Words& w, const std::uint8_t* at, std::size_t size) noexcept {
  if (w.to_size > 0) {
    (void)::sendto(w.fd, at, size, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const ::sockaddr*>(&w.to),
                   w.to_size);
    return;
  }
  if (::send(w.fd, at, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || errno != ENOTSOCK) return;
  const int flags = ::fcntl(w.fd, F_GETFL);
  if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(w.fd, F_SETFL, flags | O_NONBLOCK) != 0)) return;
  (void)::write(w.fd, at, size);
}

void say(const Words& w) noexcept {
  const std::uint8_t* at = w.bytes.data();
  for (std::size_t i = 0; i < w.count; ++i) {
    send_one(w, at, w.sizes[i]);
    at += w.sizes[i];
  }
}

void say_every_slot() noexcept {
  // A send on another thread that checked `last_words_begun` just before it was set may still
  // be on its way: the words go after it, not ahead of a last keyed packet.
  const ::timespec settle{0, last_send_settle_ns};
  (void)::nanosleep(&settle, nullptr);
  for (const Slot& slot : slots) {
    const int which = slot.published.load(std::memory_order_acquire);
    if (which != silent) say(slot.words[static_cast<std::size_t>(which)]);
  }
}

void wait_for_the_words() noexcept {
  const ::timespec a_while{0, 1'000'000};
  for (int waited = 0; waited < later_signal_waits_ms && !said.load(std::memory_order_acquire); ++waited)
    (void)::nanosleep(&a_while, nullptr);
}

// Async-signal-safe throughout: atomics, sendto, send, write, fcntl, nanosleep, sigaction, raise.
// The first fatal signal says every slot's words; one on another thread meanwhile (a freed
// session touched on two threads, an abort for a heap found corrupt) waits until they are out,
// then ends the process as the first does. The same thread's own second fault, inside the
// handler, ends it at once: the signal is blocked there, so the kernel takes the default action,
// and another signal's handler on that thread must not wait for itself.
void on_fatal_signal(int signal) {
  const int saved_errno = errno;
  spoken.store(true, std::memory_order_release);
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t first = 0;
  if (speaker.compare_exchange_strong(first, self, std::memory_order_acq_rel)) {
    say_every_slot();
    said.store(true, std::memory_order_release);
  } else if (first != self) {
    wait_for_the_words();
  }
  struct ::sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  (void)::sigaction(signal, &default_action, nullptr);
  errno = saved_errno;
  // The signal is blocked while its handler runs: raised now, it is delivered on the return,
  // by its default action (a fault that is not raised, a SIGSEGV, strikes again on the return
  // to the faulting instruction).
  (void)::raise(signal);
}

// The calling thread's own alternate stack, let go when the thread ends.
struct SignalStack {
  void* mapped = nullptr;
  std::size_t size = 0;
  ~SignalStack() {
    if (mapped == nullptr) return;
    ::stack_t off{};
    off.ss_flags = SS_DISABLE;
    (void)::sigaltstack(&off, nullptr);
    (void)::munmap(mapped, size);
  }
};
thread_local SignalStack own_signal_stack;

}  // namespace

LastWords LastWords::take() noexcept {
  for (int i = 0; i < slot_count; ++i) {
    bool expected = false;
    if (slots[static_cast<std::size_t>(i)].taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
      return LastWords(i);
  }
  if (!full_told.exchange(true))
    CORVAT_WARN(last_words_log_target,
                "no slot left for a radio link's last words (all {} held): a crash says nothing to the radios of the "
                "links opened from now on until one closes",
                slot_count);
  return LastWords();
}

LastWords::~LastWords() {
  if (slot_ < 0) return;
  silence();
  slots[static_cast<std::size_t>(slot_)].taken.store(false, std::memory_order_release);
  full_told.store(false, std::memory_order_relaxed);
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

void install_signal_stack() noexcept {
  ::stack_t current{};
  // A thread that has one already (a sanitizer gives every thread its own) keeps it.
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto least = static_cast<std::size_t>(std::max(0L, ::sysconf(_SC_SIGSTKSZ)));
  // A guard page below: a handler that overflows the alternate stack faults, never writes past it.
  const std::size_t size = std::max(signal_stack_size, least) + page;
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapped == MAP_FAILED) return;
  (void)::mprotect(mapped, page, PROT_NONE);
  ::stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapped) + page;
  stack.ss_size = size - page;
  if (::sigaltstack(&stack, nullptr) != 0) {
    (void)::munmap(mapped, size);
    return;
  }
  own_signal_stack.mapped = mapped;
  own_signal_stack.size = size;
}

void install_last_words() noexcept {
  install_signal_stack();
  struct ::sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESETHAND: a fatal signal on another thread while the words are being said must wait
  // for them, not end the process by the default action at once. On an overflowed stack the
  // handler runs on the thread's alternate stack (install_signal_stack).
  action.sa_flags = SA_ONSTACK;
  for (const int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) (void)::sigaction(signal, &action, nullptr);
}

}  // namespace corvat::base
