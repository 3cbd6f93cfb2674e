// A paddle wired to the modem-status inputs of a serial port (CTS, DSR, DCD, RI). No data
// is ever read or written; the lines are polled every millisecond.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "corvat/base/text.hpp"
#include "corvat/keyer/paddle.hpp"

namespace corvat::keyer {

namespace {

// The enumerator's value is the index into the names table, so the table has to keep the enum's
// order.
std::string_view pin_name(PaddleLine pin) {
  return radio_messages::EnumTraits<PaddleLine>::names[static_cast<std::size_t>(pin)];
}

int pin_mask(PaddleLine pin) {
  switch (pin) {
    case PaddleLine::CTS: return TIOCM_CTS;
    case PaddleLine::DSR: return TIOCM_DSR;
    case PaddleLine::DCD: return TIOCM_CAR;
    case PaddleLine::RI: return TIOCM_RNG;
  }
  // A value outside the enum gets an empty mask, which read_pin then reports as released.
  return 0;
}

}  // namespace

std::expected<std::unique_ptr<SerialPaddle>, std::string> open_serial(const std::string& path, PaddleLine dit_pin,
                                                                      PaddleLine dash_pin) {
  // O_NOCTTY keeps the port from becoming the process's controlling terminal; O_NONBLOCK keeps
  // open from waiting for a carrier on DCD.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::os_error_text(errno));
  termios tio{};
  if (::tcgetattr(fd, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    // CLOCAL makes the driver ignore carrier loss; without it, DCD dropping when a paddle contact
    // opens could hang up the port.
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(base::os_error_text(err));
    }
  } else {
    int err = errno;
    ::close(fd);
    return std::unexpected(base::os_error_text(err));
  }
  // From here the object owns the descriptor, and its destructor closes it.
  return std::unique_ptr<SerialPaddle>(new SerialPaddle(path, fd, dit_pin, dash_pin));
}

SerialPaddle::SerialPaddle(std::string path, int fd, PaddleLine dit, PaddleLine dash)
    : path_(std::move(path)), fd_(fd), dit_pin_(dit), dash_pin_(dash),
      state_{std::chrono::steady_clock::now(), false, false} {}

SerialPaddle::~SerialPaddle() { ::close(fd_); }

// An unplugged adapter fails the query: it reads as a released paddle.
bool SerialPaddle::read_pin(PaddleLine pin) const {
  int lines = 0;
  if (::ioctl(fd_, TIOCMGET, &lines) != 0) return false;
  return (lines & pin_mask(pin)) != 0;
}

// Compares the pins with the state the previous call left, so a change between calls is still
// reported if it lasts. With no timeout it returns only on a change.
PaddleState SerialPaddle::wait_change(Timeout timeout) {
  std::optional<Instant> deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  bool dit = state_.dit;
  bool dash = state_.dash;
  Instant t;
  for (;;) {
    bool new_dit = read_pin(dit_pin_);
    bool new_dash = read_pin(dash_pin_);
    t = std::chrono::steady_clock::now();
    // Tested before the deadline, so even a zero timeout polls once and can report a change.
    if (new_dit != state_.dit || new_dash != state_.dash) {
      dit = new_dit;
      dash = new_dash;
      break;
    }
    if (deadline && t >= *deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // After a timeout dit and dash keep their old values and only the time is new.
  state_ = PaddleState{t, dit, dash};
  return state_;
}

std::string SerialPaddle::description() const {
  return fmt::format("Serial paddle on {} (dit={}, dash={})", path_, pin_name(dit_pin_), pin_name(dash_pin_));
}

}  // namespace corvat::keyer
