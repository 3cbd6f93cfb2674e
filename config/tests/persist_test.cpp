/*
 * Pins the path from the raw configuration structs for CAT radios, RTL-SDR dongles and FLEX-1500s
 * to the device entries built from them. The text helpers come first (slugs, MAC and IPv4 parsing,
 * trimming), because the ids, names and links of the entries rest on the same rules. The entry
 * tests then set a few fields, convert, and check the ids, display names, defaults and fallbacks.
 * Where input is dropped or replaced, a Capture created before the call shows whether the operator
 * is told.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvat/base/log.hpp"
#include "corvat/config/device_entries.hpp"
#include "corvat/config/ids.hpp"

namespace corvat::config::persist_test {
namespace {

using base::log::Capture;

// A run of characters other than ASCII letters and digits becomes one '-', and none is left at
// either end: "  My  Radio!! " gives "my-radio". A '-' in the input counts as a separator too, so
// "---" leaves nothing and falls back to "radio", which keeps a slug from being empty.
TEST(Slugify, LowerCasesAndCollapsesSeparators) {
  struct Case {
    std::string_view text, slug;
  } cases[] = {
      {"IC-7300 Shack", "ic-7300-shack"},
      {"  My  Radio!! ", "my-radio"},
      {"a_b.c", "a-b-c"},
      {"Rig #2", "rig-2"},
      {"", "radio"},
      {"---", "radio"},
      {"\u00e9\u00e8\u00ea", "radio"},       // non-ASCII letters only
      {"ab\u00e9cd", "ab-cd"},                // one non-ASCII letter is one separator
      {"a\u00e9\u00e8/ b", "a-b"},            // a mixed run is still one separator
      {"/dev/ttyUSB0", "dev-ttyusb0"},
      {"ALREADY-slug", "already-slug"},
  };
  for (const auto& c : cases) EXPECT_EQ(persist::slugify(c.text), c.slug) << '"' << c.text << '"';
}

// Parsing drops whatever is not a hex digit and then counts what is left, so the position of
// separators does not matter: "00:1cx:c0g:12:34:zz56" reduces to 001cc0123456. Stray letters from
// a to f would count as digits.
TEST(ParseMac, AcceptsAnySeparatorsAndCaseButExactlyTwelveDigits) {
  const MacAddress expected{{0x00, 0x1C, 0xC0, 0x12, 0x34, 0x56}};
  for (std::string_view text : {"00:1c:c0:12:34:56", "00-1C-C0-12-34-56", "001cc0123456", "001c.c012.3456",
                                "  00:1C:c0:12:34:56 ", "00:1cx:c0g:12:34:zz56" /* g..z dropped */}) {
    EXPECT_EQ(MacAddress::parse(text), expected) << text;
  }
  // These leave 11, 13, 0 and 1 hex digits ("hello" contributes its 'e'). Nothing is padded or cut
  // to reach twelve.
  for (std::string_view text : {"00:1c:c0:12:34:5", "00:1c:c0:12:34:56:7", "", "hello"}) {
    EXPECT_EQ(MacAddress::parse(text), std::nullopt) << text;
  }
  // Both text forms are upper case whatever the input looked like, so an address does not return
  // in the spelling it was read from.
  EXPECT_EQ(expected.to_string(), "00:1C:C0:12:34:56");
  EXPECT_EQ(expected.hex(), "001CC0123456");
}

// Nothing is trimmed or stripped here: a leading space, a sign, a port or a leading zero each
// fail. A caller that allows spaces or a port must remove them before calling.
TEST(ParseIpv4, IsStrictDottedDecimal) {
  EXPECT_EQ(persist::parse_ipv4("192.168.1.20"), (Ipv4Address{{192, 168, 1, 20}}));
  EXPECT_EQ(persist::parse_ipv4("0.0.0.0"), (Ipv4Address{}));
  EXPECT_EQ(persist::parse_ipv4("255.255.255.255"), (Ipv4Address{{255, 255, 255, 255}}));
  for (std::string_view bad : {"192.168.1.020", "256.1.1.1", "1.2.3", "1.2.3.4.5", " 1.2.3.4", "1.2.3.4:1024",
                               "+1.2.3.4", "1..3.4", "1234.1.1.1", "radio.local", ""}) {
    EXPECT_EQ(persist::parse_ipv4(bad), std::nullopt) << bad;
  }
}

// White space goes beyond ASCII: U+2003 and U+00A0 are trimmed as well. Spaces inside the text
// stay, and a result that is present is never empty.
TEST(TrimmedNonEmpty, TrimsUnicodeWhiteSpaceAndDropsBlank) {
  EXPECT_EQ(persist::trimmed_non_empty(std::nullopt), std::nullopt);
  EXPECT_EQ(persist::trimmed_non_empty(" \t\u2003 "), std::nullopt);
  EXPECT_EQ(persist::trimmed_non_empty("\u00a0 a b \n"), "a b");
}

// Leaves host unset, because a host would turn the entry into a network one.
TraditionalConfig serial(std::string radio, std::string port) {
  TraditionalConfig c;
  c.radio = std::move(radio);
  c.port = std::move(port);
  return c;
}

// An id is the slug of the configured id, else of the name, else of the radio joined with the last
// part of the port, or with the host. The display name does not use the id: with_id is listed as
// "Shack G90" although its id is "main-rig".
TEST(CatEntries, DerivesIdsAndDisplayNames) {
  struct Case {
    TraditionalConfig cfg;
    std::string_view id, display;
  };
  // Without a radio the id starts with "cat", and the dots of the host turn into dashes:
  // "cat-192-168-1-20".
  TraditionalConfig net;
  net.host = "192.168.1.20";
  TraditionalConfig named = serial("g90", "/dev/ttyUSB0");
  named.name = "  Shack G90  ";
  TraditionalConfig with_id = named;
  with_id.id = " Main Rig ";
  // The id also splits at backslashes and yields "com3", while the display name keeps the whole
  // Windows path.
  TraditionalConfig windows_port = serial("qmx", "C:\\ports\\COM3");
  // The text after the last slash is "..", which has no letter or digit, so the id is just "qmx".
  // A port ending in a slash loses its part of the id in the same way, but its display name still
  // shows "usb-Yaesu".
  TraditionalConfig dotdot = serial("qmx", "/dev/..");
  Case cases[] = {
      {serial("ic7300", "/dev/ttyACM0"), "ic7300-ttyacm0", "IC-7300 (CAT) [ttyACM0]"},
      {net, "cat-192-168-1-20", "Icom (LAN) [192.168.1.20]"},
      {named, "shack-g90", "Shack G90"},
      {with_id, "main-rig", "Shack G90"},
      {windows_port, "qmx-com3", "QMX+ (CAT) [C:\\ports\\COM3]"},
      {dotdot, "qmx", "QMX+ (CAT) [/dev/..]"},
      {serial("ft991a", "/dev/serial/by-id/usb-Yaesu/"), "ft991a", "FT-991A (CAT) [usb-Yaesu]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    EXPECT_EQ(persist::cat_id(c.cfg), c.id);
    const auto entry = persist::cat_entry_from_config(c.cfg);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->id, c.id);
    EXPECT_EQ(entry->display_name(), c.display);
  }
}

TEST(CatEntries, SerialAndNetworkEntries) {
  Capture capture;
  // A network entry ignores port and radio for its link and model.
  TraditionalConfig net = serial("g90", "/dev/ttyUSB0");
  // A host that is not blank decides the kind of entry, even with a port and radio set.
  net.host = "  10.0.0.5 ";
  net.username = "op";
  net.password = "s3cret";
  const auto n = persist::cat_entry_from_config(net);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->model, CatModel::IcomNet);
  // For a network entry the port field holds the trimmed host, not the serial device.
  EXPECT_EQ(n->port, "10.0.0.5");
  ASSERT_TRUE(n->net);
  // The configuration sets no network port here, so 50001 is the default.
  EXPECT_EQ(*n->net, (NetCfg{"10.0.0.5", 50001, "op", "s3cret"}));
  EXPECT_TRUE(n->cat_spectrum);
  // The id still comes from radio and port, so adding a host to a serial entry leaves its id
  // unchanged.
  EXPECT_EQ(n->id, "g90-ttyusb0");
  // Keeps the host, which sits in the port field, from being passed on as a serial device.
  EXPECT_EQ(n->radio_options().serial_port, std::nullopt);

  // Unknown model: kept, as an X6100 without the rig scope; the port keeps its spaces.
  const auto s = persist::cat_entry_from_config(serial("TS-2000", " /dev/ttyUSB1 "));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->model, CatModel::X6100);
  EXPECT_FALSE(s->cat_spectrum);
  EXPECT_EQ(s->port, " /dev/ttyUSB1 ");
  EXPECT_EQ(s->net, std::nullopt);
  EXPECT_EQ(s->radio_options().serial_port, " /dev/ttyUSB1 ");
  EXPECT_TRUE(s->rf_gain_poll);

  // The rig scope defaults on for the Icom serial models, and the key overrides it.
  EXPECT_TRUE(persist::cat_entry_from_config(serial(" IC-705 ", "/dev/ttyACM1"))->cat_spectrum);
  auto off = serial("ic705", "/dev/ttyACM1");
  off.cat_spectrum = false;
  EXPECT_FALSE(persist::cat_entry_from_config(off)->cat_spectrum);
  EXPECT_EQ(capture.count("incomplete CAT entry"), 0u);
}

// Blank counts as absent: blank_host is judged as a serial entry without its fields, and
// blank_radio as one without a radio. The complete entries at both ends keep their order, so a bad
// entry does not stop the rest.
TEST(CatEntries, IncompleteEntriesAreDroppedWithAWarning) {
  TraditionalConfig blank_host;
  blank_host.host = "   ";
  TraditionalConfig no_radio;
  no_radio.port = "/dev/ttyUSB0";
  TraditionalConfig blank_radio = serial(" ", "/dev/ttyUSB0");
  TraditionalConfig no_port;
  no_port.radio = "ic7300";
  const std::vector<TraditionalConfig> cfgs = {serial("qmx", "/dev/a"), blank_host, no_radio, blank_radio,
                                               no_port, serial("g90", "/dev/b")};
  Capture capture;
  const auto entries = persist::cat_entries_from_config(cfgs);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "qmx-a");
  EXPECT_EQ(entries[1].id, "g90-b");
  // Six entries less the two kept. Four is below the limit of five, so each dropped entry gets its
  // own line.
  EXPECT_EQ(capture.count("config: skipping the CAT entry "), 4u);
  // Each names the entry and what it lacks.
  EXPECT_TRUE(capture.contains("config: skipping the CAT entry \"cat-ttyusb0\", which has no `radio` — a serial rig "
                               "needs both `port` (its serial device) and `radio` (its model), a network one `host`"));
  EXPECT_TRUE(capture.contains("config: skipping the CAT entry \"ic7300\", which has no `port` — a serial rig needs "
                               "both `port` (its serial device) and `radio` (its model), a network one `host`"));
  // The discovery conversions log under "corvat_proxy::config", so the two groups of warnings
  // carry different targets.
  for (const auto& r : capture.records()) EXPECT_EQ(r.target, "corvat_config::persist");
}

// The value is matched trimmed and without regard to case, but the warning quotes it and the
// radio's name as written, spaces included. A blank value counts as absent and stays silent. An
// unknown one only turns keying off; the entry itself is kept.
TEST(CatEntries, CwKeyLine) {
  struct Case {
    std::optional<std::string> name, line;
    std::optional<CwKeyLine> expected;
    std::string_view warning;  // empty: none
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {std::nullopt, " RTS ", CwKeyLine::Rts, ""},
      {std::nullopt, "dtr", CwKeyLine::Dtr, ""},
      {std::nullopt, "  ", std::nullopt, ""},
      {std::nullopt, "cts",
       std::nullopt,
       "config: traditional radio (unnamed) has unrecognized cw_key_line cts — disabling serial keying (expected "
       "\"dtr\" or \"rts\")"},
      {" Rig ", " CTS ", std::nullopt, "config: traditional radio  Rig  has unrecognized cw_key_line  CTS  —"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.value_or("(absent)"));
    // Created anew for each case, so that one case's warning cannot satisfy or spoil the next.
    Capture capture;
    auto cfg = serial("qmx", "/dev/ttyACM0");
    cfg.name = c.name;
    cfg.cw_key_line = c.line;
    EXPECT_EQ(persist::cat_entry_from_config(cfg)->cw_key_line, c.expected);
    // No expected warning means no record of any kind, whereas an expected one is matched as a
    // part of the message, which lets the last case give only its beginning.
    if (c.warning.empty()) {
      EXPECT_TRUE(capture.records().empty());
    } else {
      EXPECT_TRUE(capture.contains(c.warning));
    }
  }
}

// Two rules for text meet here. Audio device names are copied untouched, so an empty one stays
// present and empty. The key port and the hook commands are trimmed, and a blank one becomes
// absent.
TEST(CatEntries, FieldsAndRadioOptions) {
  auto cfg = serial("ftdx10", "/dev/ttyUSB3");
  cfg.baud = 4800;
  cfg.audio_in = "";
  cfg.audio_out = " hw:1 ";
  cfg.cw_key_port = "  ";
  cfg.pre_connect = "  rigctl on ";
  cfg.post_disconnect = " ";
  cfg.power_on_timeout_secs = 7;
  cfg.tx_audio_gain_db = -3.5;
  cfg.rx_only_bands = {{1, 2}};
  const auto e = persist::cat_entry_from_config(cfg);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->baud, 4800u);
  EXPECT_EQ(e->audio_in, "");  // copied as written
  EXPECT_EQ(e->audio_out, " hw:1 ");
  EXPECT_EQ(e->cw_key_port, std::nullopt);
  EXPECT_EQ(e->pre_connect, "rigctl on");
  EXPECT_EQ(e->post_disconnect, std::nullopt);
  EXPECT_EQ(e->iq_source, std::nullopt);
  EXPECT_EQ(e->rx_only_bands, (config::BandList{{1, 2}}));

  const auto o = e->radio_options();
  EXPECT_EQ(o.serial_port, "/dev/ttyUSB3");
  EXPECT_EQ(o.power_on_timeout, std::chrono::seconds(7));
  EXPECT_EQ(o.tx_audio_gain_db, -3.5);
  EXPECT_EQ(o.audio_out, " hw:1 ");
  EXPECT_TRUE(o.rf_gain_poll);

  // No timeout is a zero wait; one too long for a duration saturates rather than wrapping.
  auto t = *e;
  t.power_on_timeout_secs.reset();
  EXPECT_EQ(t.radio_options().power_on_timeout, std::chrono::seconds(0));
  // Converted to a signed 64-bit count without a check, 2^64 - 1 seconds would become -1, which
  // the test for a positive duration catches.
  t.power_on_timeout_secs = std::numeric_limits<std::uint64_t>::max();
  EXPECT_GT(t.radio_options().power_on_timeout, std::chrono::seconds(0));
}

// The id is taken from the name, else "rtl-" with the serial, else "rtl-" with the device index. A
// gain that is not configured stays absent and does not become 0.
TEST(RtlEntries, DefaultsIdsAndGain) {
  const RtlConfig empty;
  const auto e = persist::rtl_entry_from_config(empty);
  EXPECT_EQ(e.id, "rtl-0");
  EXPECT_EQ(e.display_name(), "RTL-SDR #0");
  EXPECT_EQ(e.frequency, 100'000'000u);
  EXPECT_EQ(e.sample_rate, 2'400'000u);
  EXPECT_EQ(e.gain, std::nullopt);
  EXPECT_TRUE(e.dc_block);
  EXPECT_FALSE(e.bias_tee);
  EXPECT_EQ(e.rx_only_bands, RtlConfig::default_rx_only_bands());

  RtlConfig by_serial;
  // The outer spaces are trimmed and the inner one becomes a dash. The serial wins over the index
  // for the id, but the display name below still shows index 3.
  by_serial.serial = " 0000 0001 ";
  by_serial.device_index = 3;
  EXPECT_EQ(persist::rtl_id(by_serial), "rtl-0000-0001");
  EXPECT_EQ(persist::rtl_entry_from_config(by_serial).display_name(), "RTL-SDR #3");
  RtlConfig by_index;
  by_index.device_index = 2;
  // A blank name counts as none, so the id falls through to the index.
  by_index.name = "  ";
  EXPECT_EQ(persist::rtl_id(by_index), "rtl-2");
  RtlConfig named = by_index;
  named.name = " Roof Dongle ";
  EXPECT_EQ(persist::rtl_id(named), "roof-dongle");
  EXPECT_EQ(persist::rtl_entry_from_config(named).display_name(), "Roof Dongle");

  // Gain is stored in tenths of a dB, with halves rounded away from zero: 12.45 gives 124.5 and
  // then 125, -0.05 gives -0.5 and then -1. NaN becomes 0, and values outside the 32-bit range
  // stop at its ends. That has to be settled before the conversion, since casting such a double to
  // an integer is undefined behaviour in C++.
  struct GainCase {
    double db;
    std::int32_t tenths;
  } gains[] = {
      {12.45, 125},
      {-0.05, -1},
      {20.0, 200},
      {0.04, 0},
      {std::nan(""), 0},
      {1e12, std::numeric_limits<std::int32_t>::max()},
      {-1e12, std::numeric_limits<std::int32_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::max()},
  };
  for (const auto& g : gains) {
    RtlConfig c;
    c.gain_db = g.db;
    EXPECT_EQ(persist::rtl_entry_from_config(c).gain, g.tenths) << g.db;
  }
}

// An antenna that is not configured ends up as Pa without a warning, so a default configuration
// logs nothing.
TEST(FlexEntries, DefaultsAndAntennas) {
  Capture capture;
  const auto e = persist::flex_entries_from_config({Flex1500Config{}});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].id, "flex1500");
  EXPECT_EQ(e[0].frequency, 14'100'000u);
  EXPECT_EQ(e[0].lo_offset_hz, 3800);
  EXPECT_TRUE(e[0].dc_block);
  EXPECT_TRUE(e[0].iq_balance);
  EXPECT_EQ(e[0].rx_antenna, FlexAntenna::Pa);
  EXPECT_EQ(e[0].tx_antenna, FlexAntenna::Pa);
  EXPECT_TRUE(capture.records().empty());

  // The empty optional stands for both an absent and an unknown antenna; only the warning tells
  // them apart. An empty string counts as a value that was given, so it warns.
  struct Case {
    std::optional<std::string> text;
    std::optional<FlexAntenna> expected;
    bool warns;
  } cases[] = {
      {"ANT", FlexAntenna::Pa, false},       {" Antenna ", FlexAntenna::Pa, false},
      {"xvrx", FlexAntenna::Xvrx, false},    {"XVTX_COM", FlexAntenna::XvtxCom, false},
      {"com", FlexAntenna::XvtxCom, false},  {"Test", FlexAntenna::Bite, false},
      {"", std::nullopt, true},              {" Rx2 ", std::nullopt, true},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    capture.clear();
    EXPECT_EQ(persist::parse_flex_antenna(c.text), c.expected) << c.text.value_or("(absent)");
    EXPECT_EQ(capture.count("unknown FLEX-1500 antenna"), c.warns ? 1u : 0u);
  }
  capture.clear();
  (void)persist::parse_flex_antenna(" Rx2 ");
  // The text is quoted trimmed and in lower case, unlike the cw_key_line warning, which quotes it
  // as written.
  EXPECT_TRUE(capture.contains("unknown FLEX-1500 antenna 'rx2', using the antenna jack"));

  Flex1500Config c;
  c.name = " Flex Shack ";
  c.tx_antenna = "";
  c.lo_offset_hz = -12000;  // an LO below the dial keeps its sign
  // Drops the 'rx2' warning, so the count below belongs to this conversion alone.
  capture.clear();
  const auto f = persist::flex_entry_from_config(c);
  EXPECT_EQ(f.id, "flex-shack");
  EXPECT_EQ(f.name, "Flex Shack");
  EXPECT_EQ(f.lo_offset_hz, -12000);
  EXPECT_EQ(f.tx_antenna, FlexAntenna::Pa);
  // Just one warning: the empty tx_antenna causes it, while the unset rx_antenna stays silent.
  EXPECT_EQ(capture.count("unknown FLEX-1500 antenna ''"), 1u);
}

}  // namespace
}  // namespace corvat::config::persist_test
