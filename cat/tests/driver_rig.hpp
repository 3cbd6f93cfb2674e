// The driver tests' shared set-up, compiled once: a driver's operations as data (`Call`,
// built with the `op::` functions) run by one coroutine, and a driver over an in-process
// pipe with its simulated radio on the far end, on a manual clock.
//
//   test::CivPipe p(test::CivModel::G90);
//   p.script({{{0x04, -1}, frame}});
//   EXPECT_EQ(p.run(test::op::read_mode()), "1/0/false");
//   EXPECT_EQ(test::hex_frames(p.radio.received()), (Strings{"FE FE 70 E0 04 FD"}));
//
// A table of cases stays data this way: a coroutine lambda per case costs the sanitizer
// build seconds of code generation per test file.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/cat/kenwood_transport.hpp"
#include "corvat/cat/serial.hpp"
#include "corvat/cat/transceiver.hpp"
#include "corvat/testing/dialect_sim.hpp"
#include "corvat/testing/serial_sim.hpp"
#include "pipe_rig.hpp"

namespace corvat::cat::test {

using Strings = std::vector<std::string>;

// One operation of the `Transceiver` interface with its arguments.
struct Call {
  enum class Op : std::uint8_t {
    ReadFrequency, SetFrequency, ReadMode, SetMode, ReadVfo, SetVfo, ReadSplit, SetSplit,
    SetVfoFrequency, ReadVfoFrequency, VfoSwap, SetPower, ReadPtt, SetPtt, ReadMeter, ReadSmeter,
    ReadLevel, SetLevel, ReadFunction, SetFunction, ReadFilterBw, SendCwText, SetCwKey, SetIqMode,
    SetCwPitch, SetFilterBw, ReadIqMode, SetScope, SetScopeSpan,
  };
  Op op = Op::ReadFrequency;
  std::uint64_t hz = 0;  // frequency, filter width, span or pitch
  CatMode mode{};
  bool on = false;  // data flag, or the switch of a set_* taking a bool
  Vfo vfo = Vfo::A;
  LevelKind level = LevelKind::AfGain;
  MeterKind meter = MeterKind::Signal;
  FunctionKind function = FunctionKind::Preamp;
  ControlLine line = ControlLine::Dtr;
  float value = 0;  // a level
  std::uint8_t setting = 0;  // a function's value
  std::string text;
};

// The operation's name as the interface spells it ("set_filter_bw_hz").
const char* name(Call::Op op);

namespace op {
Call read_frequency();
Call set_frequency(std::uint64_t hz);
Call read_mode();
Call set_mode(CatMode mode, bool data);
Call read_vfo();
Call set_vfo(Vfo vfo);
Call read_split();
Call set_split(bool on);
Call set_vfo_frequency(Vfo vfo, std::uint64_t hz);
Call read_vfo_frequency(Vfo vfo);
Call vfo_swap();
Call set_power(bool on);
Call read_ptt();
Call set_ptt(bool on);
Call read_meter(MeterKind kind);
Call read_smeter();
Call read_level(LevelKind kind);
Call set_level(LevelKind kind, float level);
Call read_function(FunctionKind kind);
Call set_function(FunctionKind kind, std::uint8_t value);
Call read_filter_bw_hz();
Call send_cw_text(std::string text);
Call set_cw_key(ControlLine line, bool down);
Call set_iq_mode(bool on);
Call set_cw_pitch_hz(std::uint32_t hz);
Call set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz);
Call read_iq_mode();
Call set_scope(bool on);
Call set_scope_span(std::uint32_t hz);
}  // namespace op

// One call or several in order (a case's operation).
struct Calls {
  std::vector<Call> list;
  Calls(Call call) : list{std::move(call)} {}  // NOLINT: a single call reads as itself in a table
  Calls(std::initializer_list<Call> calls) : list(calls) {}
};

// Runs the calls in order on `rig`, each whatever the one before gave, and gives each
// one's outcome (see outcome(): "ok", the value with `decimals` places, or the error's text).
boost::asio::awaitable<Strings> outcomes(Transceiver& rig, std::vector<Call> calls, int decimals = 4);

// Outcomes joined by single spaces ("ok ok B").
std::string joined(const Strings& outcomes);

// A call and the outcome it should have: a round trip on a real line is a list of these.
struct Step {
  Call call;
  std::string expected;
};
std::vector<Call> calls_of(const std::vector<Step>& steps);
// Checks each outcome against its step, naming the step's operation on a mismatch.
void expect_outcomes(const std::vector<Step>& steps, const Strings& got);

// A driver over an in-process pipe (see PipeRig), on a manual clock.
struct DriverPipe : PipeRig {
  std::shared_ptr<Transceiver> rig;

  template <class Driver>
  Driver& driver() {
    return static_cast<Driver&>(*rig);
  }
  // Runs the calls to their end on the manual clock; their outcomes joined by spaces.
  std::string run(const Calls& calls, int decimals = 4);

  // A silent radio asked `call` twice, then speaking again and asked once more.
  struct Silence {
    Strings silent;  // the two outcomes while silent
    std::vector<base::Clock::duration> waited;  // how long each of them took
    std::string after;  // the outcome once the radio answers again
  };
  Silence silent_then_back(const Call& call, int decimals = 4);

 protected:
  DriverPipe() = default;
  ~DriverPipe() = default;
  virtual void set_silent(bool silent) = 0;
};

enum class CivModel : std::uint8_t { G90, X6100, Ic7300 };

// A CI-V driver and its simulated radio (the model's address and settings, no echo and no
// transceive announcements).
struct CivPipe final : DriverPipe {
  explicit CivPipe(CivModel model);
  testing::CivRadioSim radio;

  // (cmd, sub or -1) -> the frame the radio answers with.
  using Scripts = std::vector<std::pair<std::pair<int, int>, testing::SimBytes>>;
  void script(const Scripts& scripts);

 private:
  void set_silent(bool silent) override { radio.set_silent(silent); }
};

enum class DialectModel : std::uint8_t { Qmx, Fx4cr, Ft991a, Ftdx10, Ftdx3000 };

// The model's driver over `transport` (the FX-4CR with its stock firmware).
std::shared_ptr<Transceiver> make_driver(DialectModel model, const boost::asio::any_io_executor& executor,
                                         KenwoodTransport transport, base::Clock& clock);
// The model's simulated dialect.
testing::SimDialect dialect(DialectModel model);

// A Kenwood-style driver (the FX-4CR's stock firmware) and its simulated radio.
struct DialectPipe final : DriverPipe {
  explicit DialectPipe(DialectModel model);
  testing::DialectRadioSim radio;

  // register, value, register, value…
  void set_values(const Strings& values);
  // command, answer, command, answer…
  void script(const Strings& scripts);

 private:
  void set_silent(bool silent) override { radio.set_silent(silent); }
};

// A line control that accepts every change (pseudo-terminals have no modem lines).
LineControl no_lines();

}  // namespace corvat::cat::test
