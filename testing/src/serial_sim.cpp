/*
 * Plays a radio on a serial line, for the CI-V and the Kenwood-style protocols. A Pty supplies the
 * terminal pair, and the thread started by attach() reads commands from a descriptor and passes
 * them to feed(), which calls the protocol's respond_locked() and returns the bytes to send. Those
 * are written at once, after a delay, or from the time-ordered outbound_ queue. mutex_ guards the
 * radio state that callers and the thread share, and functions ending in _locked expect it to be
 * held. serving_ is held during a pass of the thread, so that freeze() can wait for it to end.
 */
#include "corvat/testing/serial_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <stdexcept>

namespace corvat::testing {

Pty::Pty() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
    throw std::runtime_error("cannot create a pseudo-terminal");
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
  slave_path_ = name;
  // Raw mode stops the terminal from echoing, translating line ends or waiting for whole lines,
  // any of which would alter binary frames.
  termios tio{};
  if (::tcgetattr(master_, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(master_, TCSANOW, &tio);
  }
}

Pty::~Pty() { close_master(); }

// Resetting master_ to -1 makes a second call do nothing, so the destructor may follow an explicit
// close.
void Pty::close_master() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

SerialSim::~SerialSim() { stop_serving(); }

void SerialSim::stop_serving() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

// The thread is joined before mutex_ is taken: feed() needs that mutex, so joining while holding
// it could deadlock. From here on inject() queues its bytes.
void SerialSim::detach() {
  stop_serving();
  std::lock_guard lock(mutex_);
  fd_ = -1;
}

void SerialSim::attach(int fd) {
  fd_ = fd;
  thread_ = std::jthread([this, fd](std::stop_token stop) { serve(stop, fd); });
}

SimBytes SerialSim::feed(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  // Bytes that inject() queued while nothing was attached go out ahead of the answer, and also
  // when the baud check below discards the command.
  SimBytes out = std::exchange(queued_, {});
  if (answer_at_ && host_baud_ != *answer_at_) return out;  // at another rate the radio hears only noise
  SimBytes answer = respond_locked(bytes);
  out.insert(out.end(), answer.begin(), answer.end());
  return out;
}

void SerialSim::inject(const SimBytes& bytes) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) {
    queued_.insert(queued_.end(), bytes.begin(), bytes.end());
    return;
  }
  // With a descriptor attached the bytes are written immediately, bypassing outbound_ and the
  // reply delay.
  [[maybe_unused]] auto n = ::write(fd_, bytes.data(), bytes.size());
}

void SerialSim::set_host_baud(std::uint32_t baud) {
  std::lock_guard lock(mutex_);
  host_baud_ = baud;
}

void SerialSim::set_reply_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

// The flag is set before waiting for serving_, so a pass that begins after the wait already sees
// it. Held replies that fall due are still sent while frozen, because serve() flushes outbound_
// before it looks at the flag.
void SerialSim::freeze(bool frozen) {
  frozen_ = frozen;
  // A read already under way is answered before this returns; none follows while frozen.
  std::lock_guard wait(serving_);
}

void SerialSim::serve(std::stop_token stop, int fd) {
  std::uint8_t buffer[1024];
  while (!stop.stop_requested()) {
    std::unique_lock serving(serving_);
    // outbound_ is sorted by due time, so the loop can stop at the first reply that is not due
    // yet.
    while (!outbound_.empty() && outbound_.front().first <= std::chrono::steady_clock::now()) {
      [[maybe_unused]] auto written = ::write(fd, outbound_.front().second.data(), outbound_.front().second.size());
      outbound_.pop_front();
    }
    if (frozen_) {
      serving.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    // The 10 ms limit bounds how long an idle line delays a stop request, a freeze or a held
    // reply.
    const int ready = ::poll(&p, 1, 10);
    if (ready <= 0) continue;
    // With the other end closed poll() returns at once, so without the pause the loop would spin.
    if (!(p.revents & POLLIN)) {
      // No slave open at the moment: wait for the next one.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    SimBytes answer = feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
    std::chrono::milliseconds delay, held;
    {
      std::lock_guard lock(mutex_);
      delay = delay_;
      // The hold is taken and reset together, so it applies to this read alone, even if the answer
      // turns out empty.
      held = std::exchange(held_, std::chrono::milliseconds{0});
    }
    if (answer.empty()) continue;
    // While a reply is waiting, new answers go through the queue too, as sleeping here would make
    // the waiting one late. An answer held 200 ms is overtaken by an undelayed one that comes 50
    // ms after it; upper_bound keeps equal due times in order of arrival.
    if (held.count() > 0 || !outbound_.empty()) {
      const auto due = std::chrono::steady_clock::now() + delay + held;
      const auto at = std::ranges::upper_bound(outbound_, due, {}, [](const auto& o) { return o.first; });
      outbound_.emplace(at, due, std::move(answer));
      continue;
    }
    // serving_ stays locked during this sleep, so a freeze() made meanwhile returns only after the
    // answer is written.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    [[maybe_unused]] auto written = ::write(fd, answer.data(), answer.size());
  }
}

// ---- CI-V: FE FE to from cmd data… FD ---------------------------------------------------

namespace {

// The six extra bytes are two 0xFE, the two addresses, the command and the closing 0xFD.
SimBytes civ_frame(std::uint8_t to, std::uint8_t from, std::uint8_t cmd, const SimBytes& data) {
  SimBytes out(data.size() + 6);
  out[0] = out[1] = 0xFE;
  out[2] = to;
  out[3] = from;
  out[4] = cmd;
  std::copy(data.begin(), data.end(), out.begin() + 5);
  out.back() = 0xFD;
  return out;
}

// Packs ten decimal digits two to a byte, lowest pair first: 14074000 Hz becomes 00 40 07 14 00.
// Digits above the tenth are lost.
SimBytes freq_bcd(std::uint64_t hz) {
  SimBytes out;
  for (int i = 0; i < 5; ++i) {
    const auto low = static_cast<std::uint8_t>(hz % 10);
    hz /= 10;
    const auto high = static_cast<std::uint8_t>(hz % 10);
    hz /= 10;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

// The inverse of freq_bcd(). Each byte weighs 100 times the one before, so 0x40 in the second
// place adds 4000. It needs five readable bytes at p.
std::uint64_t freq_of(const std::uint8_t* p) {
  std::uint64_t hz = 0, scale = 1;
  for (int i = 0; i < 5; ++i, scale *= 100) hz += (p[i] & 0x0F) * scale + (p[i] >> 4) * scale * 10;
  return hz;
}

}  // namespace

// Without a sub-command the key is -1, which answer_locked() tries after an exact match. The
// answer is sent as given, so it must be a complete frame. Scripting the same key again replaces
// it.
void CivRadioSim::script(std::uint8_t cmd, std::optional<std::uint8_t> sub, SimBytes answer) {
  std::lock_guard lock(mutex_);
  scripts_[{cmd, sub ? *sub : -1}] = std::move(answer);
}

// Adds a setting that answer_locked() reads with one command and overwrites with the other.
// Entries are searched in order of registration, so for the same commands and sub-command the
// first one wins.
void CivRadioSim::keep(std::uint8_t read_cmd, std::uint8_t write_cmd, std::optional<std::uint8_t> sub,
                       SimBytes value) {
  std::lock_guard lock(mutex_);
  kept_.push_back({read_cmd, write_cmd, sub ? *sub : -1, std::move(value)});
}

SimBytes CivRadioSim::kept(std::uint8_t read_cmd, std::optional<std::uint8_t> sub) const {
  std::lock_guard lock(const_cast<std::mutex&>(mutex_));
  for (const auto& k : kept_)
    if (k.read == read_cmd && k.sub == (sub ? *sub : -1)) return k.value;
  return {};
}

// Changes the first matching entry, and does nothing if none was registered.
void CivRadioSim::set_kept(std::uint8_t read_cmd, std::optional<std::uint8_t> sub, SimBytes value) {
  std::lock_guard lock(mutex_);
  for (auto& k : kept_)
    if (k.read == read_cmd && k.sub == (sub ? *sub : -1)) {
      k.value = std::move(value);
      return;
    }
}

void CivRadioSim::set_silent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

// Each call costs one answer. Without a sub-command it applies to the next frame with that
// command, whatever its data.
void CivRadioSim::lose_next(std::uint8_t cmd, std::optional<std::uint8_t> sub) {
  std::lock_guard lock(mutex_);
  lose_.emplace_back(cmd, sub ? *sub : -1);
}

void CivRadioSim::answer_next_late(std::uint8_t cmd, std::optional<std::uint8_t> sub, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  late_.emplace_back(cmd, sub ? *sub : -1, delay);
}

std::size_t CivRadioSim::lost() const {
  std::lock_guard lock(const_cast<std::mutex&>(mutex_));
  return lost_;
}

void CivRadioSim::clear_received() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

std::vector<SimBytes> CivRadioSim::received() const {
  std::lock_guard lock(const_cast<std::mutex&>(mutex_));
  return received_;
}

std::uint64_t CivRadioSim::frequency() const {
  std::lock_guard lock(const_cast<std::mutex&>(mutex_));
  return config_.frequency;
}

// Collects bytes in pending_ until a frame is complete, so a command may arrive split over several
// calls or several may arrive in one. The echo, if configured, repeats the raw input ahead of all
// answers.
SimBytes CivRadioSim::respond_locked(std::span<const std::uint8_t> bytes) {
  SimBytes out;
  if (config_.echo) out.assign(bytes.begin(), bytes.end());
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  for (;;) {
    std::size_t start = 0;
    while (start + 1 < pending_.size() && !(pending_[start] == 0xFE && pending_[start + 1] == 0xFE)) ++start;
    if (start + 1 >= pending_.size()) {
      // No preamble yet: only a last 0xFE may still begin one.
      const bool keep = !pending_.empty() && pending_.back() == 0xFE;
      pending_.erase(pending_.begin(), pending_.end() - (keep ? 1 : 0));
      break;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start));
    // A wake-up run of 0xFE: the frame starts with its last two.
    while (pending_.size() > 2 && pending_[2] == 0xFE) pending_.erase(pending_.begin());
    std::size_t end = 2;
    while (end < pending_.size() && pending_[end] != 0xFD) ++end;
    // No closing 0xFD yet: the partial frame stays in pending_ for the next call.
    if (end >= pending_.size()) break;
    SimBytes frame(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(end + 1));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(end + 1));
    // Six bytes is the shortest frame with a command; anything less is dropped without being
    // recorded.
    if (frame.size() < 6) continue;
    received_.push_back(frame);
    // The command is carried out before its answer can be lost or silenced, so a set whose answer
    // never arrives has still changed the radio.
    SimBytes answer = answer_locked(frame);
    const int sub = frame.size() > 6 ? frame[5] : -1;
    const auto lose = std::ranges::find_if(
        lose_, [&](const auto& l) { return l.first == frame[4] && (l.second < 0 || l.second == sub); });
    if (lose != lose_.end()) {
      lose_.erase(lose);
      ++lost_;
      continue;
    }
    const auto late = std::ranges::find_if(late_, [&](const auto& l) {
      return std::get<0>(l) == frame[4] && (std::get<1>(l) < 0 || std::get<1>(l) == sub);
    });
    if (late != late_.end()) {
      hold_answer_locked(std::get<2>(*late));
      late_.erase(late);
    }
    if (!silent_) out.insert(out.end(), answer.begin(), answer.end());
  }
  return out;
}

// Answers only frames from address 0xE0 that are sent to this radio, or to 0x00 with command 0x19.
// Exact scripts come first, then scripts for any sub-command, then kept settings, and last the
// built-in commands, so a script can override everything else.
SimBytes CivRadioSim::answer_locked(const SimBytes& frame) {
  const std::uint8_t to = frame[2], from = frame[3], cmd = frame[4];
  const SimBytes data(frame.begin() + 5, frame.end() - 1);
  const std::uint8_t me = config_.address;
  if (from != 0xE0) return {};
  if (to != me && !(to == 0x00 && cmd == 0x19)) return {};
  const int sub = data.empty() ? -1 : data[0];
  if (auto it = scripts_.find({cmd, sub}); it != scripts_.end()) return it->second;
  if (auto it = scripts_.find({cmd, -1}); it != scripts_.end()) return it->second;
  const auto reply = [&](std::uint8_t c, const SimBytes& d) { return civ_frame(0xE0, me, c, d); };
  for (auto& k : kept_) {
    // head is the number of sub-command bytes. Where reading and writing share a command, length
    // tells them apart: with 0x14 and sub 0x01, data {01} reads the value, while {01 02 55} stores
    // {02 55} and is answered with 0xFB.
    const std::size_t head = k.sub < 0 ? 0 : 1;
    if (k.sub >= 0 && sub != k.sub) continue;
    if (cmd == k.read && data.size() == head) {
      SimBytes out(data.begin(), data.end());
      out.insert(out.end(), k.value.begin(), k.value.end());
      return reply(k.read, out);
    }
    if (cmd == k.write && data.size() > head) {
      k.value.assign(data.begin() + static_cast<std::ptrdiff_t>(head), data.end());
      return reply(0xFB, {});
    }
  }
  switch (cmd) {
    case 0x19:
      return reply(0x19, {0x00, me});
    case 0x03:
      return reply(0x03, freq_bcd(config_.frequency));
    case 0x05:
      if (data.size() != 5) return reply(0xFA, {});
      config_.frequency = freq_of(data.data());
      {
        SimBytes out = reply(0xFB, {});
        // The acknowledgement comes first, then the new frequency is announced to address 0x00.
        if (config_.transceive) {
          SimBytes announce = civ_frame(0x00, me, 0x00, freq_bcd(config_.frequency));
          out.insert(out.end(), announce.begin(), announce.end());
        }
        return out;
      }
    case 0x15:
      if (sub == 0x02) {
        const std::uint16_t v = config_.smeter;
        // Packs two decimal digits into a byte, so a reading of 120 is sent as 01 20.
        const auto bcd = [](int x) { return static_cast<std::uint8_t>((x / 10) << 4 | x % 10); };
        return reply(0x15, {0x02, bcd(v / 100), bcd(v % 100)});
      }
      return reply(0xFA, {});
    case 0x18:
      return reply(0xFB, {});
    default:
      return reply(0xFA, {});
  }
}

void keep_icom_settings(CivRadioSim& radio) {
  radio.keep(0x04, 0x06, std::nullopt, {0x01});
  radio.keep(0x1A, 0x1A, 0x06, {0x00, 0x00});
  radio.keep(0x1A, 0x1A, 0x03, {0x28});
  radio.keep(0x07, 0x07, std::nullopt, {});
  radio.keep(0x0F, 0x0F, std::nullopt, {0x00});
  radio.keep(0x1C, 0x1C, 0x00, {0x00});
  for (std::uint8_t sub : {0x01, 0x02, 0x03, 0x0A, 0x15}) radio.keep(0x14, 0x14, sub, {0x01, 0x28});
  // Registering 0xFF as the write command leaves these readings read-only: a 0x15 frame that
  // carries a value matches no entry and ends in 0xFA.
  for (std::uint8_t sub : {0x11, 0x12, 0x13}) radio.keep(0x15, 0xFF, sub, {0x00, 0x50});
  for (std::uint8_t sub : {0x02, 0x22, 0x40, 0x44, 0x46}) radio.keep(0x16, 0x16, sub, {0x00});
  // Five bytes in the layout of freq_bcd(), here 7100000 Hz.
  for (std::uint8_t sel : {0x00, 0x01}) radio.keep(0x25, 0x25, sel, {0x00, 0x00, 0x10, 0x07, 0x00});
  // The reverse case: data sent with 0x17 is stored, and a test gets it back with kept(0xFF,
  // std::nullopt).
  radio.keep(0xFF, 0x17, std::nullopt, {});
  for (std::uint8_t sub : {0x10, 0x11, 0x15}) radio.keep(0x27, 0x27, sub, {0x00});
}

void keep_x6100_settings(CivRadioSim& radio) {
  radio.keep(0x1A, 0x1A, 0x06, {0x01, 0x00});
  radio.keep(0x1A, 0x1A, 0x03, {28});
  radio.keep(0x07, 0x07, std::nullopt, {0x00});
  keep_icom_settings(radio);  // the earlier registrations take precedence
}

void keep_g90_settings(CivRadioSim& radio) {
  // Comes before the shared set so that a 0x04 read finds this two-byte value instead of the
  // one-byte one.
  radio.keep(0x04, 0x06, std::nullopt, {0x01, 0x01});
  keep_icom_settings(radio);
}

// ---- Kenwood-style: two letters, a value, ";" ---------------------------------------------

void KenwoodRadioSim::script(std::string command, std::string answer) {
  // The command is matched without its ";", but the answer is sent as given and has to include its
  // own.
  std::lock_guard lock(mutex_);
  scripts_[std::move(command)] = std::move(answer);
}

// The entry stays in force, so each later occurrence of the command is answered late.
void KenwoodRadioSim::answer_late(std::string command) {
  std::lock_guard lock(mutex_);
  late_.push_back(std::move(command));
}

std::vector<std::string> KenwoodRadioSim::received() const {
  std::lock_guard lock(const_cast<std::mutex&>(mutex_));
  return received_;
}

// Splits the input at ";" and keeps an unfinished command for the next call. A late answer is held
// until another command produces one, then goes out just before it: with FA late, "FA;ID;" yields
// nothing for FA at first, then the FA answer followed by the ID answer.
SimBytes KenwoodRadioSim::respond_locked(std::span<const std::uint8_t> bytes) {
  std::string out;
  pending_.append(bytes.begin(), bytes.end());
  for (auto at = pending_.find(';'); at != std::string::npos; at = pending_.find(';')) {
    std::string command = pending_.substr(0, at);
    pending_.erase(0, at + 1);
    if (command.empty()) continue;
    received_.push_back(command);
    const bool late = std::ranges::find(late_, command) != late_.end();
    const auto answered_at = out.size();
    if (auto it = scripts_.find(command); it != scripts_.end()) {
      out += it->second;
    } else if (command == "ID") {
      out += "ID" + config_.id + ";";
    } else if (command == "VN") {
      out += config_.version ? "VN" + *config_.version + ";" : "?;";
    } else if (command == "FA") {
      char text[32];
      // Pads with zeros to the configured width: with 11 digits, 14074000 is sent as
      // FA00014074000;.
      std::snprintf(text, sizeof text, "FA%0*llu;", config_.frequency_digits,
                    static_cast<unsigned long long>(config_.frequency));
      out += text;
    } else if (command.starts_with("FA") && command.size() > 2) {
      // A set: no answer; a value that is not a number is ignored, as a radio would.
      try {
        // A number too large for 64 bits throws as well, and leaves the frequency as it was.
        config_.frequency = std::stoull(command.substr(2));
      } catch (const std::exception&) {
      }
    } else {
      out += "?;";
    }
    if (late) {
      // Moves this command's answer from out to held_. Appending keeps several late answers in
      // order.
      held_ += out.substr(answered_at);
      out.resize(answered_at);
    } else if (out.size() > answered_at && !held_.empty()) {
      // Only a command that has an answer releases the held text; a frequency set, which has none,
      // leaves it waiting.
      out.insert(answered_at, std::exchange(held_, {}));
    }
  }
  return SimBytes(out.begin(), out.end());
}

}  // namespace corvat::testing
