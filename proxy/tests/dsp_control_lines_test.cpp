#include "dsp/dsp_control_lines.hpp"

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "dsp/rx_only_bands.hpp"
#include "corvat/testing/async.hpp"

namespace corvat::proxy::dsp::dsp_control_lines_test {
namespace {

namespace rm = radio_messages;
using rm::RadioCommand;

// ---- pure parsing ------------------------------------------------------------------------

std::optional<RadioCommand> command_of(std::string_view text) {
  auto parsed = parse_control_line(text);
  if (auto* c = std::get_if<line::Command>(&parsed)) return c->command;
  return std::nullopt;
}

std::string warning_of(std::string_view text) {
  auto parsed = parse_control_line(text);
  if (auto* w = std::get_if<line::Invalid>(&parsed)) return w->warning;
  return "";
}

TEST(DspControlLines, Frequencies) {
  EXPECT_EQ(command_of("rx:freq: +7074000 "), RadioCommand(rm::cmd::SetRxFrequency{0, 7'074'000}));
  // Values are trimmed of Unicode white space like every other text a client sends (the
  // lines once trimmed ASCII only and refused a pasted no-break space).
  EXPECT_EQ(command_of("rx:freq:\u00a07074000\u3000"), RadioCommand(rm::cmd::SetRxFrequency{0, 7'074'000}));
  EXPECT_EQ(command_of("rx:freq:18446744073709551615"),
            RadioCommand(rm::cmd::SetRxFrequency{0, 18'446'744'073'709'551'615u}));
  for (std::string_view bad : {"-5", "", "+", "18446744073709551616", "7 074", "+-5", "0x10", "7e6"})
    EXPECT_EQ(warning_of(std::string("rx:freq:") + std::string(bad)), "bad rx:freq value: " + std::string(bad));
}

TEST(DspControlLines, ModesAndFilters) {
  const std::pair<std::string_view, rm::Mode> modes[] = {{"USB", rm::Mode::USB},   {" cw ", rm::Mode::CWU},
                                                         {"nfm", rm::Mode::FM},    {"Fm", rm::Mode::FM},
                                                         {"DigU", rm::Mode::DIGU}, {"sam", rm::Mode::SAM}};
  for (auto [name, mode] : modes) {
    auto parsed = parse_control_line(std::string("rx:mode:") + std::string(name));
    ASSERT_TRUE(std::holds_alternative<line::RxMode>(parsed)) << name;
    EXPECT_EQ(std::get<line::RxMode>(parsed).mode, mode);
  }
  EXPECT_EQ(warning_of("rx:mode:"), "unknown rx:mode: ");
  EXPECT_EQ(warning_of("rx:mode:wfm"), "unknown rx:mode: wfm");
  // The pass band of a mode is the radio's own.
  for (auto [mode, low, high, cw] : {std::tuple{rm::Mode::LSB, -2850, -150, false},
                                     std::tuple{rm::Mode::CWL, -400, 400, true},
                                     std::tuple{rm::Mode::WFM, -110000, 110000, false}}) {
    const auto receive = apply(MediaState{}, RadioCommand(rm::cmd::SetRxMode{0, mode})).receive;
    EXPECT_EQ(receive.filter_low_hz, low);
    EXPECT_EQ(receive.filter_high_hz, high);
    EXPECT_EQ(receive.is_cw, cw);
  }

  auto filter = parse_control_line("rx:filter:3000:-100:junk");
  ASSERT_TRUE(std::holds_alternative<line::RxFilter>(filter));
  EXPECT_EQ(std::get<line::RxFilter>(filter).low, 3000);
  EXPECT_EQ(std::get<line::RxFilter>(filter).high, -100);
  EXPECT_EQ(warning_of("rx:filter: 100:200"), "bad rx:filter value:  100:200");
  EXPECT_EQ(warning_of("rx:filter:100"), "bad rx:filter value: 100");
  EXPECT_EQ(warning_of("rx:filter:100:2147483648"), "bad rx:filter value: 100:2147483648");
}

TEST(DspControlLines, AgcVolumePtt) {
  const std::pair<std::string_view, rm::AgcMode> agc[] = {{"off", rm::AgcMode::Fixed},  {"FIXED", rm::AgcMode::Fixed},
                                                          {"long", rm::AgcMode::Long},  {"Slow", rm::AgcMode::Slow},
                                                          {"med", rm::AgcMode::Medium}, {"medium", rm::AgcMode::Medium},
                                                          {"fast", rm::AgcMode::Fast}};
  for (auto [name, mode] : agc) EXPECT_EQ(parse_agc_mode(name), mode) << name;
  EXPECT_EQ(parse_agc_mode("auto"), std::nullopt);
  EXPECT_EQ(warning_of("rx:agc:auto"), "unknown rx:agc: auto");

  EXPECT_EQ(command_of("volume:1.5"), RadioCommand(rm::cmd::SetVolume{1.0}));
  EXPECT_EQ(command_of("volume: -2 "), RadioCommand(rm::cmd::SetVolume{0.0}));
  EXPECT_EQ(command_of("volume:0.25"), RadioCommand(rm::cmd::SetVolume{0.25}));
  for (std::string_view quiet : {"volume:loud", "volume:", "volume:nan", "volume:0.5x"})
    EXPECT_TRUE(std::holds_alternative<line::Ignored>(parse_control_line(quiet))) << quiet;

  EXPECT_TRUE(std::get<line::Ptt>(parse_control_line("ptt: on")).on);
  EXPECT_FALSE(std::get<line::Ptt>(parse_control_line("ptt:off")).on);
  EXPECT_EQ(warning_of("ptt: ON "), "unknown ptt value: ON");
  EXPECT_TRUE(std::holds_alternative<line::NotTaken>(parse_control_line("mode:dsp")));
  EXPECT_TRUE(std::holds_alternative<line::NotTaken>(parse_control_line("RX:FREQ:1")));
}

TEST(DspControlLines, CwLines) {
  EXPECT_EQ(parse_cw("  reset "), CwEvent::reset());
  EXPECT_EQ(parse_cw("down:120"), CwEvent::key(true, 120));
  EXPECT_EQ(parse_cw(" up : -40 :extra"), CwEvent::key(false, -40));
  EXPECT_EQ(parse_cw("down").error(), "malformed cw: down");
  EXPECT_EQ(parse_cw("sideways:x").error(), "bad cw delta: x");  // the delta is checked first
  EXPECT_EQ(parse_cw(" sideways :5").error(), "unknown cw state: sideways");
}

TEST(DspControlLines, ChunkAssembly) {
  CommandAssembly a;
  EXPECT_EQ(assemble_command_chunk(a, "7:0:3:{\"Set"), std::nullopt);
  EXPECT_EQ(assemble_command_chunk(a, "7:1:3:Ptt\":"), std::nullopt);
  EXPECT_EQ(assemble_command_chunk(a, "+7:2:+3:true}"), "{\"SetPtt\":true}");
  EXPECT_FALSE(a.active);

  struct Case {
    const char* name;
    std::vector<std::string_view> chunks;
    std::optional<std::string> last;
  };
  const Case cases[] = {
      {"one chunk", {"1:0:1:a:b:c"}, "a:b:c"},
      {"a gap abandons", {"7:0:3:a", "7:2:3:c"}, std::nullopt},
      {"after a gap nothing continues", {"7:0:3:a", "7:2:3:c", "7:1:3:b"}, std::nullopt},
      {"a new id at index 0 takes over", {"7:0:3:a", "8:0:2:x", "8:1:2:y"}, "xy"},
      {"another id abandons", {"7:0:2:a", "9:1:2:b"}, std::nullopt},
      {"another count abandons", {"7:0:2:a", "7:1:3:b"}, std::nullopt},
      {"count 0 is refused", {"7:0:0:a"}, std::nullopt},
      {"a missing chunk piece", {"7:0:1"}, std::nullopt},
      {"an id beyond 32 bits", {"4294967296:0:1:a"}, std::nullopt},
      {"empty chunks complete", {"3:0:2:", "3:1:2:"}, ""},
  };
  for (const auto& c : cases) {
    CommandAssembly assembly;
    std::optional<std::string> last;
    for (auto chunk : c.chunks) last = assemble_command_chunk(assembly, chunk);
    EXPECT_EQ(last, c.last) << c.name;
  }

  // Up to 32 MiB in all, not a byte more.
  CommandAssembly big;
  const std::string half(max_assembled_command / 2, 'x');
  EXPECT_EQ(assemble_command_chunk(big, "5:0:3:" + half), std::nullopt);
  EXPECT_EQ(assemble_command_chunk(big, "5:1:3:" + half), std::nullopt);
  EXPECT_EQ(assemble_command_chunk(big, "5:2:3:x"), std::nullopt);
  EXPECT_FALSE(big.active);
  EXPECT_TRUE(big.buf.empty());
  EXPECT_EQ(assemble_command_chunk(big, "5:0:2:" + half), std::nullopt);
  EXPECT_EQ(assemble_command_chunk(big, "5:1:2:" + half)->size(), max_assembled_command);
}

// ---- the session's intake ----------------------------------------------------------------

struct Intake {
  std::shared_ptr<MediaStateCell> media = std::make_shared<MediaStateCell>();
  TxFrequencyCells frequencies;
  std::pair<base::Sender<RadioCommand>, base::Receiver<RadioCommand>> commands = base::channel<RadioCommand>(256);
  std::pair<base::Sender<CwEvent>, base::Receiver<CwEvent>> cw = base::channel<CwEvent>(256);
  ControlIntake intake;

  // `reach`: the tuning commands the radio acts on.
  explicit Intake(config::BandList bands = {}, radio::TuningReach reach = radio::TuningReach::every)
      : frequencies(TxFrequencyCells::make(reach)),
        intake(commands.first, cw.first, media, std::make_shared<RxOnlyGate>(std::move(bands), frequencies)) {}

  adaptive_pcm::SessionPassband receive() const { return media->load()->receive; }
  // Receiver 0 reported on `hz`, as the event sender takes the radio's report.
  void report(std::uint64_t hz) {
    frequencies.rx0_freq_hz->store(hz);
    frequencies.asked->reported_rx(hz);
  }
  // The radio's VFOs reported, as the event sender takes the report.
  void report(const radio::VfoState& vfo) {
    frequencies.tx_freq_hz->store(vfo.tx_frequency());
    frequencies.asked->reported_vfos(vfo);
  }
  bool line(std::string text) { return testing::run_awaitable(intake.handle_line(text)); }
  std::vector<RadioCommand> sent() {
    std::vector<RadioCommand> out;
    while (auto c = commands.second.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  std::vector<CwEvent> keyed() {
    std::vector<CwEvent> out;
    while (auto c = cw.second.try_recv()) out.push_back(*c);
    return out;
  }
};

TEST(DspControlIntake, LinesBecomeCommandsAndCells) {
  Intake s;
  base::log::Capture capture;
  EXPECT_TRUE(s.line("rx:mode:cwl"));
  EXPECT_TRUE(s.receive().is_cw);
  EXPECT_EQ(s.receive().filter_low_hz, -400);
  EXPECT_TRUE(s.line("rx:filter:900:200"));  // no order check
  EXPECT_EQ(s.receive().filter_low_hz, 900);
  EXPECT_EQ(s.receive().filter_high_hz, 200);
  EXPECT_TRUE(s.line("rx:mode:lsb"));
  EXPECT_FALSE(s.receive().is_cw);
  EXPECT_TRUE(s.line("rx:freq:abc"));
  EXPECT_TRUE(s.line("ptt:on"));
  EXPECT_TRUE(s.line("ptt:off"));
  EXPECT_TRUE(s.line("cw:down:0"));
  EXPECT_TRUE(s.line("cw:reset"));
  EXPECT_FALSE(s.line("connect:192.168.1.20"));
  EXPECT_TRUE(capture.contains("bad rx:freq value: abc"));
  EXPECT_EQ(s.sent(), (std::vector<RadioCommand>{
                          rm::cmd::SetRxMode{0, rm::Mode::CWL}, rm::cmd::SetRxFilterCustom{0, 900, 200},
                          rm::cmd::SetRxMode{0, rm::Mode::LSB}, rm::cmd::SetPtt{true}, rm::cmd::SetPtt{false}}));
  EXPECT_EQ(s.keyed(), (std::vector<CwEvent>{CwEvent::key(true, 0), CwEvent::reset()}));
}

TEST(DspControlIntake, JsonCommands) {
  Intake s;
  base::log::Capture capture;
  EXPECT_TRUE(s.line("cmd:\"Stop\""));
  EXPECT_TRUE(s.line("cmd: {\"SetPtt\": false} \n"));
  const std::string bad = "{\"SetPtt\": true}x";
  EXPECT_TRUE(s.line("cmd:" + bad));
  EXPECT_TRUE(capture.contains(fmt::format(" — {} bytes", bad.size())));
  EXPECT_TRUE(capture.contains("bad cmd JSON: "));
  // Receiver 1's mode goes to the radio, but the session's receive audio is receiver 0's.
  EXPECT_TRUE(s.line(R"(cmd:{"SetRxMode": {"rx": 1, "mode": "CWU"}})"));
  EXPECT_FALSE(s.receive().is_cw);
  EXPECT_EQ(s.receive().filter_high_hz, 2850);
  EXPECT_TRUE(s.line(R"(cmd:{"SetCwPitch": 700})"));
  EXPECT_EQ(s.receive().cw_pitch_hz, 700u);
  EXPECT_TRUE(s.line(R"(cmdc:4:0:2:{"SetRxFilter": {"rx": 0, )"));
  EXPECT_TRUE(s.line(R"(cmdc:4:1:2:"low": -1000, "high": 1000}})"));
  EXPECT_EQ(s.receive().filter_low_hz, -1000);
  const auto sent = s.sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], RadioCommand(rm::cmd::Stop{}));
  EXPECT_EQ(sent[1], RadioCommand(rm::cmd::SetPtt{false}));
  EXPECT_EQ(sent[4], RadioCommand(rm::cmd::SetRxFilter{0, -1000, 1000}));
}

TEST(DspControlIntake, LoopBuffersAreLoggedWithoutTheirSamples) {
  Intake s;
  base::log::Capture capture;
  s.line(R"(cmd:{"LoadTxLoopBuffer": {"samples": "AAABAAIA", "sample_rate": 48000}})");
  EXPECT_TRUE(capture.contains("proxy: forwarding LoadTxLoopBuffer (3 samples @ 48000 Hz)"));
  s.line(R"(cmd:{"SetVolume": 0.5})");
  EXPECT_TRUE(capture.contains("proxy: forwarding RadioCommand SetVolume(0.5)"));
  EXPECT_EQ(s.sent().size(), 2u);
}

TEST(DspControlIntake, ReceiveOnlyBandsRefuseEveryWayToTransmit) {
  Intake s({{7'000'000, 7'300'000}});
  base::log::Capture capture;
  // No frequency reported yet: refused, and the log names 0 Hz.
  EXPECT_TRUE(s.line("ptt:on"));
  EXPECT_TRUE(capture.contains("proxy: PTT refused — 0 Hz is in a receive-only band"));
  EXPECT_TRUE(s.line("cmd:{\"SetPtt\": true}"));
  EXPECT_TRUE(capture.contains("proxy: SetPtt(true) refused — 0 Hz is in a receive-only band"));
  EXPECT_TRUE(s.line("cw:down:0"));
  EXPECT_TRUE(capture.contains("proxy: CW refused — 0 Hz is in a receive-only band"));
  EXPECT_TRUE(s.keyed().empty());

  struct Case {
    const char* json;
    bool refused;
  };
  const Case cases[] = {
      {R"({"SetPtt": false})", false},
      {R"({"SetCwKey": true})", true},
      {R"({"SetCwKey": false})", false},
      {R"({"SetTune": true})", true},
      {R"({"SendCwText": "CQ"})", true},
      {R"({"SendCwMacro": 1})", true},
      {R"({"TxLoopPlayStart": {"transmit": true, "repeat": false}})", true},
      {R"({"TxLoopPlayStart": {"transmit": false, "repeat": false}})", false},
      {R"({"SetVoxEnabled": true})", true},
      {R"({"SetVoxEnabled": false})", false},
      {R"({"KeyerPaddleEvent": "DitDown"})", true},
      {R"({"KeyerPaddleEvent": "DashUp"})", false},
      {R"({"SetRxFrequency": {"rx": 0, "freq": 7100000}})", false},
  };
  for (const std::uint64_t hz : {7'000'000u, 7'300'000u, 7'150'000u}) {
    s.report(hz);
    for (const auto& c : cases) {
      s.line(std::string("cmd:") + c.json);
      EXPECT_EQ(s.sent().empty(), c.refused) << c.json << " at " << hz;
    }
  }
  // One Hz outside either bound passes; PTT off always passes.
  for (const std::uint64_t hz : {6'999'999u, 7'300'001u}) {
    s.report(hz);
    s.line("ptt:on");
    EXPECT_EQ(s.sent().size(), 1u) << hz;
  }
  // Transmitting on a split VFO inside the band is refused as well.
  s.frequencies.tx_freq_hz->store(7'100'000);
  s.line("ptt:on");
  EXPECT_TRUE(s.sent().empty());
  EXPECT_TRUE(capture.contains("proxy: PTT refused — 7100000 Hz is in a receive-only band"));
  s.line("ptt:off");
  EXPECT_EQ(s.sent().size(), 1u);
}

// A key-down sent right behind a set into a band (a spot clicked then the space bar, a macro
// that tunes and keys) is refused before the radio has reported the set: a frequency asked and
// not yet reported counts as the reported one does. The radio's report then decides: another
// frequency than the one asked (it refused or rounded the set) answers the ask, which must not
// refuse every key-down after it; the frequency asked stands in the band as reported.
TEST(DspControlIntake, AKeyDownRightBehindASetIntoABandIsRefusedBeforeTheRadioReportsIt) {
  struct Case {
    const char* set;
    const char* key_down;
  };
  const Case cases[] = {
      {"rx:freq:7160000", "ptt:on"},
      {R"(cmd:{"SetRxFrequency": {"rx": 0, "freq": 7160000}})", R"(cmd:{"SetTune": true})"},
      {R"(cmd:{"SetVfoAFrequency": 7160000})", "cw:down:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    Intake s({{7'155'000, 7'200'000}});
    s.report(7'150'000);
    base::log::Capture capture;
    EXPECT_TRUE(s.line(c.set));
    EXPECT_TRUE(s.line(c.key_down));
    EXPECT_EQ(s.sent().size(), 1u) << "the set alone";
    EXPECT_TRUE(s.keyed().empty());
    EXPECT_TRUE(capture.contains("refused — 7160000 Hz is in a receive-only band"));
    s.report(7'150'000);
    EXPECT_TRUE(s.line(c.key_down));
    EXPECT_EQ(s.sent().size() + s.keyed().size(), 1u) << "the set answered otherwise: keyed where the radio is";
  }
  // Two sets back to back: the first one reported leaves the second asked.
  Intake s({{7'155'000, 7'200'000}});
  s.report(7'150'000);
  s.line("rx:freq:7152000");
  s.line("rx:freq:7160000");
  s.report(7'152'000);
  s.line("ptt:on");
  s.report(7'160'000);
  s.line("ptt:on");
  EXPECT_EQ(s.sent().size(), 2u) << "the two sets, no key-down";
  s.line("rx:freq:7150000");
  s.report(7'150'000);
  s.line("ptt:on");
  EXPECT_EQ(s.sent().back(), RadioCommand(rm::cmd::SetPtt{true}));
}

// What a command asks of the radio's tuning is judged as the radio will be tuned once it takes
// it (split, XIT, swap, reverse, the VFO selected, after the asks before it), and a report
// answers only the asks it shows are past. Each case: the radio's VFOs as reported, then what
// follows (a command sent, or a report), then a key-down: refused or sent. The band is 7.155 -
// 7.200 MHz; the radio receives on 7.150 MHz, with VFO B on 7.160 MHz.
TEST(DspControlIntake, AKeyDownIsJudgedWhereTheAskedTuningLeavesTheRadio) {
  using Step = std::variant<std::string, std::uint64_t, radio::VfoState>;  // a command sent, rx 0 report, VFOs report
  const auto vfos = [](std::uint64_t a, std::uint64_t b) {
    radio::VfoState vfo;
    vfo.vfo_a_hz = a;
    vfo.vfo_b_hz = b;
    return vfo;
  };
  const auto vfo_a = [](std::uint64_t hz) { return Step(fmt::format(R"({{"SetVfoAFrequency": {}}})", hz)); };
  const auto rx0 = [](std::uint64_t hz) {
    return Step(fmt::format(R"({{"SetRxFrequency": {{"rx": 0, "freq": {}}}}})", hz));
  };
  const radio::VfoState standing = vfos(7'150'000, 7'160'000);
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool refused;
  };
  const Case cases[] = {
      {"XIT moves the transmitter into the band", {R"({"SetXit": {"enabled": true, "offset_hz": 9000}})"}, true},
      {"XIT short of the band", {R"({"SetXit": {"enabled": true, "offset_hz": 4000}})"}, false},
      {"split transmits on VFO B", {R"({"ToggleSplit": true})"}, true},
      {"a swap puts VFO B on the receiver", {R"("VfoSwap")"}, true},
      {"VFO B selected", {R"({"SetActiveVfo": "B"})"}, true},
      {"equalized, then split: VFO B has taken A's frequency", {R"("VfoEqualize")", R"({"ToggleSplit": true})"},
       false},
      {"VFO B set without split: the radio receives and transmits on A", {R"({"SetVfoBFrequency": 7170000})"},
       false},
      // The radio reports a frequency no ask receives on: the oldest ask is past, not the newer.
      {"a report matching no ask leaves the newer asks", {rx0(7'152'000), rx0(7'165'000), std::uint64_t{7'152'010}},
       true},
      {"a report matching no ask answers the oldest", {rx0(7'165'000), std::uint64_t{7'150'000}}, false},
      // VFO A asked onto VFO B's frequency: a report of the VFOs as they stood answers nothing.
      {"the VFOs as they stood answer no ask", {vfo_a(7'160'000), standing}, true},
      {"the VFOs as asked answer the ask", {vfo_a(7'152'000), vfos(7'152'000, 7'160'000)}, false},
      // One set reported twice (receiver 0 and the VFOs, in either order): the next set stands.
      {"two reports of one set, receiver first",
       {vfo_a(7'152'000), vfo_a(7'166'000), std::uint64_t{7'152'000}, vfos(7'152'000, 7'160'000)}, true},
      {"two reports of one set, VFOs first",
       {vfo_a(7'152'000), vfo_a(7'166'000), vfos(7'152'000, 7'160'000), std::uint64_t{7'152'000}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Intake s({{7'155'000, 7'200'000}});
    s.report(standing.rx_frequency());
    s.report(standing);
    for (const auto& step : c.steps) {
      if (const auto* command = std::get_if<std::string>(&step)) {
        EXPECT_TRUE(s.line("cmd:" + *command));
      } else if (const auto* hz = std::get_if<std::uint64_t>(&step)) {
        s.report(*hz);
      } else {
        s.report(std::get<radio::VfoState>(step));
      }
    }
    EXPECT_FALSE(s.sent().empty()) << "the commands went to the radio";
    EXPECT_TRUE(s.line("ptt:on"));
    EXPECT_EQ(s.sent().empty(), c.refused);
  }
}

// The asks a key-down is judged by are those the radio will act on, and only until it has: a CAT
// radio's RIT and XIT (its front panel's, the commands ask it nothing) are no asks; asks the radio
// says it is done with (taken, folded into a later one, refused) are answered, whatever it
// reported; and while asks wait, what they leave is judged, not the frequency reported that they
// replace (a set out of the band with the key-down: "tune and call"). The band is 7.155 - 7.200
// MHz; the radio receives on 7.150 MHz, with VFO B on 7.160 MHz, unless a report says otherwise.
TEST(DspControlIntake, AKeyDownIsJudgedByTheAsksTheRadioActsOnUntilItIsDoneWithThem) {
  struct Done {
    std::uint64_t count;
  };
  using Step = std::variant<std::string, std::uint64_t, radio::VfoState, Done>;
  const auto vfos = [](std::uint64_t a, std::uint64_t b) {
    radio::VfoState vfo;
    vfo.vfo_a_hz = a;
    vfo.vfo_b_hz = b;
    return vfo;
  };
  const auto rx0 = [](std::uint64_t hz) {
    return Step(fmt::format(R"({{"SetRxFrequency": {{"rx": 0, "freq": {}}}}})", hz));
  };
  const Step knob[] = {rx0(7'152'000), rx0(7'154'000), rx0(7'156'000), rx0(7'158'000), rx0(7'160'000)};
  // Keyed on 7.150 MHz, the knob's first step taken, the rest folded into the last and refused:
  // the radio shows where it stays.
  std::vector<Step> knob_refused(std::begin(knob), std::end(knob));
  knob_refused.insert(knob_refused.end(), {std::uint64_t{7'152'000}, vfos(7'152'000, 7'160'000),
                                           std::uint64_t{7'152'000}, vfos(7'152'000, 7'160'000)});
  auto knob_done = knob_refused;
  knob_done.push_back(Done{5});
  const auto cat = radio::TuningReach::vfos;
  const auto every = radio::TuningReach::every;
  struct Case {
    const char* what;
    radio::TuningReach reach;
    std::vector<Step> steps;
    bool refused;
  };
  const Case cases[] = {
      {"XIT into the band on a CAT radio", cat, {R"({"SetXit": {"enabled": true, "offset_hz": 9000}})"}, false},
      {"RIT into the band on a CAT radio", cat, {R"({"SetRit": {"enabled": true, "offset_hz": 9000}})"}, false},
      {"a swap on a CAT radio", cat, {R"("VfoSwap")"}, true},
      {"a knob folded into a refused step, the radio done with it", cat, knob_done, false},
      {"the same, the radio not yet done with it", cat, knob_refused, true},
      {"the radio done with the first of two sets", every,
       {rx0(7'152'000), rx0(7'160'000), std::uint64_t{7'152'000}, Done{1}}, true},
      {"tune and call: out of the band with the key-down", every,
       {vfos(7'160'000, 7'160'000), std::uint64_t{7'160'000}, rx0(7'149'000)}, false},
      {"a set back into the band behind it", every,
       {vfos(7'160'000, 7'160'000), std::uint64_t{7'160'000}, rx0(7'149'000), rx0(7'170'000)}, true},
      {"the set out of the band done, the radio refused it", every,
       {vfos(7'160'000, 7'160'000), std::uint64_t{7'160'000}, rx0(7'149'000), std::uint64_t{7'160'000}, Done{1}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Intake s({{7'155'000, 7'200'000}}, c.reach);
    s.report(7'150'000);
    s.report(vfos(7'150'000, 7'160'000));
    for (const auto& step : c.steps) {
      if (const auto* command = std::get_if<std::string>(&step)) {
        EXPECT_TRUE(s.line("cmd:" + *command));
      } else if (const auto* hz = std::get_if<std::uint64_t>(&step)) {
        s.report(*hz);
      } else if (const auto* done = std::get_if<Done>(&step)) {
        s.frequencies.asked->done(done->count);
      } else {
        s.report(std::get<radio::VfoState>(step));
      }
    }
    (void)s.sent();
    EXPECT_TRUE(s.line("ptt:on"));
    EXPECT_EQ(s.sent().empty(), c.refused);
  }
}

// The key went down outside the band, then the radio moved into it: every way to end keying
// still reaches the radio, or the browser could not let the key go.
TEST(DspControlIntake, KeyUpResetAndPttOffPassInsideAReceiveOnlyBand) {
  Intake s({{7'000'000, 7'300'000}});
  s.frequencies.rx0_freq_hz->store(6'990'000);
  EXPECT_TRUE(s.line("cw:down:0"));
  EXPECT_TRUE(s.line("ptt:on"));
  s.frequencies.rx0_freq_hz->store(7'100'000);
  base::log::Capture capture;
  for (std::string text : {"cw:down:20", "cw:up:60", "cw: reset ", "ptt:off", "cmd:{\"SetCwKey\": false}",
                           "cmd:{\"SetPtt\": false}", "cmd:{\"SetTune\": false}"})
    EXPECT_TRUE(s.line(text)) << text;
  EXPECT_EQ(s.keyed(), (std::vector<CwEvent>{CwEvent::key(true, 0), CwEvent::key(false, 60), CwEvent::reset()}));
  EXPECT_EQ(s.sent(), (std::vector<RadioCommand>{rm::cmd::SetPtt{true}, rm::cmd::SetPtt{false},
                                                 rm::cmd::SetCwKey{false}, rm::cmd::SetPtt{false},
                                                 rm::cmd::SetTune{false}}));
  EXPECT_EQ(capture.count("proxy: CW refused — 7100000 Hz is in a receive-only band"), 1u) << "the key-down only";
}

// In CW the client's PTT queues behind its key changes, which wait out the jitter allowance:
// a release sent just after the last key-up cannot overtake it. Elsewhere it goes at once.
TEST(DspControlIntake, InCwThePttTakesItsPlaceBehindTheKeyChanges) {
  Intake s;
  EXPECT_TRUE(s.line("rx:mode:cwu"));
  for (const char* text : {"ptt:on", "cw:down:0", "cw:up:60", "ptt:off"}) EXPECT_TRUE(s.line(text)) << text;
  EXPECT_EQ(s.keyed(), (std::vector<CwEvent>{CwEvent::ptt(true), CwEvent::key(true, 0), CwEvent::key(false, 60),
                                             CwEvent::ptt(false)}));
  EXPECT_EQ(s.sent(), (std::vector<RadioCommand>{rm::cmd::SetRxMode{0, rm::Mode::CWU}}));
  EXPECT_TRUE(s.line("rx:mode:usb"));
  EXPECT_TRUE(s.line("ptt:on"));
  EXPECT_TRUE(s.keyed().empty());
  EXPECT_EQ(s.sent(), (std::vector<RadioCommand>{rm::cmd::SetRxMode{0, rm::Mode::USB}, rm::cmd::SetPtt{true}}));
}

TEST(DspControlIntake, NoBandsNeverRefuse) {
  Intake s;
  s.line("ptt:on");
  s.line("cmd:{\"SetTune\": true}");
  EXPECT_EQ(s.sent().size(), 2u);
}

TEST(DspRxOnly, SessionListCopiesTheProcessListWhenItStarts) {
  rx_only::set_rx_only_bands({{1, 2}});
  const auto bands = session_rx_only_bands({{0, 5'000'000'000}});
  rx_only::set_rx_only_bands({});
  EXPECT_EQ(bands, (config::BandList{{1, 2}, {0, 5'000'000'000}}));
  EXPECT_TRUE(session_rx_only_bands({}).empty());

  // An inverted band contains nothing but still forbids an unknown frequency.
  const auto frequencies = TxFrequencyCells::make();
  RxOnlyGate gate({{9, 1}}, frequencies);
  EXPECT_EQ(gate.blocks_tx(), 0u);
  frequencies.rx0_freq_hz->store(5);
  EXPECT_EQ(gate.blocks_tx(), std::nullopt);
}

}  // namespace
}  // namespace corvat::proxy::dsp::dsp_control_lines_test
