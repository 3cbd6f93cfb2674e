// The byte-stream port under the CAT transports, and the serial ports of this host.
//
//   auto port = open_serial(executor, "/dev/ttyUSB0", {.baud = 19200});   // 8N1, raw, exclusive
//   if (!port) return fail(port.error().description);
//   co_await (*port)->write(bytes);
//   auto n = co_await (*port)->read(buffer);   // 0: end of stream
//
// `SerialPort` is the four operations a transport needs of a port (read, write, set DTR,
// set RTS); a host's serial provider, this host's serial ports and the in-process pipe of
// the network link all offer them. A transport owns its port alone: one task calls it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "corvat/cat/transceiver.hpp"

namespace corvat::cat {

// A short run of bytes kept inline: one request queued for a transport's task, one chunk
// through the network link's in-process pipe. A CAT radio is polled about ten times a
// second; its requests and answers (a CI-V frame with a few data bytes, a Kenwood-style
// command) fit, so passing one on allocates nothing. Longer ones (a preamble that wakes a
// sleeping radio, a scope sweep) spill to the heap.
using InlineBytes = boost::container::small_vector<std::uint8_t, 48>;

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Up to `into.size()` bytes as soon as some are there; 0 at the end of the stream.
  virtual boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> into) = 0;
  // Every byte, handed to the device.
  virtual boost::asio::awaitable<std::expected<void, std::error_code>> write(std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<void, std::error_code> set_dtr(bool level) = 0;
  virtual std::expected<void, std::error_code> set_rts(bool level) = 0;
  // Ends a read in flight and lets the device go. A port handed in by a host keeps the
  // default (it is released when the last reference goes).
  virtual void close() {}
  // The descriptor a crash writes the radio's PTT off to while the port is open; -1 where
  // there is none (a link through the process's own tasks).
  virtual int crash_descriptor() noexcept { return -1; }

  std::expected<void, std::error_code> set_line(ControlLine line, bool level) {
    return line == ControlLine::Dtr ? set_dtr(level) : set_rts(level);
  }
};

// The serial library's open failure: its kind and its message ("No such file or directory
// (os error 2)", "Unable to acquire exclusive lock on serial port").
struct SerialError {
  enum class Kind : std::uint8_t { NoDevice, InvalidInput, Io };
  Kind kind = Kind::Io;
  std::string description;
};

// Changes one modem-control line of an open tty (TIOCMBIS / TIOCMBIC). Pseudo-terminals
// have no modem lines; tests put their own function in its place.
using LineControl = std::function<std::expected<void, std::error_code>(int fd, ControlLine line, bool level)>;
std::expected<void, std::error_code> set_modem_line(int fd, ControlLine line, bool level);

struct SerialOptions {
  std::uint32_t baud = 9600;
  LineControl lines{};  // empty: set_modem_line
};

// An open tty, configured and held for exclusive use (owning; closes on destruction). The
// exclusive mode belongs to the tty, not to this descriptor: it outlives the close and keeps
// every later unprivileged open out, so the descriptor that set it clears it before closing.
class SerialFd {
 public:
  SerialFd() = default;
  explicit SerialFd(int fd) : fd_(fd) {}
  SerialFd(SerialFd&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), exclusive_(std::exchange(other.exclusive_, false)) {}
  SerialFd& operator=(SerialFd&& other) noexcept;
  ~SerialFd();
  int get() const noexcept { return fd_; }
  // Puts the tty into exclusive mode, to be cleared again when this descriptor lets it go.
  std::expected<void, std::error_code> hold_exclusive();
  // Hands the descriptor over as it is, exclusive mode included: the new owner clears it
  // (leave_exclusive) before closing.
  int release() noexcept {
    exclusive_ = false;
    return std::exchange(fd_, -1);
  }

 private:
  void reset() noexcept;
  int fd_ = -1;
  bool exclusive_ = false;
};

// Whether this process has the device at `path` open (a session holding the radio's port),
// so that a refused open can say who holds the port.
bool held_by_this_process(const std::string& path);
// Whether an open failed because someone else holds the port (its lock or exclusive mode).
bool port_in_use(std::string_view error_text);

// Takes a tty out of exclusive mode (TIOCNXCL); for the owner of a released SerialFd.
void leave_exclusive(int fd) noexcept;
// How long a closing port waits for its written bytes to leave (TIOCOUTQ empty), at most.
inline constexpr std::chrono::milliseconds serial_drain_limit{200};
void drain_output(int fd) noexcept;

// Opens `path` at `baud`: 8 data bits, no parity, 1 stop bit, no flow control, raw, an
// exclusive advisory lock taken without waiting and then the tty in exclusive mode; DTR is
// cleared after the open (the kernel raises it when a tty is opened). A port locked by
// another holder is refused with "Unable to acquire exclusive lock on serial port".
std::expected<SerialFd, SerialError> open_tty(const std::string& path, std::uint32_t baud, const LineControl& lines);

// open_tty, wrapped for asynchronous reads and writes on `executor`.
std::expected<std::shared_ptr<SerialPort>, SerialError> open_serial(const boost::asio::any_io_executor& executor,
                                                                     const std::string& path,
                                                                     const SerialOptions& options);

}  // namespace corvat::cat
