#include "corvat/cat/serial.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "corvat/base/last_words.hpp"
#include "corvat/base/text.hpp"
#include "executor.hpp"

namespace asio = boost::asio;

namespace corvat::cat {

namespace {

constexpr std::string_view serial_exclusive_lock_text = "Unable to acquire exclusive lock on serial port";

std::error_code last_error() { return {errno, std::system_category()}; }

SerialError os_error(int err) {
  const auto kind = err == ENOENT || err == ENODEV || err == ENXIO ? SerialError::Kind::NoDevice : SerialError::Kind::Io;
  return {kind, base::os_error_text(err)};
}

speed_t speed_of(std::uint32_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return 0;
  }
}

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(const asio::any_io_executor& executor, SerialFd fd, LineControl lines)
      : stream_(executor, fd.release()), lines_(std::move(lines)) {}
  ~PosixSerialPort() override { close(); }

  asio::awaitable<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> into) override {
    if (!stream_.is_open()) co_return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    boost::system::error_code ec;
    const std::size_t n = co_await stream_.async_read_some(asio::buffer(into.data(), into.size()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(std::error_code(ec));
    co_return n;
  }

  asio::awaitable<std::expected<void, std::error_code>> write(std::span<const std::uint8_t> bytes) override {
    if (!stream_.is_open()) co_return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    // The process is dying and has written its last words (the PTT off): nothing goes after them.
    if (base::last_words_begun()) co_return std::expected<void, std::error_code>{};
    boost::system::error_code ec;
    co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(std::error_code(ec));
    co_return std::expected<void, std::error_code>{};
  }

  int crash_descriptor() noexcept override { return stream_.is_open() ? stream_.native_handle() : -1; }

  std::expected<void, std::error_code> set_dtr(bool level) override { return line(ControlLine::Dtr, level); }
  std::expected<void, std::error_code> set_rts(bool level) override { return line(ControlLine::Rts, level); }

  void close() override {
    if (!stream_.is_open()) return;
    drain_output(stream_.native_handle());
    leave_exclusive(stream_.native_handle());
    boost::system::error_code ignored;
    stream_.close(ignored);  // cancels a read in flight; the lock goes with the descriptor
  }

 private:
  std::expected<void, std::error_code> line(ControlLine which, bool level) {
    if (!stream_.is_open()) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    return lines_ ? lines_(stream_.native_handle(), which, level) : set_modem_line(stream_.native_handle(), which, level);
  }

  asio::posix::stream_descriptor stream_;
  LineControl lines_;
};

}  // namespace

SerialFd& SerialFd::operator=(SerialFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    exclusive_ = std::exchange(other.exclusive_, false);
  }
  return *this;
}

SerialFd::~SerialFd() { reset(); }

void SerialFd::reset() noexcept {
  if (fd_ < 0) return;
  if (exclusive_) leave_exclusive(fd_);
  ::close(std::exchange(fd_, -1));
  exclusive_ = false;
}

std::expected<void, std::error_code> SerialFd::hold_exclusive() {
  if (::ioctl(fd_, TIOCEXCL) != 0) return std::unexpected(last_error());
  exclusive_ = true;
  return {};
}

bool held_by_this_process(const std::string& path) {
  struct stat wanted {};
  if (::stat(path.c_str(), &wanted) != 0 || !S_ISCHR(wanted.st_mode)) return false;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    struct stat held {};
    if (::stat(entry.path().c_str(), &held) == 0 && S_ISCHR(held.st_mode) && held.st_rdev == wanted.st_rdev) return true;
  }
  return false;
}

bool port_in_use(std::string_view error_text) {
  return error_text.find(serial_exclusive_lock_text) != std::string_view::npos ||
         error_text.find("Device or resource busy") != std::string_view::npos;
}

void leave_exclusive(int fd) noexcept { (void)::ioctl(fd, TIOCNXCL); }

void drain_output(int fd) noexcept {
  // What a session wrote last (a PTT off on its way out) goes to the radio before the port is
  // let go. Bounded: a line held up by a wedged adapter must not hold the closing task.
  constexpr auto step = std::chrono::milliseconds(5);
  for (auto waited = std::chrono::milliseconds(0); waited < serial_drain_limit; waited += step) {
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
    std::this_thread::sleep_for(step);
  }
}

std::expected<void, std::error_code> set_modem_line(int fd, ControlLine line, bool level) {
  int bits = line == ControlLine::Dtr ? TIOCM_DTR : TIOCM_RTS;
  if (::ioctl(fd, level ? TIOCMBIS : TIOCMBIC, &bits) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<SerialFd, SerialError> open_tty(const std::string& path, std::uint32_t baud, const LineControl& lines) {
  const speed_t speed = speed_of(baud);
  if (speed == 0) return std::unexpected(SerialError{SerialError::Kind::InvalidInput, fmt::format("unsupported baud rate {}", baud)});
  SerialFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  // The advisory lock keeps out programs that honour it (and a second opener running with
  // privileges); the exclusive mode then refuses every further open of the tty. The lock comes
  // first: the mode belongs to the tty, not to a descriptor, so an opener refused after setting
  // it would leave the port closed to everyone but its holder.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return std::unexpected(SerialError{SerialError::Kind::Io, std::string(serial_exclusive_lock_text)});
    return std::unexpected(os_error(errno));
  }
  if (auto held = fd.hold_exclusive(); !held) return std::unexpected(os_error(held.error().value()));
  termios tio{};
  if (::tcgetattr(fd.get(), &tio) != 0) return std::unexpected(os_error(errno));
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) return std::unexpected(os_error(errno));
  // Stale input goes; output stays: bytes an earlier holder wrote that the radio has not read
  // yet (its PTT off as it let the port go) still reach the radio.
  ::tcflush(fd.get(), TCIFLUSH);
  // The open raised DTR; a radio that keys on it must not see it until asked.
  (void)(lines ? lines(fd.get(), ControlLine::Dtr, false) : set_modem_line(fd.get(), ControlLine::Dtr, false));
  return fd;
}

std::expected<std::shared_ptr<SerialPort>, SerialError> open_serial(const asio::any_io_executor& executor,
                                                                     const std::string& path,
                                                                     const SerialOptions& options) {
  auto fd = open_tty(path, options.baud, options.lines);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return std::make_shared<PosixSerialPort>(plain_executor(executor), std::move(*fd), options.lines);
}

}  // namespace corvat::cat
