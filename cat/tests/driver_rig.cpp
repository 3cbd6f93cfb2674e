/*
 * Runs operations held as data against a Transceiver and gives each result back as text. A `Call`
 * from an `op::` builder goes to perform, whose switch picks the member function; settle awaits
 * the result and turns it into text, and outcomes repeats that for a list. The pipe constructors
 * put a driver on the near end and spawn a simulated radio on the far end, both on one io context,
 * so neither moves until that context is run, as DriverPipe::run does. A new operation needs its
 * enumerator, a name, a builder and a case in perform.
 */
#include "driver_rig.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "corvat/cat/civ_transport.hpp"
#include "corvat/cat/radios/fx4cr.hpp"
#include "corvat/cat/radios/icom.hpp"
#include "corvat/cat/radios/qmx.hpp"
#include "corvat/cat/radios/xiegu.hpp"
#include "corvat/cat/radios/yaesu.hpp"
#include "corvat/testing/async.hpp"
#include "driver_outcome.hpp"

namespace corvat::cat::test {

namespace asio = boost::asio;
using Op = Call::Op;

const char* name(Op op) {
  switch (op) {
    case Op::ReadFrequency: return "read_frequency";
    case Op::SetFrequency: return "set_frequency";
    case Op::ReadMode: return "read_mode";
    case Op::SetMode: return "set_mode";
    case Op::ReadVfo: return "read_vfo";
    case Op::SetVfo: return "set_vfo";
    case Op::ReadSplit: return "read_split";
    case Op::SetSplit: return "set_split";
    case Op::SetVfoFrequency: return "set_vfo_frequency";
    case Op::ReadVfoFrequency: return "read_vfo_frequency";
    case Op::VfoSwap: return "vfo_swap";
    case Op::SetPower: return "set_power";
    case Op::ReadPtt: return "read_ptt";
    case Op::SetPtt: return "set_ptt";
    case Op::ReadMeter: return "read_meter";
    case Op::ReadSmeter: return "read_smeter";
    case Op::ReadLevel: return "read_level";
    case Op::SetLevel: return "set_level";
    case Op::ReadFunction: return "read_function";
    case Op::SetFunction: return "set_function";
    case Op::ReadFilterBw: return "read_filter_bw_hz";
    case Op::SendCwText: return "send_cw_text";
    case Op::SetCwKey: return "set_cw_key";
    case Op::SetIqMode: return "set_iq_mode";
    case Op::SetCwPitch: return "set_cw_pitch_hz";
    case Op::SetFilterBw: return "set_filter_bw_hz";
    case Op::ReadIqMode: return "read_iq_mode";
    case Op::SetScope: return "set_scope";
    case Op::SetScopeSpan: return "set_scope_span";
  }
  // Each enumerator returns above, so only a value from outside the enum gets here. With no
  // default case, a compiler that checks enum switches can report an operation added without a
  // name.
  return "?";
}

namespace op {
namespace {
// Fields a builder leaves alone keep the defaults in `Call`, such as Vfo::A; perform reads only
// the ones its operation takes.
Call make(Op o) {
  Call c;
  c.op = o;
  return c;
}
Call with_hz(Op o, std::uint64_t hz) {
  Call c = make(o);
  c.hz = hz;
  return c;
}
Call with_on(Op o, bool on) {
  Call c = make(o);
  c.on = on;
  return c;
}
}  // namespace

Call read_frequency() { return make(Op::ReadFrequency); }
Call set_frequency(std::uint64_t hz) { return with_hz(Op::SetFrequency, hz); }
Call read_mode() { return make(Op::ReadMode); }
Call set_mode(CatMode mode, bool data) {
  // The data flag travels in `on`, as it does in set_filter_bw_hz, and perform hands it on as the
  // second argument.
  Call c = with_on(Op::SetMode, data);
  c.mode = mode;
  return c;
}
Call read_vfo() { return make(Op::ReadVfo); }
Call set_vfo(Vfo vfo) {
  Call c = make(Op::SetVfo);
  c.vfo = vfo;
  return c;
}
Call read_split() { return make(Op::ReadSplit); }
Call set_split(bool on) { return with_on(Op::SetSplit, on); }
Call set_vfo_frequency(Vfo vfo, std::uint64_t hz) {
  Call c = with_hz(Op::SetVfoFrequency, hz);
  c.vfo = vfo;
  return c;
}
Call read_vfo_frequency(Vfo vfo) {
  Call c = make(Op::ReadVfoFrequency);
  c.vfo = vfo;
  return c;
}
Call vfo_swap() { return make(Op::VfoSwap); }
Call set_power(bool on) { return with_on(Op::SetPower, on); }
Call read_ptt() { return make(Op::ReadPtt); }
Call set_ptt(bool on) { return with_on(Op::SetPtt, on); }
Call read_meter(MeterKind kind) {
  Call c = make(Op::ReadMeter);
  c.meter = kind;
  return c;
}
Call read_smeter() { return make(Op::ReadSmeter); }
Call read_level(LevelKind kind) {
  Call c = make(Op::ReadLevel);
  c.level = kind;
  return c;
}
Call set_level(LevelKind kind, float level) {
  Call c = make(Op::SetLevel);
  c.level = kind;
  c.value = level;
  return c;
}
Call read_function(FunctionKind kind) {
  Call c = make(Op::ReadFunction);
  c.function = kind;
  return c;
}
Call set_function(FunctionKind kind, std::uint8_t value) {
  Call c = make(Op::SetFunction);
  c.function = kind;
  c.setting = value;
  return c;
}
Call read_filter_bw_hz() { return make(Op::ReadFilterBw); }
Call send_cw_text(std::string text) {
  Call c = make(Op::SendCwText);
  c.text = std::move(text);
  return c;
}
Call set_cw_key(ControlLine line, bool down) {
  Call c = with_on(Op::SetCwKey, down);
  c.line = line;
  return c;
}
Call set_iq_mode(bool on) { return with_on(Op::SetIqMode, on); }
Call set_cw_pitch_hz(std::uint32_t hz) { return with_hz(Op::SetCwPitch, hz); }
Call set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz) {
  Call c = with_hz(Op::SetFilterBw, hz);
  c.mode = mode;
  c.on = data;
  return c;
}
Call read_iq_mode() { return make(Op::ReadIqMode); }
Call set_scope(bool on) { return with_on(Op::SetScope, on); }
Call set_scope_span(std::uint32_t hz) { return with_hz(Op::SetScopeSpan, hz); }
}  // namespace op

namespace {

// One operation awaited, then told as the tests compare it.
template <class Task>
asio::awaitable<std::string> settle(Task task, int decimals) {
  auto got = co_await std::move(task);
  co_return outcome(std::move(got), decimals);
}

// The coroutine frame keeps both parameters as references, so the driver and the call must outlive
// the await. The call is const, so one `Call` can be performed several times, as silent_then_back
// does.
asio::awaitable<std::string> perform(Transceiver& t, const Call& c, int decimals) {
  // Used only for pitch, filter width and span, whose builders take 32 bits, so nothing is lost. A
  // `Call` filled by hand with hz = 4294967296 would reach the driver as 0.
  const auto hz32 = static_cast<std::uint32_t>(c.hz);
  switch (c.op) {
    case Op::ReadFrequency: co_return co_await settle(t.read_frequency(), decimals);
    case Op::SetFrequency: co_return co_await settle(t.set_frequency(c.hz), decimals);
    case Op::ReadMode: co_return co_await settle(t.read_mode(), decimals);
    case Op::SetMode: co_return co_await settle(t.set_mode(c.mode, c.on), decimals);
    case Op::ReadVfo: co_return co_await settle(t.read_vfo(), decimals);
    case Op::SetVfo: co_return co_await settle(t.set_vfo(c.vfo), decimals);
    case Op::ReadSplit: co_return co_await settle(t.read_split(), decimals);
    case Op::SetSplit: co_return co_await settle(t.set_split(c.on), decimals);
    case Op::SetVfoFrequency: co_return co_await settle(t.set_vfo_frequency(c.vfo, c.hz), decimals);
    case Op::ReadVfoFrequency: co_return co_await settle(t.read_vfo_frequency(c.vfo), decimals);
    case Op::VfoSwap: co_return co_await settle(t.vfo_swap(), decimals);
    case Op::SetPower: co_return co_await settle(t.set_power(c.on), decimals);
    case Op::ReadPtt: co_return co_await settle(t.read_ptt(), decimals);
    case Op::SetPtt: co_return co_await settle(t.set_ptt(c.on), decimals);
    case Op::ReadMeter: co_return co_await settle(t.read_meter(c.meter), decimals);
    case Op::ReadSmeter: co_return co_await settle(t.read_smeter(), decimals);
    case Op::ReadLevel: co_return co_await settle(t.read_level(c.level), decimals);
    case Op::SetLevel: co_return co_await settle(t.set_level(c.level, c.value), decimals);
    case Op::ReadFunction: co_return co_await settle(t.read_function(c.function), decimals);
    case Op::SetFunction: co_return co_await settle(t.set_function(c.function, c.setting), decimals);
    case Op::ReadFilterBw: co_return co_await settle(t.read_filter_bw_hz(), decimals);
    case Op::SendCwText: co_return co_await settle(t.send_cw_text(c.text), decimals);
    case Op::SetCwKey: co_return co_await settle(t.set_cw_key(c.line, c.on), decimals);
    case Op::SetIqMode: co_return co_await settle(t.set_iq_mode(c.on), decimals);
    case Op::SetCwPitch: co_return co_await settle(t.set_cw_pitch_hz(hz32), decimals);
    case Op::SetFilterBw: co_return co_await settle(t.set_filter_bw_hz(c.mode, c.on, hz32), decimals);
    case Op::ReadIqMode: co_return co_await settle(t.read_iq_mode(), decimals);
    case Op::SetScope: co_return co_await settle(t.set_scope(c.on), decimals);
    case Op::SetScopeSpan: co_return co_await settle(t.set_scope_span(hz32), decimals);
  }
  co_return "unknown call";
}

}  // namespace

// `calls` is taken by value so the coroutine frame owns the list while it is suspended; `rig` is a
// reference and must outlive the run. An error is just another text, so later calls still run.
asio::awaitable<Strings> outcomes(Transceiver& rig, std::vector<Call> calls, int decimals) {
  Strings out;
  for (const auto& call : calls) {
    auto got = co_await perform(rig, call, decimals);
    out.push_back(std::move(got));
  }
  co_return out;
}

std::string joined(const Strings& outcomes) {
  std::string out;
  // The space depends on the text so far being empty, not on the index, so empty outcomes at the
  // front leave no gap: "" and "ok" give "ok".
  for (const auto& o : outcomes) out += (out.empty() ? "" : " ") + o;
  return out;
}

std::vector<Call> calls_of(const std::vector<Step>& steps) {
  std::vector<Call> out;
  for (const auto& s : steps) out.push_back(s.call);
  return out;
}

void expect_outcomes(const std::vector<Step>& steps, const Strings& got) {
  // The fatal check leaves this function on a length mismatch, before got[i] could read past the
  // end; the calling test goes on.
  ASSERT_EQ(got.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(got[i], steps[i].expected) << "step " << i << ": " << name(steps[i].call.op);
}

std::string DriverPipe::run(const Calls& calls, int decimals) {
  return joined(testing::run_with<Strings>(clock, io, outcomes(*rig, calls.list, decimals)));
}

DriverPipe::Silence DriverPipe::silent_then_back(const Call& call, int decimals) {
  // The lambda captures nothing: the call and the places are parameters, so they are copied into
  // the coroutine frame and do not depend on the closure object. The pipe is passed by reference
  // and has to outlive the run.
  return testing::run_with<Silence>(clock, io, [](DriverPipe& p, Call c, int places) -> asio::awaitable<Silence> {
    Silence out;
    p.set_silent(true);
    for (int i = 0; i < 2; ++i) {
      // Read from the pipe's own clock, the manual one, so the difference is simulated time and
      // not the host's. It is taken afresh for each request, so the second entry does not include
      // the first.
      const auto start = p.clock.now();
      auto got = co_await perform(*p.rig, c, places);
      out.silent.push_back(std::move(got));
      out.waited.push_back(p.clock.now() - start);
    }
    // Silence has to be lifted before the third request, which shows whether the driver recovers
    // after two unanswered ones.
    p.set_silent(false);
    out.after = co_await perform(*p.rig, c, places);
    co_return out;
  }(*this, call, decimals));
}

namespace {

testing::CivRadioSim::Config civ_config(CivModel model) {
  switch (model) {
    case CivModel::G90: return {.address = 0x70, .echo = false, .transceive = false};
    case CivModel::X6100: return {.address = 0xA4, .echo = false, .transceive = false};
    case CivModel::Ic7300: break;
  }
  return {.address = 0x94, .echo = false, .transceive = false};
}

// The cases must match civ_config, since the driver and the simulated radio's address are chosen
// separately from the same model.
std::shared_ptr<Transceiver> make_civ_driver(CivModel model, const asio::any_io_executor& ex, CivTransport civ) {
  switch (model) {
    case CivModel::G90: return std::make_shared<G90>(ex, std::move(civ));
    case CivModel::X6100: return std::make_shared<X6100>(ex, std::move(civ));
    case CivModel::Ic7300: break;
  }
  return std::make_shared<IcomStock>(ex, std::move(civ), capabilities::ic7300, "IC-7300");
}

}  // namespace

CivPipe::CivPipe(CivModel model) : radio(civ_config(model)) {
  // Settings go in before the radio is served, so the driver's first request already finds them.
  switch (model) {
    case CivModel::G90: testing::keep_g90_settings(radio); break;
    case CivModel::X6100: testing::keep_x6100_settings(radio); break;
    case CivModel::Ic7300: testing::keep_icom_settings(radio); break;
  }
  const auto ex = io.get_executor();
  // The transport takes its address from the same civ_config the radio was built from, so both
  // ends agree on it, such as 0x70 for the G90.
  rig = make_civ_driver(model, ex, CivTransport::from_port(ex, near, civ_config(model).address, clock));
  // Nothing is served until `io` is run, so a test can still call script after construction.
  // Detached means the coroutine's end, or an exception from it, is not reported.
  asio::co_spawn(io, serve(far, radio), asio::detached);
}

void CivPipe::script(const Scripts& scripts) {
  // A negative second number becomes an empty optional: {0x04, -1} scripts command 0x04 without a
  // sub-command, while {0x04, 0} scripts sub-command 0x00.
  for (const auto& [key, answer] : scripts)
    radio.script(static_cast<std::uint8_t>(key.first),
                 key.second < 0 ? std::nullopt : std::optional<std::uint8_t>(key.second), answer);
}

std::shared_ptr<Transceiver> make_driver(DialectModel model, const asio::any_io_executor& ex,
                                         KenwoodTransport transport, base::Clock& clock) {
  switch (model) {
    case DialectModel::Qmx: return std::make_shared<Qmx>(ex, std::move(transport));
    case DialectModel::Fx4cr: return std::make_shared<Fx4cr>(std::move(transport), false);
    case DialectModel::Ft991a: return std::make_shared<Ft991a>(Ft991a::newcat(ex, std::move(transport), clock));
    case DialectModel::Ftdx10: return std::make_shared<Ftdx10>(Ftdx10::newcat(ex, std::move(transport), clock));
    case DialectModel::Ftdx3000: break;
  }
  return std::make_shared<Ftdx3000>(Ftdx3000::newcat(ex, std::move(transport), clock));
}

// Each model's dialect must pair with the driver make_driver gives for it. Ftdx3000 shares the
// last return in both, so an enumerator added without cases would silently become that model.
testing::SimDialect dialect(DialectModel model) {
  switch (model) {
    case DialectModel::Qmx: return testing::qmx_dialect();
    case DialectModel::Fx4cr: return testing::fx4cr_dialect();
    case DialectModel::Ft991a: return testing::newcat_dialect(testing::NewcatSimModel::Ft991a);
    case DialectModel::Ftdx10: return testing::newcat_dialect(testing::NewcatSimModel::Ftdx10);
    case DialectModel::Ftdx3000: break;
  }
  return testing::newcat_dialect(testing::NewcatSimModel::Ftdx3000);
}

DialectPipe::DialectPipe(DialectModel model) : radio(dialect(model)) {
  const auto ex = io.get_executor();
  rig = make_driver(model, ex, KenwoodTransport::from_port(ex, near, clock), clock);
  asio::co_spawn(io, serve(far, radio), asio::detached);
}

void DialectPipe::set_values(const Strings& values) {
  // Testing i + 1 keeps both reads in range: five strings give two pairs and the fifth is ignored,
  // and an empty list does nothing, where size() - 1 would wrap round.
  for (std::size_t i = 0; i + 1 < values.size(); i += 2) radio.set_value(values[i], values[i + 1]);
}

void DialectPipe::script(const Strings& scripts) {
  for (std::size_t i = 0; i + 1 < scripts.size(); i += 2) radio.script(scripts[i], scripts[i + 1]);
}

LineControl no_lines() {
  // The empty braces make an expected that holds success; the arguments are ignored, so no change
  // is recorded.
  return [](int, ControlLine, bool) -> std::expected<void, std::error_code> { return {}; };
}

}  // namespace corvat::cat::test
