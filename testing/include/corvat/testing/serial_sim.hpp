// Simulated CAT radios on a byte stream: a CI-V radio and a Kenwood-style (ASCII, ";"
// terminated) radio, each written from its wire format alone.
//
//   Pty pty;                                     // master kept here, slave at pty.slave_path()
//   CivRadioSim radio({.address = 0x94, .echo = true});
//   radio.attach(pty.master());                  // answers on its own thread from now on
//   ... open pty.slave_path() as the radio's serial port ...
//   radio.inject({0xFE, 0xFE, 0x00, 0x94, 0x00, …, 0xFD});   // unsolicited bytes
//
// Without `attach`, `feed` turns received bytes into the bytes the radio sends back, for a
// test that carries them itself. Every member function is safe from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace corvat::testing {

using SimBytes = std::vector<std::uint8_t>;

// A pseudo-terminal pair: the master end for a simulator, the slave path for the code
// under test. Pseudo-terminals have no modem lines (DTR/RTS changes fail on them).
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int master() const noexcept { return master_; }
  // Closes the master end now: the slave's reads then fail, as on an unplugged USB cable.
  // Detach the simulator serving it first.
  void close_master();
  const std::string& slave_path() const noexcept { return slave_path_; }

 private:
  int master_ = -1;
  std::string slave_path_;
};

// The wire-level core and the thread that serves it on a file descriptor.
class SerialSim {
 public:
  virtual ~SerialSim();
  // Serves `fd` on a thread of its own until destruction or `detach` (the fd stays the caller's).
  void attach(int fd);
  void detach();
  // Received bytes in, the answer out.
  SimBytes feed(std::span<const std::uint8_t> bytes);
  // Sends bytes now (attached), or queues them for the next `feed` answer.
  void inject(const SimBytes& bytes);
  // The rate the host has set; with `answer_at` set the radio hears only that rate.
  void set_host_baud(std::uint32_t baud);
  // Holds every answer back this long (attached only).
  void set_reply_delay(std::chrono::milliseconds delay);
  // While frozen the radio reads nothing: what the host writes waits in the line's buffer, and
  // is read, acted on and answered, in order, once it thaws (a radio busy for a while).
  void freeze(bool frozen);

 protected:
  SerialSim(std::optional<std::uint32_t> answer_at) : answer_at_(answer_at) {}
  virtual SimBytes respond_locked(std::span<const std::uint8_t> bytes) = 0;
  // The answer being made goes out `delay` later than the reply delay alone would send it,
  // while the radio goes on reading and answering (a line that holds one answer back, not a
  // busy radio): the answers behind it may overtake it.
  void hold_answer_locked(std::chrono::milliseconds delay) { held_ = std::max(held_, delay); }
  // Ends the serving thread; a derived simulator calls it first in its destructor, so
  // that the thread never reaches members already destroyed.
  void stop_serving();
  std::mutex mutex_;

 private:
  void serve(std::stop_token stop, int fd);

  std::optional<std::uint32_t> answer_at_;
  std::uint32_t host_baud_ = 0;
  std::chrono::milliseconds delay_{0};
  std::chrono::milliseconds held_{0};  // for the answer being made
  // Answers held back, each with when it goes out, soonest first.
  std::deque<std::pair<std::chrono::steady_clock::time_point, SimBytes>> outbound_;
  std::atomic<bool> frozen_{false};
  std::mutex serving_;  // held by the serving thread while it reads and answers
  SimBytes queued_;
  int fd_ = -1;
  std::jthread thread_;
};

class CivRadioSim final : public SerialSim {
 public:
  struct Config {
    std::uint8_t address = 0x94;
    bool echo = false;  // every byte the controller sends comes back, as on a shared bus
    std::uint64_t frequency = 14'074'000;
    bool transceive = true;  // a frequency change is announced to address 0x00
    std::uint16_t smeter = 120;
    std::optional<std::uint32_t> answer_at{};
  };
  explicit CivRadioSim(Config config) : SerialSim(config.answer_at), config_(config) {}
  ~CivRadioSim() override { stop_serving(); }

  // Replaces the answer to (cmd, sub) — sub absent: to cmd whatever follows — with these
  // bytes (empty: silence).
  void script(std::uint8_t cmd, std::optional<std::uint8_t> sub, SimBytes answer);
  // A setting the radio keeps: the query (read_cmd [sub]) answers read_cmd [sub] value;
  // a write (write_cmd [sub] value…) stores the value and answers FB.
  void keep(std::uint8_t read_cmd, std::uint8_t write_cmd, std::optional<std::uint8_t> sub, SimBytes value);
  SimBytes kept(std::uint8_t read_cmd, std::optional<std::uint8_t> sub) const;
  // A kept setting changed at the radio itself (its front panel): the next query answers
  // `value`. Nothing changes for a setting not kept.
  void set_kept(std::uint8_t read_cmd, std::optional<std::uint8_t> sub, SimBytes value);
  // While set, nothing is answered (frames are still taken).
  void set_silent(bool silent);
  // The answer to the next frame with this command (and sub-command, when given) is lost; the
  // frame is still acted on. `lost` counts the answers lost so.
  void lose_next(std::uint8_t cmd, std::optional<std::uint8_t> sub);
  std::size_t lost() const;
  // The answer to the next frame with this command (and sub-command, when given) goes out
  // `delay` late; the frame is acted on at once and the radio reads and answers on meanwhile.
  void answer_next_late(std::uint8_t cmd, std::optional<std::uint8_t> sub, std::chrono::milliseconds delay);
  // Complete frames received from the controller (FE FE … FD), in order.
  std::vector<SimBytes> received() const;
  void clear_received();
  std::uint64_t frequency() const;

 private:
  struct Kept {
    std::uint8_t read, write;
    int sub;  // -1: none
    SimBytes value;
  };

  SimBytes respond_locked(std::span<const std::uint8_t> bytes) override;
  SimBytes answer_locked(const SimBytes& frame);

  Config config_;
  SimBytes pending_;
  std::map<std::pair<int, int>, SimBytes> scripts_;
  std::vector<Kept> kept_;
  std::vector<std::pair<int, int>> lose_;  // (cmd, sub or -1) whose next answer is lost
  std::vector<std::tuple<int, int, std::chrono::milliseconds>> late_;  // (cmd, sub or -1): next answer held
  std::size_t lost_ = 0;
  bool silent_ = false;
  std::vector<SimBytes> received_;
};

// The settings of an Icom radio on stock firmware, kept by `radio`: mode (0x04/0x06) and
// data mode (0x1A 0x06), filter index (0x1A 0x03), VFO select and swap (0x07), split
// (0x0F), PTT (0x1C 0x00), levels (0x14), meters (0x15), functions (0x16), the other VFO
// (0x25), CW text (0x17), scope (0x27).
void keep_icom_settings(CivRadioSim& radio);
// The X6100's dialect: mode and data together (0x1A 0x06 mode data), a readable active
// VFO (0x07), a binary filter index (0x1A 0x03); the rest as an Icom radio.
void keep_x6100_settings(CivRadioSim& radio);
// The G90's dialect: the filter slot travels with the mode (0x04 / 0x06 mode slot).
void keep_g90_settings(CivRadioSim& radio);

class KenwoodRadioSim final : public SerialSim {
 public:
  struct Config {
    std::string id = "0761";
    std::optional<std::string> version{};  // the "VN" answer's text; absent: "?;"
    std::uint64_t frequency = 14'074'000;
    std::optional<std::uint32_t> answer_at{};
    int frequency_digits = 11;  // the width of the "FA" answer's field (9 on an FT-991A)
  };
  explicit KenwoodRadioSim(Config config) : SerialSim(config.answer_at), config_(std::move(config)) {}
  ~KenwoodRadioSim() override { stop_serving(); }

  // Replaces the answer to a command (its text without ";") with this text (empty: silence).
  void script(std::string command, std::string answer);
  // The answer to `command` (its text without ";") goes out late, just in front of the answer
  // to the command after it, as from a radio slow to refuse a set written without waiting.
  void answer_late(std::string command);
  // Commands received, without their ";".
  std::vector<std::string> received() const;

 private:
  SimBytes respond_locked(std::span<const std::uint8_t> bytes) override;

  Config config_;
  std::string pending_;
  std::map<std::string, std::string> scripts_;
  std::vector<std::string> late_;
  std::string held_;  // a late answer waiting for the next one
  std::vector<std::string> received_;
};

}  // namespace corvat::testing
