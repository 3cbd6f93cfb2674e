// What the process says to its radios when a fatal signal ends it (a crash, a failed check's
// abort): an openHPSDR radio keeps MOX from the last packet it got and a CAT radio keeps its PTT
// until its own time-out, so a process that dies between two packets leaves the transmitter on
// the air. Each link that may key a radio keeps its key-up here, prepared (a MOX-off packet and
// a Stop through its UDP socket, a PTT-off frame for its serial port); the fatal signal's handler
// sends them with sendto/send/write, never waiting, then ends the process by the signal's
// default action (a core where the system keeps one). A fatal signal on another thread meanwhile
// waits for the words before the process ends; a thread whose stack overflowed runs the handler
// on its alternate stack, which each thread that may crash installs as it starts.
//
//   base::install_last_words();                    // once, early in main
//   base::install_signal_stack();                  // first thing on every other thread
//   base::LastWords words = base::LastWords::take();  // held by a link while it runs
//   words.say_to(fd, radio_address, {mox_off, stop});  // kept current as the link changes
//   words.silence();                               // nothing to say (unkeyed and stopped)
//
// A fixed table of slots, no allocation and no lock in the handler: a slot is published with
// atomics, and its words are double-buffered so that a change under way never tears what the
// handler sends.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace corvat::base {

class LastWords {
 public:
  // The most a slot's words hold: a Protocol 1 data packet and a control packet.
  static constexpr std::size_t capacity = 1032 + 64;
  static constexpr std::size_t max_messages = 2;

  // A free slot, or none when every slot is held (its link then has nothing said for it at a
  // crash, and the log says so once: the table is sized well above the links a process runs).
  static LastWords take() noexcept;
  LastWords() noexcept = default;
  ~LastWords();
  LastWords(LastWords&& other) noexcept;
  LastWords& operator=(LastWords&& other) noexcept;
  LastWords(const LastWords&) = delete;
  LastWords& operator=(const LastWords&) = delete;

  explicit operator bool() const noexcept { return slot_ >= 0; }

  // The words from now on: each message one datagram through socket `fd` to `to`, in order.
  // Empty messages, and those beyond `max_messages` or `capacity`, are left out.
  void say_to(int fd, const ::sockaddr* to, ::socklen_t to_size,
              std::initializer_list<std::span<const std::uint8_t>> messages) noexcept;
  // Each message written to descriptor `fd`: a serial port, or a connected socket (a
  // passthrough client's to its radio), sent to without waiting.
  void write_to(int fd, std::initializer_list<std::span<const std::uint8_t>> messages) noexcept;
  // Nothing to say.
  void silence() noexcept;

 private:
  explicit LastWords(int slot) noexcept : slot_(slot) {}
  void publish(int fd, const ::sockaddr* to, ::socklen_t to_size,
               std::initializer_list<std::span<const std::uint8_t>> messages) noexcept;
  int slot_ = -1;
};

// Installs the handler of SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL that says every slot's
// words once, then ends the process by the signal's default action; and the calling thread's
// alternate signal stack.
void install_last_words() noexcept;

// Gives the calling thread an alternate signal stack, so that a stack overflow on it still runs
// the handler (a stack that is full has no room for the handler's frame). Once per thread, at
// its start; a thread that has one already keeps it. Let go when the thread ends.
void install_signal_stack() noexcept;

// True once a fatal signal's handler has begun: the process is dying, and a link sends nothing
// more to its radio (the last words must be the last thing the radio gets, and the other
// threads run on until the process is gone). Checked before every send that may key a radio.
bool last_words_begun() noexcept;

}  // namespace corvat::base
