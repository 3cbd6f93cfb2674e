// The log text of every message type.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "corvat/radio-messages/radio_command.hpp"

namespace corvat::radio_messages::log_text_test {
namespace {

// Each row is compared as a whole text, so spacing and punctuation count. A command without a
// value prints its bare name, a single unnamed value goes in parentheses, and named fields go in
// braces even when there is just one, as in CaptureMicInput.
TEST(LogText, Commands) {
  struct Case {
    RadioCommand command;
    std::string_view text;
  };
  // Floating values stay recognisable as such: 1 prints as 1.0, while 1e20 and 0.00001 take an
  // exponent. The float 0.7f must print as 0.7, although widening it to double gives about
  // 0.699999988. The text with an embedded zero byte passes its length, 4, because a conversion
  // from the bare literal would stop after the first letter.
  const Case cases[] = {
      {cmd::Stop{}, "Stop"},
      {cmd::SetTxMode{Mode::CWU}, "SetTxMode(CWU)"},
      {cmd::SetPtt{true}, "SetPtt(true)"},
      {cmd::SetVolume{0.5}, "SetVolume(0.5)"},
      {cmd::SetMicGain{1}, "SetMicGain(1.0)"},
      {cmd::SetMicGain{1e20}, "SetMicGain(1e20)"},
      {cmd::SetMicGain{0.00001}, "SetMicGain(1e-5)"},
      {cmd::SetMicGain{-0.0}, "SetMicGain(-0.0)"},
      {cmd::SetMicGain{std::numeric_limits<double>::quiet_NaN()}, "SetMicGain(NaN)"},
      {cmd::SetMonitorVolume{-std::numeric_limits<float>::infinity()}, "SetMonitorVolume(-inf)"},
      {cmd::SetMonitorVolume{0.7f}, "SetMonitorVolume(0.7)"},
      {cmd::SetSampleRate{48000}, "SetSampleRate(48000)"},
      {cmd::SetQrgOffset{-150}, "SetQrgOffset(-150)"},
      {cmd::SetRxFrequency{0, 7074000}, "SetRxFrequency { rx: 0, freq: 7074000 }"},
      {cmd::SetDspProfile{dsp_profile::LiteQ15{31}},
       "SetDspProfile(LiteQ15 { filter_taps: 31 })"},
      {cmd::SetDspProfile{dsp_profile::Full{}}, "SetDspProfile(Full)"},
      {cmd::SetAudioInputDevice{}, "SetAudioInputDevice(None)"},
      {cmd::SetAudioOutputDevice{"hw:1"}, "SetAudioOutputDevice(Some(\"hw:1\"))"},
      {cmd::KeyerPaddleEvent{PaddleEvent::DitDown}, "KeyerPaddleEvent(DitDown)"},
      {cmd::SetRxFilterSize{FilterSize::S4096}, "SetRxFilterSize(S4096)"},
      {cmd::SendCwText{"CQ \"X\"\t\\\n"}, R"(SendCwText("CQ \"X\"\t\\\n"))"},
      {cmd::SendCwText{std::string("a\0b\x7f", 4)}, R"(SendCwText("a\0b\u{7f}"))"},
      {cmd::LoadTxLoopBuffer{{0.5f, -1.0f}, 48000},
       "LoadTxLoopBuffer { samples: [0.5, -1.0], sample_rate: 48000 }"},
      {cmd::TxLoopPlayStart{true, false}, "TxLoopPlayStart { transmit: true, repeat: false }"},
      {cmd::CaptureMicInput{500}, "CaptureMicInput { duration_ms: 500 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_text(c.command), c.text);
  // Formatting a command through fmt has to give the same text that log_text gives, since log
  // lines embed commands this way.
  EXPECT_EQ(fmt::format("proxy: forwarding RadioCommand {}", RadioCommand(cmd::VfoSwap{})),
            "proxy: forwarding RadioCommand VfoSwap");
}

TEST(LogText, States) {
  RxState rx;
  rx.mode = Mode::USB;
  const std::string rx_text = log_text(rx);
  // Checking the start here and the end below pins the field order at both ends without spelling
  // out the whole state. A field added in front or at the back, or a changed default, fails the
  // test.
  EXPECT_TRUE(rx_text.starts_with("RxState { frequency: 0, mode: USB, filter_low: 0, "
                                  "filter_high: 0, agc_mode: Fixed, gain_db: 0.0, "))
      << rx_text;
  // The comma on either side makes this match a complete field called filter, not filter_low or
  // the tail of a longer name.
  EXPECT_NE(rx_text.find(", filter: None, "), std::string::npos);
  EXPECT_TRUE(rx_text.ends_with("superhet_strength: 1.0, origin: None }")) << rx_text;
  rx.filter = FilterPreset::F3;
  rx.origin = ChangeOrigin{3, 17};
  EXPECT_NE(log_text(rx).find(", filter: Some(F3), "), std::string::npos);
  // The first closing brace belongs to ChangeOrigin and the second to RxState, so the optional's
  // parenthesis sits between them.
  EXPECT_TRUE(log_text(rx).ends_with("origin: Some(ChangeOrigin { emitter: 3, seq: 17 }) }"));
  EXPECT_EQ(log_text(ChangeOrigin{3, 17}), "ChangeOrigin { emitter: 3, seq: 17 }");

  const std::string apply = log_text(RadioCommand(cmd::ApplyTxState{}));
  EXPECT_TRUE(apply.starts_with("ApplyTxState(TxState { frequency: 0, mode: LSB, drive: 0, "))
      << apply;
  EXPECT_NE(apply.find("original_mode: None, original_drive: None, "), std::string::npos);
  // A default state has its first anchor at 1500 Hz and the next at 0 Hz. The text matched here
  // runs across the border between them, which also fixes the list separator.
  EXPECT_NE(apply.find("spectral_compressor: SpectralCompressorSettings { anchors: "
                       "[SpectralAnchor { frequency_hz: 1500.0, comp_gain_db: 0.0, "
                       "eq_gain_db: 0.0 }, SpectralAnchor { frequency_hz: 0.0, "),
            std::string::npos)
      << apply;
  EXPECT_TRUE(apply.ends_with("anchor_count: 1, pre_gain_db: 0.0, post_gain_db: 0.0, "
                              "eq_enabled: false, preset: Flat }, origin: None })"))
      << apply;
  // All eight anchors are shown whatever anchor_count is.
  std::size_t anchors = 0;
  // Searching again from at + 1 steps past the match just counted. Starting from at would find the
  // same one forever.
  for (auto at = apply.find("SpectralAnchor {"); at != std::string::npos;
       at = apply.find("SpectralAnchor {", at + 1))
    ++anchors;
  EXPECT_EQ(anchors, 8u);
}

TEST(LogText, KeyerConfig) {
  const std::string text = log_text(RadioCommand(cmd::SetKeyerConfig{}));
  // This pins the defaults of KeyerConfig as well as the layout, so changing a default speed or
  // sidetone has to be matched here.
  EXPECT_TRUE(text.starts_with("SetKeyerConfig(KeyerConfig { mode: IambicB, speed_wpm: 18, "
                               "weight: 50, sidetone_freq: 600, sidetone_volume: 0.7, "
                               "sidetone_delay_ms: 0, hang_time_ms: 300, "))
      << text;
  // Each part is looked for on its own, so the loop does not prove that the parts follow one
  // another. The macro list is split over two of them: one ends after the separator behind BK, the
  // other begins at RR.
  for (std::string_view part :
       {"serial_port: None, dit_pin: CTS, dash_pin: DSR, dit_key: Some('z'), "
        "dash_key: Some('x'), midi_device: None, midi_dit: None, midi_dah: None, ",
        "paddle_memory: Latched, ",
        R"(macros: ["CQ CQ DE <MYCALL> <MYCALL> K", "<CALL> UR 599 599 BK", )",
        R"("RR", "TU 73 EE"], my_call: "", their_call: "" }))"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin " << text;

  KeyerConfig config;
  // A quote is the awkward key to print, because the text itself wraps the key in single quotes
  // and must therefore escape it.
  config.dit_key = U'\'';
  config.dash_key.reset();
  config.midi_dah = MidiBinding{1, MidiMessageKind::NoteOn, 60};
  // Given the bare configuration, log_text prints it without the SetKeyerConfig wrapper seen
  // above.
  const std::string custom = log_text(config);
  EXPECT_NE(custom.find(R"(dit_key: Some('\''), dash_key: None, )"), std::string::npos) << custom;
  EXPECT_NE(custom.find("midi_dah: Some(MidiBinding { channel: 1, kind: NoteOn, number: 60 })"),
            std::string::npos);
  EXPECT_EQ(log_text(MidiBinding{16, MidiMessageKind::ControlChange, 7}),
            "MidiBinding { channel: 16, kind: ControlChange, number: 7 }");
  EXPECT_EQ(fmt::format("{}", KeyerMode::SinglePaddle), "SinglePaddle");
}

TEST(LogText, ProfilesInLogLines) {
  // Profiles and modes go straight into fmt here, without a command around them, and print the
  // same names as inside one.
  EXPECT_EQ(fmt::format("DSP profile switched to {}", DspProfile(dsp_profile::LiteF32{63})),
            "DSP profile switched to LiteF32 { filter_taps: 63 }");
  EXPECT_EQ(fmt::format("[DSP] {} is not available on {} — falling back to {}", Mode::WFM,
                        DspProfile(dsp_profile::LiteUsdx{}), Mode::FM),
            "[DSP] WFM is not available on LiteUsdx — falling back to FM");
}

}  // namespace
}  // namespace corvat::radio_messages::log_text_test
