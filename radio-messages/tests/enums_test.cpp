// The enumerations, the DSP profile and the keyer settings: texts, JSON forms, defaults.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "corvat/radio-messages/dsp_profile.hpp"
#include "corvat/radio-messages/enums.hpp"
#include "corvat/radio-messages/keyer_config.hpp"
#include "describe.hpp"

namespace corvat::radio_messages::enums_test {
namespace {

// Gives an empty string when the text was accepted, so a comparison with an expected message fails
// in that case too.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_json<T>(text);
  return r ? std::string() : r.error().text();
}

TEST(Enums, TextsAndPositionsAreFixed) {
  EXPECT_EQ(to_string(Mode::SPEC), "SPEC");
  // Positions count from 0, so WFM at 13 is the last of the 14 modes counted below.
  EXPECT_EQ(index_of(Mode::WFM), 13u);
  EXPECT_EQ(to_string(Deemphasis::Us50), "Us50");
  EXPECT_EQ(to_string(TxEqPreset::MidEmphasis), "MidEmphasis");
  EXPECT_EQ(from_name<FilterPreset>("F10"), FilterPreset::F10);
  EXPECT_EQ(index_of(FilterPreset::F10), 9u);
  EXPECT_EQ(index_of(FilterPreset::F1), 0u);
  EXPECT_EQ(taps(*from_name<FilterSize>("S16384")), 16384);
  // The position differs from the value: S4096 is third in the list, while taps gives the size
  // itself.
  EXPECT_EQ(index_of(FilterSize::S4096), 2u);
  // A value that names no variant gives empty text instead of failing.
  EXPECT_EQ(to_string(static_cast<FilterSize>(512)), "");
  EXPECT_EQ(from_name<FilterSize>("S512"), std::nullopt);
  EXPECT_EQ(from_name<Mode>("lsb"), std::nullopt);
  // The width in the format applies to the name, so `B` is padded to four characters on the left.
  EXPECT_EQ(fmt::format("{}|{:>4}", NrMode::OmLsa, Vfo::B), "OmLsa|   B");
  // Comparing tuples checks all the counts at once. Adding a variant to one of these enumerations
  // means changing its number here.
  EXPECT_EQ((std::tuple{variant_count<Mode>, variant_count<NrMode>, variant_count<AgcMode>,
                        variant_count<FilterPreset>, variant_count<WaterfallPalette>,
                        variant_count<PaddleEvent>, variant_count<KeyerMode>}),
            (std::tuple{14u, 7u, 5u, 12u, 7u, 4u, 6u}));
}

TEST(Enums, UnknownNamesListTheVariants) {
  // Two variants are joined by `or`; from three on the list begins with `one of`, as in the next
  // check.
  EXPECT_EQ(parse<Vfo>("a").error().text(), "unknown variant `a`, expected `A` or `B`");
  EXPECT_EQ(parse<NrMode>("Nr4").error().text(),
            "unknown variant `Nr4`, expected one of `Off`, `Nr1`, `Nr2`, `Nr3`, `Nr6`, "
            "`MultibandExpander`, `OmLsa`");
  EXPECT_EQ(*parse<Mode>("DIGU"), Mode::DIGU);
}

TEST(Enums, JsonForms) {
  // A variant may also be written as an object whose value is null, the same form a unit command
  // accepts.
  EXPECT_EQ(json::from_json<Mode>(R"({"WFM": null})").value(), Mode::WFM);
  EXPECT_EQ(json::from_json<Mode>(R"( "USB" )").value(), Mode::USB);
  EXPECT_EQ(json::from_json<Mode>(R"("\u0055SB")").value(), Mode::USB);
  // The text is five characters long with its quotes, and column 5 is the closing one.
  EXPECT_EQ(read_error<Mode>(R"("Usb")"),
            "unknown variant `Usb`, expected one of `LSB`, `USB`, `DSB`, `CWL`, `CWU`, `FM`, "
            "`AM`, `SAM`, `DIGL`, `DIGU`, `DRM`, `SPEC`, `TUNE`, `WFM` at line 1 column 5");
  struct Case {
    const char* text;
    // Only the start is compared, which leaves the list of variants and the position out of the
    // table.
    const char* error_start;
  };
  const Case refused[] = {
      {R"(" USB")", "unknown variant ` USB`"},
      {R"("lsb")", "unknown variant `lsb`"},
      {R"({"WFM": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"WFM": {}})", "invalid type: map, expected unit"},
      {R"({"WFM": null, "USB": null})", "expected value"},
      {"13", "expected value"},
      {"null", "expected value"},
      {R"(["USB"])", "expected value"},
  };
  for (const auto& c : refused) {
    const std::string error = read_error<Mode>(c.text);
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.text << " gave " << error;
  }
  EXPECT_TRUE(read_error<FilterSize>(R"("S512")").starts_with("unknown variant `S512`"));
}

// Walks the positions from 0 up to the count, so a new variant is covered without a change here.
// JSON puts the name in quotes and the log text doesn't.
template <class E>
void expect_every_variant_round_trips() {
  for (std::size_t i = 0; i < variant_count<E>; ++i) {
    const E e = variant_at<E>(i);
    const std::string text = json::to_json(e);
    EXPECT_EQ(text, fmt::format("\"{}\"", to_string(e)));
    EXPECT_EQ(json::from_json<E>(text).value(), e) << text;
    EXPECT_EQ(log_text(e), to_string(e));
  }
}

TEST(Enums, EveryVariantRoundTrips) {
  expect_every_variant_round_trips<Mode>();
  expect_every_variant_round_trips<NrMode>();
  expect_every_variant_round_trips<AgcMode>();
  expect_every_variant_round_trips<Deemphasis>();
  expect_every_variant_round_trips<FilterPreset>();
  expect_every_variant_round_trips<FilterSize>();
  expect_every_variant_round_trips<WaterfallPalette>();
  expect_every_variant_round_trips<RxAudioSource>();
  expect_every_variant_round_trips<Vfo>();
  expect_every_variant_round_trips<PaddleEvent>();
  expect_every_variant_round_trips<CompressorMode>();
  expect_every_variant_round_trips<TxEqPreset>();
}

TEST(DspProfile, ReadsEveryForm) {
  using namespace dsp_profile;
  struct Case {
    const char* text;
    DspProfile expected;
  };
  // Fields may come in either order and unknown ones are skipped, even nested ones. LiteQ15 takes
  // its number in an array of one element. 4096 is accepted here, and 4097 is refused in the next
  // test, which pins the upper bound.
  const Case cases[] = {
      {R"("Full")", Full{}},
      {R"({"Full": null})", Full{}},
      {R"("LiteUsdx")", LiteUsdx{}},
      {R"({"LiteF32": {"filter_taps": 127, "note": "x"}})", LiteF32{127}},
      {R"({"LiteF32": {"note": [1, {"a": 2}], "filter_taps": 63}})", LiteF32{63}},
      {R"({"LiteQ15": [31]})", LiteQ15{31}},
      {R"({"LiteQ15": [4096]})", LiteQ15{4096}},
  };
  for (const auto& c : cases) {
    auto profile = DspProfile::from_json(c.text);
    // ASSERT ends the test here, because the next line dereferences the profile.
    ASSERT_TRUE(profile) << c.text << ": " << profile.error().text();
    EXPECT_EQ(*profile, c.expected) << c.text;
  }
  EXPECT_EQ(DspProfile(LiteQ15{31}).filter_taps(), 31u);
  // Full has no tap count of its own and reports 0.
  EXPECT_EQ(DspProfile(Full{}).filter_taps(), 0u);
  EXPECT_EQ(DspProfile(LiteF32{9}).name(), "LiteF32");
}

TEST(DspProfile, RefusesMalformedAndOversizedProfiles) {
  struct Case {
    const char* text;
    const char* error;  // the whole text, or its start when it ends with '*'
  };
  // The bare names fail without a position, so they are compared whole; the starred ones must also
  // carry one. The lower bound is pinned by 0, and 18446744073709551615 is the largest unsigned
  // 64-bit number, which must still be reported as an integer out of range.
  const Case cases[] = {
      {R"("LiteF32")", "invalid type: unit variant, expected struct variant"},
      {R"("LiteQ15")", "invalid type: unit variant, expected struct variant"},
      {R"({"Full": {}})", "invalid type: map, expected unit*"},
      {R"({"LiteF32": null})", "invalid type: null, expected struct variant DspProfile::LiteF32*"},
      {R"({"LiteQ15": []})",
       "invalid length 0, expected struct variant DspProfile::LiteQ15 with 1 element*"},
      {R"({"LiteQ15": [31, 32]})", "trailing characters*"},
      {R"({"LiteF32": {}})", "missing field `filter_taps`*"},
      {R"({"LiteF32": {"filter_taps": 3, "filter_taps": 3}})", "duplicate field `filter_taps`*"},
      {R"({"LiteF32": {"filter_taps": -1}})", "invalid value: integer `-1`*"},
      {R"({"LiteF32": {"filter_taps": 63.0}})", "invalid type: floating point `63.0`*"},
      {R"({"LiteF32": {"filter_taps": "63"}})", "invalid type: string \"63\"*"},
      // The lite chains allocate and run every tap: a client cannot ask for millions.
      {R"({"LiteF32": {"filter_taps": 4097}})", "invalid value: integer `4097`*"},
      {R"({"LiteQ15": [18446744073709551615]})", "invalid value: integer `18446744073709551615`*"},
      {R"({"LiteQ15": [0]})", "invalid value: integer `0`*"},
      {R"("Half")",
       "unknown variant `Half`, expected one of `Full`, `LiteF32`, `LiteQ15`, `LiteUsdx`*"},
  };
  for (const auto& c : cases) {
    auto profile = DspProfile::from_json(c.text);
    // A profile accepted by mistake holds no error, so the test must stop before error() is
    // called.
    ASSERT_FALSE(profile) << c.text;
    const std::string text = profile.error().text();
    std::string_view want = c.error;
    if (want.ends_with('*')) {
      want.remove_suffix(1);
      EXPECT_TRUE(text.starts_with(want) && text.find(" at line 1 column ") != std::string::npos)
          << c.text << " gave " << text;
    } else {
      EXPECT_EQ(text, want) << c.text;
    }
  }
}

TEST(KeyerConfig, DefaultsAndMacros) {
  KeyerConfig config;
  EXPECT_EQ(config.mode, KeyerMode::IambicB);
  EXPECT_EQ(config.speed_wpm, 18);
  EXPECT_EQ(config.weight, 50);
  EXPECT_EQ(config.sidetone_freq, 600u);
  EXPECT_FLOAT_EQ(config.sidetone_volume, 0.7f);
  EXPECT_EQ(config.hang_time_ms, 300u);
  EXPECT_EQ(config.dit_pin, PaddleLine::CTS);
  EXPECT_EQ(config.dash_pin, PaddleLine::DSR);
  EXPECT_EQ(config.dit_key, U'z');
  EXPECT_EQ(config.dash_key, U'x');
  EXPECT_FALSE(config.serial_port || config.midi_device || config.midi_dit || config.midi_dah);
  EXPECT_EQ(config.iambic_b_timing_percent, 33);
  EXPECT_EQ(config.paddle_memory, PaddleMemory::Latched);
  EXPECT_EQ(config.dynamic_ratio_low_wpm, 30);
  EXPECT_EQ(config.dynamic_ratio_high_wpm, 70);
  EXPECT_EQ(config.macros[1], "<CALL> UR 599 599 BK");
  EXPECT_EQ(config.macros[7], "TU 73 EE");

  // With no call sign both placeholders vanish and the blanks around them stay.
  EXPECT_EQ(config.expand_macro(0), "CQ CQ DE   K");
  // Fills both placeholders of macro 0, where the same call sign appears twice.
  config.my_call = "DL1ABC";
  config.their_call = "W1AW";
  EXPECT_EQ(config.expand_macro(0), "CQ CQ DE DL1ABC DL1ABC K");
  EXPECT_EQ(config.expand_macro(1), "W1AW UR 599 599 BK");
  EXPECT_EQ(config.expand_macro(4), "DL1ABC");
  // Macros run from 0 to 7, so 8 is the first index past the end; the largest size_t value below
  // checks the far end. Both give empty text.
  EXPECT_EQ(config.expand_macro(8), "");
  EXPECT_EQ(config.expand_macro(std::size_t(-1)), "");
  // A call sign holding a placeholder is put in as it stands, once.
  config.my_call = "<MYCALL>";
  // The inserted text is not scanned again, or a call sign that contains its own placeholder would
  // expand forever.
  EXPECT_EQ(config.expand_macro(3), "QRZ DE <MYCALL>");

  // Changes to the copy must not show in the original, neither in the macros nor in the call sign.
  KeyerConfig copy = config;
  copy.macros[0] = "TEST";
  copy.my_call = "K1ABC";
  // Also shows that expand_macro builds a new text and leaves the stored macro with its
  // placeholders.
  EXPECT_EQ(config.macros[0], "CQ CQ DE <MYCALL> <MYCALL> K");
  EXPECT_EQ(config.my_call, "<MYCALL>");
  EXPECT_NE(copy, config);
}

}  // namespace
}  // namespace corvat::radio_messages::enums_test
