// Reading client commands: every form, the exact failure texts, the bounds, and the
// commands that put the transmitter on the air.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "corvat/radio-messages/radio_command.hpp"

namespace corvat::radio_messages::radio_command_test {
namespace {

// Reads a command that is expected to be valid. The streamed message is evaluated only when the
// expectation fails, so error() is not asked of a successful result. On failure the test is marked
// failed and Stop is returned, which lets the caller carry on with its remaining rows.
RadioCommand read(std::string_view text) {
  auto command = RadioCommand::from_json(text);
  EXPECT_TRUE(command) << text << ": " << command.error().text();
  return command ? std::move(*command) : RadioCommand(cmd::Stop{});
}

// Returns the error text of a command that is expected to fail. If it reads after all, the result
// is the command's log text in parentheses, so a mismatch shows what was read. No error expected
// in these tests begins with a parenthesis, so the two cannot be confused.
std::string error_of(std::string_view text) {
  auto command = RadioCommand::from_json(text);
  return command ? "(read as " + log_text(*command) + ")" : command.error().text();
}

TEST(RadioCommand, ReadsEveryForm) {
  struct Case {
    std::string_view text;
    RadioCommand expected;
  };
  const Case cases[] = {
      {R"("Stop")", cmd::Stop{}},
      {R"({"Stop": null})", cmd::Stop{}},
      {" \t\r\n\"Stop\"\n ", cmd::Stop{}},
      {R"("St\u006fp")", cmd::Stop{}},
      {R"({"SetPtt": true})", cmd::SetPtt{true}},
      {R"({ "SetTxMode" : "USB" })", cmd::SetTxMode{Mode::USB}},
      {R"({"SetTxMode": {"CWU": null}})", cmd::SetTxMode{Mode::CWU}},
      {R"({"SetRxFrequency": {"rx": 1, "freq": 7074000}})", cmd::SetRxFrequency{1, 7074000}},
      {R"({"SetRxFrequency": {"freq": 7074000, "rx": 1}})", cmd::SetRxFrequency{1, 7074000}},
      {R"({"SetRxFrequency": [1, 7074000]})", cmd::SetRxFrequency{1, 7074000}},
      {R"({"SetRxFrequency": {"rx": 1, "freq": 7074000, "note": [1, {"a": 2}]}})",
       cmd::SetRxFrequency{1, 7074000}},
      {R"({"SetRxFrequency": [18446744073709551615, 18446744073709551615]})",
       cmd::SetRxFrequency{std::numeric_limits<std::uint64_t>::max(),
                           std::numeric_limits<std::uint64_t>::max()}},
      {R"({"SetTxDrive": 255})", cmd::SetTxDrive{255}},
      {R"({"SetMicGain": 3})", cmd::SetMicGain{3.0}},
      {R"({"SetQrgOffset": -2147483648})", cmd::SetQrgOffset{-2147483648}},
      {R"({"SetAudioInputDevice": null})", cmd::SetAudioInputDevice{std::nullopt}},
      {R"({"SetAudioOutputDevice": "hw:1,0"})", cmd::SetAudioOutputDevice{"hw:1,0"}},
      {R"({"SetRxFilterSize": "S4096"})", cmd::SetRxFilterSize{FilterSize::S4096}},
      {R"({"SetDspProfile": {"LiteQ15": [31]}})",
       cmd::SetDspProfile{dsp_profile::LiteQ15{31}}},
      {R"({"SetRit": [true, -120]})", cmd::SetRit{true, -120}},
      {R"({"CaptureMicInput": {"duration_ms": 3000}})", cmd::CaptureMicInput{3000}},
      {R"({"CaptureMicInput": [0]})", cmd::CaptureMicInput{0}},
      {R"({"TxLoopRecordStart": [12.5]})", cmd::TxLoopRecordStart{12.5f}},
      {R"({"TxLoopPlayStart": {"transmit": true, "repeat": false}})",
       cmd::TxLoopPlayStart{true, false}},
      {R"({"LoadTxLoopBuffer": {"samples": "/38AgA==", "sample_rate": 48000}})",
       cmd::LoadTxLoopBuffer{{1.0f, -32768.0f / 32767.0f}, 48000}},
      {R"({"LoadTxLoopBuffer": ["", 8000]})", cmd::LoadTxLoopBuffer{{}, 8000}},
      {R"({"SendCwText": "CQ \"X\""})", cmd::SendCwText{"CQ \"X\""}},
      {R"({"SendCwMacro": 7})", cmd::SendCwMacro{7}},
      {R"({"KeyerPaddleEvent": "DashUp"})", cmd::KeyerPaddleEvent{PaddleEvent::DashUp}},
      {R"({"ApplyRxState": {"rx": 2, "state": [7074000, "USB", 100, 2900, "Medium", 10, "Nr2",)"
       R"( 0.5, 0.25, 150, 6, 7, true, false, 3.5, 250, -20, 15, "Us75", "Off", true, -90.5,)"
       R"( null, 600, 0, true]}})",
       [] {
         // The state is filled in by field name so that a shifted position in the array above
         // shows up as a difference. Values not set here, such as the false before 3.5, the null
         // and the 0 after 600, must equal the defaults of RxState. The array stops at
         // superhet_enabled, so superhet_strength and origin keep their defaults too.
         cmd::ApplyRxState apply{2, {}};
         RxState& s = apply.state;
         s.frequency = 7074000;
         s.mode = Mode::USB;
         s.filter_low = 100;
         s.filter_high = 2900;
         s.agc_mode = AgcMode::Medium;
         s.gain_db = 10;
         s.nr_mode = NrMode::Nr2;
         s.nr_reduction = 0.5;
         s.nr_strength = 0.25f;
         s.nr_release_ms = 150;
         s.nr_threshold_db = 6;
         s.nr_knee_db = 7;
         s.anf_enabled = true;
         s.nb_threshold = 3.5;
         s.agc_decay_ms = 250;
         s.agc_target_db = -20;
         s.agc_lookahead_ms = 15;
         s.fm_deemphasis = Deemphasis::Us75;
         s.wfm_deemphasis = Deemphasis::Off;
         s.squelch_enabled = true;
         s.squelch_level = -90.5;
         s.cw_pitch = 600;
         s.superhet_enabled = true;
         return RadioCommand(apply);
       }()},
  };
  for (const auto& c : cases) {
    const RadioCommand got = read(c.text);
    // The failure message prints the command that was read, since comparing the two values alone
    // would not show which field differs.
    EXPECT_EQ(got, c.expected) << c.text << " read as " << log_text(got);
  }
}

TEST(RadioCommand, FloatsTakeTheirWidth) {
  // This number is the largest float in decimal, so it has to be accepted, whereas 1e40 is refused
  // in the failure table below.
  const auto volume = read(R"({"SetMonitorVolume": 3.4028235e38})");
  EXPECT_EQ(volume.get_if<cmd::SetMonitorVolume>()->value, std::numeric_limits<float>::max());
  // Here 0.1 must land on the same float as the literal 0.1f, because the comparison is exact.
  const auto strength = read(R"({"SetNrStrength": [0, 0.1]})");
  EXPECT_EQ(strength.get_if<cmd::SetNrStrength>()->strength, 0.1f);
  // This gain is a double: 1e300 would not fit a float and must come through unchanged.
  const auto gain = read(R"({"SetAgcFixedGain": [0, 1e300]})");
  EXPECT_EQ(gain.get_if<cmd::SetAgcFixedGain>()->gain_db, 1e300);
}

TEST(RadioCommand, FailureTexts) {
  struct Case {
    std::string_view text;
    std::string_view error;  // whole text
  };
  // The column counts the characters taken so far on the line. For a duplicate rx it is 33, the
  // closing quote of the second key, so the error comes before that key's value is read. For a
  // missing field it is the closing brace, 28 in the row with rx alone. A bare name that needs a
  // value fails without any position. An integer field refuses 7074000.0 and 7.074e6 although both
  // are whole numbers, and quotes either one as 7074000.0.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1]", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {R"("SetPtt")", "invalid type: unit variant, expected newtype variant"},
      {R"("SetAgc")", "invalid type: unit variant, expected struct variant"},
      {R"({"Stop": {}})", "invalid type: map, expected unit at line 1 column 9"},
      {R"({"SetRxFrequency": [0]})",
       "invalid length 1, expected struct variant RadioCommand::SetRxFrequency with 2 elements "
       "at line 1 column 22"},
      {R"({"CaptureMicInput": []})",
       "invalid length 0, expected struct variant RadioCommand::CaptureMicInput with 1 element "
       "at line 1 column 22"},
      {R"({"SetRxFrequency": {"rx": 0}})", "missing field `freq` at line 1 column 28"},
      {R"({"SetRxFrequency": {}})", "missing field `rx` at line 1 column 21"},
      {R"({"SetRxFrequency": {"rx": 0, "rx": 1, "freq": 5}})",
       "duplicate field `rx` at line 1 column 33"},
      {R"({"SetRxFrequency": [0, 5, 6]})", "trailing characters at line 1 column 27"},
      {R"({"SetRxFrequency": [0, 5,]})", "trailing comma at line 1 column 26"},
      // Beyond a float's range: its state echo could not carry it back.
      {R"({"SetMonitorVolume": 1e40})", "invalid value: floating point `1e40`, expected f32 at line 1 column 25"},
      {R"({"SetAgc": 3})",
       "invalid type: integer `3`, expected struct variant RadioCommand::SetAgc at line 1 "
       "column 12"},
      {R"({"SetPtt": true, "SetCwKey": true})", "expected value at line 1 column 15"},
      {R"({"SetPtt": true} {})", "trailing characters at line 1 column 18"},
      {R"({"SetPtt": true)", "EOF while parsing an object at line 1 column 15"},
      {R"({"SetPtt" true})", "expected `:` at line 1 column 11"},
      {R"({1: true})", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"({"SetAudioInputDevice": 3})",
       "invalid type: integer `3`, expected a string at line 1 column 25"},
      {R"({"SetTxDrive": 256})", "invalid value: integer `256`, expected u8 at line 1 column 18"},
      {R"({"SetRxFrequency": {"rx": -1, "freq": 5}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 28"},
      {R"({"SetRxFrequency": {"rx": 0, "freq": 7074000.0}})",
       "invalid type: floating point `7074000.0`, expected u64 at line 1 column 46"},
      {R"({"SetRxFrequency": {"rx": 0, "freq": 7.074e6}})",
       "invalid type: floating point `7074000.0`, expected u64 at line 1 column 44"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;

  // Unknown names list all 107 JSON names in table order; case matters, and the
  // in-process SetKeyerConfig has no JSON name.
  for (std::string_view name : {R"("stop")", R"("SetKeyerConfig")", R"({"Usb": null})"}) {
    // The three names fail for different reasons: wrong case, no JSON name, and no such command
    // inside an object. The checks below look at the start, the middle and the end of the listed
    // names rather than repeating the whole list.
    const std::string error = error_of(name);
    EXPECT_TRUE(error.starts_with("unknown variant `")) << error;
    EXPECT_NE(error.find("expected one of `ApplyRxState`, `ApplyTxState`, `SetRxFrequency`, "),
              std::string::npos);
    EXPECT_NE(error.find("`SetKeyerPractice`, `SendCwMacro`, "), std::string::npos) << error;
    EXPECT_NE(error.find("`LoadTxLoopBuffer`, `TxLoopPlayStart`, `TxLoopPlayStop` at line 1"),
              std::string::npos);
  }
  // An unknown value inside a command gets the same kind of message, but with the names of its own
  // enum, here the modes.
  EXPECT_TRUE(error_of(R"({"SetTxMode": "Usb"})")
                  .starts_with("unknown variant `Usb`, expected one of `LSB`, `USB`, "));
}

TEST(RadioCommand, NestingIsBounded) {
  // The brackets sit in an unknown field, so this shows that skipping a value also counts its
  // depth. With the two enclosing objects the text is 202 levels deep.
  std::string deep = R"({"SetRxFrequency": {"rx": 0, "freq": 1, "note": )";
  for (int i = 0; i < 200; ++i) deep += '[';
  for (int i = 0; i < 200; ++i) deep += ']';
  deep += "}}";
  EXPECT_TRUE(error_of(deep).starts_with("recursion limit exceeded")) << error_of(deep);

  // At 102 levels the text still reads, so the limit lies between the two cases. The skipped note
  // leaves no trace in the command.
  std::string fine = R"({"SetRxFrequency": {"rx": 0, "freq": 1, "note": )";
  for (int i = 0; i < 100; ++i) fine += '[';
  for (int i = 0; i < 100; ++i) fine += ']';
  fine += "}}";
  EXPECT_EQ(read(fine), RadioCommand(cmd::SetRxFrequency{0, 1}));
}

// Truncated and corrupted commands fail cleanly, whatever byte is hit.
TEST(RadioCommand, DamagedTextNeverReadsWrongly) {
  // The samples cover named fields, a nested profile, base64 audio, a long positional state and a
  // text with a two-byte UTF-8 character, which both the cuts and the replaced bytes can split.
  const std::string_view samples[] = {
      R"({"SetRxFrequency": {"rx": 1, "freq": 7074000}})",
      R"({"SetDspProfile": {"LiteQ15": [31]}})",
      R"({"LoadTxLoopBuffer": ["/38AgA==", 48000]})",
      R"({"ApplyTxState": [14200000, "USB", 200, 3, false, 0, false, false, -40, 300, true, -3,)"
      R"( 0, 2.5, true, -12, 15, false, -20, 4, false, 100, 2900, false, 10, null, null, true,)"
      R"( 2.5, 500, 5, true, 0, false, 50, "Spectral"]})",
      R"({"SendCwText": "CQ é DE"})",
  };
  for (const auto sample : samples) {
    ASSERT_TRUE(RadioCommand::from_json(sample)) << sample;
    // Stopping before the full size gives every proper prefix, beginning with the empty text. Each
    // sample ends with its outer closing brace, so none of these prefixes is complete.
    for (std::size_t cut = 0; cut < sample.size(); ++cut) {
      auto command = RadioCommand::from_json(sample.substr(0, cut));
      EXPECT_FALSE(command) << sample.substr(0, cut);
      // EXPECT_FALSE does not leave the test, so error() is asked for only once the failure is
      // certain.
      if (!command) {
        EXPECT_FALSE(command.error().message().empty());
      }
    }
    for (std::size_t at = 0; at < sample.size(); ++at) {
      // The replacements are a zero byte, characters that change the JSON structure, a digit and a
      // letter that can alter a number or a name, and 0xff, which never occurs in valid UTF-8.
      for (const char c : {'\0', '"', '{', ']', ',', '-', '9', 'x', '\xff'}) {
        std::string damaged(sample);
        damaged[at] = c;
        auto command = RadioCommand::from_json(damaged);
        // A changed byte may still leave a valid command, as when freq 7074000 becomes 9074000. So
        // a read is not an error here; whatever was read just has to be printable.
        if (command) {
          EXPECT_FALSE(log_text(*command).empty());
        }
      }
    }
  }
}

TEST(RadioCommand, ClientSizedValuesAreBounded) {
  struct Case {
    std::string text;
    std::string_view error_start;
  };
  // One byte over the limit. The expected length of 4097 below ties max_cw_text_bytes to 4096.
  const std::string long_text(limits::max_cw_text_bytes + 1, 'E');
  // The rejected values mostly sit right at a border: 60001 ms is one above the longest capture,
  // and 7999 Hz is one below the rate of 8000 Hz that reads further down. Only the start of each
  // error is given, because the rest names the expected range and the position.
  const Case cases[] = {
      {R"({"CaptureMicInput": [60001]})", "invalid value: integer `60001`"},
      {R"({"LoadTxLoopBuffer": ["", 7999]})", "invalid value: integer `7999`"},
      {R"({"LoadTxLoopBuffer": ["", 192001]})", "invalid value: integer `192001`"},
      {R"({"LoadTxLoopBuffer": ["", 0]})", "invalid value: integer `0`"},
      {R"({"SendCwText": ")" + long_text + "\"}", "invalid length 4097"},
      {R"({"SetDspProfile": {"LiteF32": {"filter_taps": 1000000000}}})",
       "invalid value: integer `1000000000`"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of(c.text);
    // The text in the message is cut to 80 characters, as the row with the long CW text runs to
    // more than four thousand.
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.text.substr(0, 80) << " gave " << error;
  }
  EXPECT_EQ(read(R"({"CaptureMicInput": [60000]})"), RadioCommand(cmd::CaptureMicInput{60000}));
  // A recording's length sizes nothing here: the radio clamps it to 0.5 to 60 s, so a
  // request for 120 s records 60 s rather than being dropped.
  for (const float seconds : {60.0f, 120.0f, 0.1f, -1.0f, std::numeric_limits<float>::max()})
    EXPECT_EQ(read(fmt::format(R"({{"TxLoopRecordStart": [{}]}})", seconds)), RadioCommand(cmd::TxLoopRecordStart{seconds}))
        << seconds;
  // A text of exactly the permitted length must still read, which together with the row above
  // fixes the limit to the byte.
  const std::string longest(limits::max_cw_text_bytes, 'E');
  EXPECT_EQ(read(R"({"SendCwText": ")" + longest + "\"}"),
            RadioCommand(cmd::SendCwText{longest}));

  // A loop buffer may hold at most 60 s at its own rate: 1 s at 8 kHz reads, 61 s does not.
  const std::string one_second(8000 * 2 / 3 * 4 + 4, 'A');
  const auto loaded = read(R"({"LoadTxLoopBuffer": [")" + one_second + R"(", 8000]})");
  // The integer division makes the text 16000 / 3 * 4 + 4 = 21336 characters. That is 5334 groups
  // of three bytes, 16002 bytes in all, and so 8001 samples.
  EXPECT_EQ(loaded.get_if<cmd::LoadTxLoopBuffer>()->samples.size(), 8001u);
  // This gives 1301332 characters, or 975999 bytes and 487999 samples. That is one short of a full
  // 61 s, but well above the 480000 samples that 60 s at 8000 Hz allows.
  const std::string too_long(8000 * 61 * 2 / 3 * 4, 'A');
  const std::string error = error_of(R"({"LoadTxLoopBuffer": [")" + too_long + R"(", 8000]})");
  // The position is cut off before comparing, so the expected text does not depend on the column.
  // The last check of this test then makes sure that a position was there.
  EXPECT_EQ(error.substr(0, error.find(" at line")),
            fmt::format("invalid value: {} samples at 8000 Hz, expected a loop buffer of at most "
                        "60 s",
                        too_long.size() / 4 * 3 / 2));
  EXPECT_NE(error.find(" at line 1 column "), std::string::npos);
}

TEST(RadioCommand, OnlyTheTransmitCommandsStartATransmission) {
  // The value often decides, not the command alone: paddle events count when a contact goes down,
  // and loop playback counts by its first flag, transmit. An empty CW text is still counted.
  const std::set<std::string> transmitting = {
      R"({"SetPtt": true})",
      R"({"SetCwKey": true})",
      R"({"SetTune": true})",
      R"({"SendCwMacro": 0})",
      R"({"SendCwText": ""})",
      R"({"TxLoopPlayStart": [true, false]})",
      R"({"SetVoxEnabled": true})",
      R"({"KeyerPaddleEvent": "DitDown"})",
      R"({"KeyerPaddleEvent": "DashDown"})",
  };
  // These are near neighbours of the commands above: the same switches turned off, a paddle
  // release, and loop playback with repeat on but transmit off. Raising the drive, enabling the
  // keyer and recording audio do not start a transmission either.
  const std::string quiet[] = {
      R"({"SetPtt": false})",          R"({"SetCwKey": false})",
      R"({"SetTune": false})",         R"({"TxLoopPlayStart": [false, true]})",
      R"("TxLoopPlayStop")",           R"({"SetTxDrive": 255})",
      R"({"SetKeyerEnabled": true})",  R"({"KeyerPaddleEvent": "DitUp"})",
      R"("AbortCwMacro")",             R"({"CaptureMicInput": [100]})",
      R"({"TxLoopRecordStart": [5]})", R"({"SetVoxEnabled": false})",
  };
  for (const auto& text : transmitting) EXPECT_TRUE(read(text).starts_transmission()) << text;
  for (const auto& text : quiet) EXPECT_FALSE(read(text).starts_transmission()) << text;
  // Of these, VOX switched on only arms the transmitter: a radio stores it, even with its link down.
  for (const auto& text : transmitting)
    EXPECT_EQ(read(text).keys_transmitter(), text != R"({"SetVoxEnabled": true})") << text;
  for (const auto& text : quiet) EXPECT_FALSE(read(text).keys_transmitter()) << text;
  // This command has no JSON form, so it cannot join the lists above and is built directly.
  EXPECT_FALSE(RadioCommand(cmd::SetKeyerConfig{}).starts_transmission());
  // A whole transmitter state keys when it carries PTT, TUNE or VOX on.
  TxState tx;
  EXPECT_FALSE(RadioCommand(cmd::ApplyTxState{tx}).starts_transmission());
  // Each flag is tried alone on a fresh state, which shows that any one of the three is enough. A
  // state shared between rounds would keep the earlier flags and hide a flag that is ignored.
  for (bool TxState::*on : {&TxState::ptt, &TxState::tune_enabled, &TxState::vox_enabled}) {
    TxState keyed;
    keyed.*on = true;
    EXPECT_TRUE(RadioCommand(cmd::ApplyTxState{keyed}).starts_transmission());
    // A whole state is answered differently by the two questions: even with ptt on it starts a
    // transmission but does not count as keying the transmitter. Code that picks one of the two
    // calls has to mind this.
    EXPECT_FALSE(RadioCommand(cmd::ApplyTxState{keyed}).keys_transmitter());
  }
}

TEST(RadioCommand, NamesAndPositions) {
  EXPECT_EQ(RadioCommand(cmd::ApplyRxState{}).index(), 0u);
  // Positions count all alternatives from 0, including this one without a JSON name. The 107 JSON
  // names and SetKeyerConfig make 108, so the last position is 107. Inserting a command in the
  // middle shifts those behind it and breaks these numbers.
  EXPECT_EQ(RadioCommand(cmd::SetKeyerConfig{}).index(), 90u);
  EXPECT_EQ(RadioCommand(cmd::SetKeyerConfig{}).name(), "SetKeyerConfig");
  EXPECT_EQ(RadioCommand(cmd::TxLoopPlayStop{}).index(), 107u);
  // The same position is available from the type alone, without a command object.
  EXPECT_EQ(command_position<cmd::SetDspProfile>, 54u);
  EXPECT_EQ(read(R"({"SetWaterfallPalette": "Viridis"})").name(), "SetWaterfallPalette");
  EXPECT_EQ(read(R"({"SetWaterfallPalette": "Viridis"})").index(), 98u);
}

TEST(RadioCommand, ValueSemantics) {
  RadioCommand a = cmd::LoadTxLoopBuffer{{0.5f, -0.5f}, 48000};
  RadioCommand b = a;  // deep copy
  // Changing the copy must not reach the original, which would still show three samples if the two
  // shared their buffer.
  b.get_if<cmd::LoadTxLoopBuffer>()->samples.push_back(1.0f);
  EXPECT_EQ(a.get_if<cmd::LoadTxLoopBuffer>()->samples.size(), 2u);
  EXPECT_NE(a, b);
  // Asking for another alternative gives a null pointer, so a caller can test for a type and fetch
  // it in one step.
  EXPECT_EQ(b.get_if<cmd::SetPtt>(), nullptr);

  RadioCommand c = cmd::SendCwText{"CQ TEST"};
  c = b;  // a different alternative: the text is released, the samples copied
  EXPECT_EQ(c, b);
  c = RadioCommand(cmd::Stop{});
  EXPECT_TRUE(c.holds<cmd::Stop>());
  RadioCommand d = std::move(b);
  // Three samples: the two from the start and the one appended to b before it was moved.
  EXPECT_EQ(d.get_if<cmd::LoadTxLoopBuffer>()->samples.size(), 3u);
  d = std::move(d);  // self-move leaves it intact
  EXPECT_EQ(d.get_if<cmd::LoadTxLoopBuffer>()->samples.size(), 3u);

  KeyerConfig config;
  config.my_call = "DL1ABC";
  RadioCommand e = cmd::SetKeyerConfig{config};
  RadioCommand f = e;
  EXPECT_EQ(e, f);
  EXPECT_EQ(f.get_if<cmd::SetKeyerConfig>()->value.my_call, "DL1ABC");
  // Both payloads hold true, so the difference must come from the alternative itself.
  EXPECT_NE(RadioCommand(cmd::SetPtt{true}), RadioCommand(cmd::SetCwKey{true}));

  // The visitor is instantiated for every payload type, so the field access sits behind a
  // compile-time check that it exists. The explicit return type is needed because the two return
  // statements yield a string and a literal, which deduction would reject.
  const auto described = f.visit([](const auto& payload) -> std::string {
    if constexpr (requires { payload.value.my_call; }) return payload.value.my_call;
    return "other";
  });
  EXPECT_EQ(described, "DL1ABC");
}

TEST(Pcm16Base64, DecodesLeniently) {
  struct Case {
    std::string_view text;
    std::vector<float> samples;
  };
  // Whitespace and padding are skipped wherever they stand, even in the middle. Four characters
  // carry three bytes and a sample takes two, so two characters give no sample, three give one,
  // and four give one with a byte left over. Samples are divided by 32767, so full positive scale
  // is exactly 1 while -32768 falls slightly below -1.
  const Case cases[] = {
      {"", {}},
      {" \t\n\f\r==", {}},
      {"AA", {}},  // one byte: no sample
      {"AAA", {0.0f}},
      {"AAAA", {0.0f}},  // the third byte is dropped
      {"/38=", {1.0f}},
      {"AIA=", {-32768.0f / 32767.0f}},
      {"//8=", {-1.0f / 32767.0f}},
      {"AA\nAA", {0.0f}},
      {"AA AA", {0.0f}},
      {"AA==AA==", {0.0f}},
      {"AB==", {}},
      {"AQACAA==", {1.0f / 32767.0f, 2.0f / 32767.0f}},
  };
  for (const auto& c : cases) {
    auto samples = decode_pcm16_base64(c.text);
    // The fatal form is needed because the result is dereferenced on the next line.
    ASSERT_TRUE(samples) << c.text;
    EXPECT_EQ(*samples, c.samples) << c.text;
  }
  EXPECT_FLOAT_EQ((*decode_pcm16_base64("AIA="))[0], -1.0000305f);
  // One character left over after the groups of four cannot make a byte, which rules out A and
  // AAAAA. The signs - and _ of the URL alphabet are refused, and so is a vertical tab, although a
  // form feed is skipped. The last A of the accented text is a separate literal because it would
  // otherwise be read as part of the hex escape.
  for (std::string_view bad : {"A", "AAAAA", "AA-A", "AA_A", "AA\vA", "AA\xc3\xa9" "A", "AA.A"}) {
    auto samples = decode_pcm16_base64(bad);
    ASSERT_FALSE(samples) << bad;
    EXPECT_EQ(samples.error().text(), "invalid base64 PCM16 buffer");
  }
  // Eight characters hold six bytes, so three samples, one more than the limit passed in.
  auto too_many = decode_pcm16_base64("AAAAAAAA", 2);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().text(), "invalid length 3, expected at most 2 samples");
}

TEST(Pcm16Base64, FailuresInsideACommand) {
  // Inside a command the decoder's message gains a position, which the direct calls above do not
  // have. Column 36 is the closing quote of the audio string.
  EXPECT_EQ(error_of(R"({"LoadTxLoopBuffer": {"samples": "A", "sample_rate": 48000}})"),
            "invalid base64 PCM16 buffer at line 1 column 36");
  EXPECT_EQ(error_of(R"({"LoadTxLoopBuffer": {"samples": [1, 2], "sample_rate": 48000}})"),
            "invalid type: sequence, expected a base64 string at line 1 column 33");
  EXPECT_TRUE(error_of(R"({"LoadTxLoopBuffer": {"samples": "AAAA"}})")
                  .starts_with("missing field `sample_rate`"));
}

}  // namespace
}  // namespace corvat::radio_messages::radio_command_test
