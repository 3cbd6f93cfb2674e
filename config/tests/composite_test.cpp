/*
 * Tests how composite radios, built from separate sources for transmit, receive audio, spectrum
 * and control, are worked out from the configuration. A shared fixture turns configured radios
 * into entries; role texts are looked up among these, and the composites built from them are
 * either accepted or refused with an exact message. Later tests take accepted entries on to the
 * merging of roles into child radios, and run a whole configuration through the resolver while
 * capturing its log. Sources are compared by their key strings, such as "cat:shack-7300".
 */
#include "corvat/config/composite.hpp"

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"

namespace corvat::config::composite_test {
namespace {

using base::log::Capture;

// A small shack: two CAT radios, two dongles, one FLEX and a manual Hermes host.
struct Shack {
  std::vector<TraditionalCfg> cats;
  std::vector<RtlEntry> rtls;
  std::vector<ManualHostEntry> hosts;

  // Goes through the same conversion functions as a real configuration, so the ids used by the
  // tests are derived rather than typed in. The G90 and the first dongle have no name on purpose:
  // their ids come from model and port, or from the device index.
  Shack() {
    config::TraditionalConfig ic7300;
    ic7300.name = "Shack 7300";
    ic7300.radio = "ic7300";
    ic7300.port = "/dev/ttyACM0";
    config::TraditionalConfig g90;
    g90.radio = "g90";
    g90.port = "/dev/ttyUSB0";
    cats = persist::cat_entries_from_config({ic7300, g90});  // ids "shack-7300", "g90-ttyusb0"
    config::RtlConfig roof;
    roof.device_index = 1;  // id "rtl-1"
    config::RtlConfig named;
    named.name = "Wideband";
    rtls = persist::rtl_entries_from_config({roof, named});
    hosts = config::manual_hosts({config::ManualHost{std::nullopt, "192.168.1.10", "HL2", {}}});  // key "hl2"
  }

  // The result has one element per definition, in the same order, which lets the tests match
  // `out[i]` to the i-th input.
  std::vector<std::expected<CompositeEntry, CompositeError>> convert(const std::vector<CompositeConfig>& cfgs) const {
    return persist::composites_from_config(cfgs, cats, rtls, hosts);
  }
};

CompositeConfig composite(std::optional<std::string> tx, std::optional<std::string> rx,
                          std::optional<std::string> sp, std::optional<std::string> control = std::nullopt,
                          std::optional<std::string> name = std::nullopt) {
  CompositeConfig c;
  c.name = std::move(name);
  // Filled by position, in the order tx, rx_audio, spectrum, control. The four have the same type,
  // so a swap would still compile and quietly test the wrong role.
  c.roles = {std::move(tx), std::move(rx), std::move(sp), std::move(control)};
  return c;
}

TEST(FindRoleSource, LooksUpIdsThenAddressesThenMacs) {
  const Shack s;
  struct Case {
    std::string_view role;
    std::optional<std::string> key;
    std::string_view display;
  } cases[] = {
      {"Shack 7300", "cat:shack-7300", "Shack 7300"},
      {" G90-TTYUSB0 ", "cat:g90-ttyusb0", "Xiegu G90 (CAT)"},
      {"RTL 1", "rtl:rtl-1", "RTL-SDR #1"},
      {"wideband", "rtl:wideband", "Wideband"},
      {"hl2", "hermes-addr:192.168.1.10", "HL2"},
      {" 10.1.2.3 ", "hermes-addr:10.1.2.3", "10.1.2.3"},
      {"00-1c-c0-12-34-56", "hermes-mac:001CC0123456", "00-1c-c0-12-34-56"},
      {"flex1500", std::nullopt, ""},  // FLEX radios never play a role
      {"nobody", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role));
    const auto src = persist::find_role_source(s.cats, s.rtls, s.hosts, c.role);
    // Stops the test if a source is found where none is expected or the reverse; the lines after
    // the `continue` may then read both optionals.
    ASSERT_EQ(src.has_value(), c.key.has_value());
    if (!src) continue;
    EXPECT_EQ(src->key(), *c.key);
    EXPECT_EQ(src->display_name(), c.display);
  }
}

TEST(FindRoleSource, ManualHostKeyWinsOverTheBareAddress) {
  const auto hosts = config::manual_hosts({config::ManualHost{std::nullopt, "192.168.1.10", std::nullopt, {}}});
  const auto src = persist::find_role_source({}, {}, hosts, "192.168.1.10");
  ASSERT_TRUE(src);
  const auto& h = std::get<RoleSource::Hermes>(src->source);
  EXPECT_EQ(h.name, "192.168.1.10");  // the host has no name: its address stands in
  EXPECT_EQ(src->key(), "hermes-addr:192.168.1.10");
  // With neither a MAC nor an address the key is a fixed text that leaves out the name "x".
  const RoleSource unknown{RoleSource::Hermes{"x", std::nullopt, std::nullopt}};
  EXPECT_EQ(unknown.key(), "hermes:unknown");
}

TEST(Composites, Rejections) {
  const Shack s;
  struct Case {
    CompositeConfig cfg;
    CompositeError::Kind kind;
    std::string message;
  };
  auto dup_cats = s;
  // The cases also pin the order of the checks. "g90" is no id in the shack, yet the first two
  // report a missing role, so that check precedes the lookup; a blank role counts as missing and a
  // blank name as none. The third has a receive-only tx but reports the unknown radio first. In
  // the last, "shack-7300" and "Shack 7300" are one radio, so tx and spectrum share a VFO.
  Case cases[] = {
      {composite("g90", std::nullopt, "rtl-1"), CompositeError::Kind::MissingRole,
       "composite 'composite #0' is missing a tx/rx_audio/spectrum role"},
      {composite("g90", "   ", "rtl-1", std::nullopt, "  "), CompositeError::Kind::MissingRole,
       "composite 'composite #0' is missing a tx/rx_audio/spectrum role"},
      {composite("rtl-1", "rtl-1", " ghost\"\\\x01 "), CompositeError::Kind::UnknownRadio,
       "composite 'composite #0' references an unknown radio (tx=\"rtl-1\" rx_audio=\"rtl-1\" "
       "spectrum=\"ghost\\\"\\\\\\u{1}\")"},
      {composite("rtl-1", "g90-ttyusb0", "wideband", std::nullopt, "Bad"), CompositeError::Kind::ReceiveOnlyTx,
       "composite 'Bad': the tx source is an RTL-SDR, which is receive-only. Use a transceiver (CAT or Hermes) as "
       "the tx source."},
      {composite("shack-7300", "rtl-1", "Shack 7300", std::nullopt, "VFO"), CompositeError::Kind::SharedVfo,
       "composite 'VFO': spectrum source is the same radio as tx while rx_audio is a different radio — a single "
       "VFO can't serve both the TX frequency and an independent panadapter. Use a dedicated spectrum source."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Converted one at a time, so an unnamed entry is "composite #0" in its message.
    const auto out = s.convert({c.cfg});
    ASSERT_EQ(out.size(), 1u);
    ASSERT_FALSE(out[0].has_value());
    EXPECT_EQ(out[0].error().kind, c.kind);
    EXPECT_EQ(out[0].error().message, c.message);
  }
}

TEST(Composites, AmbiguousIdsAreRefusedEvenThoughTheLookupPicksOne) {
  Shack s;
  // A second CAT radio and a manual host that derive ids already in use.
  config::TraditionalConfig twin;
  // Becomes "g90-ttyusb0", the id the fixture's G90 already derives from its model and port.
  twin.id = "G90 ttyUSB0";
  twin.radio = "g90";
  twin.port = "/dev/ttyUSB9";
  s.cats.push_back(*persist::cat_entry_from_config(twin));
  // Collides with the dongle's id "rtl-1", so ids must be unique across the kinds of radio and not
  // just within one list.
  s.hosts.push_back(ManualHostEntry{"rtl-1", std::nullopt, Ipv4Address{{10, 0, 0, 1}}});

  // "Amb" has two ambiguous roles, rx_audio and spectrum, and the message names rx_audio, the
  // earlier one. "Amb2" leaves only the spectrum role in doubt.
  const auto out = s.convert({
      composite("shack-7300", " g90-ttyusb0 ", "rtl-1", std::nullopt, "Amb"),
      composite("shack-7300", "shack-7300", "rtl-1", std::nullopt, "Amb2"),
      composite("shack-7300", "shack-7300", "wideband"),
  });
  ASSERT_EQ(out.size(), 3u);
  ASSERT_FALSE(out[0]);
  EXPECT_EQ(out[0].error().message,
            "composite 'Amb': the rx_audio role id 'g90-ttyusb0' is ambiguous — more than one configured radio "
            "derives that id. Give the radios explicit `id`s to disambiguate.");
  ASSERT_FALSE(out[1]);
  EXPECT_EQ(out[1].error().kind, CompositeError::Kind::AmbiguousId);
  EXPECT_TRUE(out[1].error().message.starts_with("composite 'Amb2': the spectrum role id 'rtl-1' is ambiguous"));
  EXPECT_TRUE(out[2]);  // a rejection touches only its own entry
}

TEST(Composites, AcceptedDefinitions) {
  const Shack s;
  CompositeConfig tuned = composite("00-1c-c0-12-34-56", "hl2", "192.168.1.10", "wideband", " Contest ");
  // The mute flag and the spectrum setting are the opposite of the defaults checked on the first
  // entry, so a value that was not carried over would show.
  tuned.tracking.spectrum_follows = SpectrumFollows::Tx;
  tuned.tracking.rx_offset_hz = -250;
  tuned.tx_sequencing.hang_ms = 300;
  tuned.tx_sequencing.rx_mute_on_tx = false;
  // Covers the ways a radio may be shared: one for all roles, one for rx_audio and spectrum, and
  // one for tx and rx_audio with a separate spectrum source.
  const auto out = s.convert({
      composite("shack-7300", "shack-7300", "shack-7300"),
      composite("shack-7300", "rtl-1", "rtl-1", "nobody"),
      tuned,
      composite("g90-ttyusb0", "g90-ttyusb0", "rtl-1"),
  });
  ASSERT_EQ(out.size(), 4u);
  for (const auto& r : out) ASSERT_TRUE(r.has_value()) << r.error().message;

  // One radio in every role; control falls back to tx.
  EXPECT_EQ(out[0]->control_key, "cat:shack-7300");
  EXPECT_EQ(out[0]->spectrum_follows, SpectrumFollows::Rx);
  EXPECT_TRUE(out[0]->rx_mute_on_tx);
  EXPECT_TRUE(out[0]->spectrum_freeze_on_tx);
  EXPECT_EQ(out[0]->display_name(), "Shack 7300 + Shack 7300");
  // A control id that finds nothing is no error.
  EXPECT_EQ(out[1]->control_key, "cat:shack-7300");
  // Unnamed: the tx radio's name and the spectrum radio's; rx_audio takes no part.
  EXPECT_EQ(out[1]->display_name(), "Shack 7300 + RTL-SDR #1");
  // The same Hermes radio by MAC and by address counts as two radios.
  EXPECT_EQ(out[2]->tx.key(), "hermes-mac:001CC0123456");
  EXPECT_EQ(out[2]->spectrum.key(), "hermes-addr:192.168.1.10");
  // An explicit control role wins over the tx fallback, and may even name a dongle.
  EXPECT_EQ(out[2]->control_key, "rtl:wideband");
  EXPECT_EQ(out[2]->name, "Contest");
  EXPECT_EQ(out[2]->display_name(), "Contest");
  EXPECT_EQ(out[2]->spectrum_follows, SpectrumFollows::Tx);
  EXPECT_EQ(out[2]->rx_offset_hz, -250);
  EXPECT_EQ(out[2]->hang_ms, 300u);
  EXPECT_FALSE(out[2]->rx_mute_on_tx);
  EXPECT_EQ(out[3]->display_name(), "Xiegu G90 (CAT) + RTL-SDR #1");
}

TEST(CompositeChild, MergesRolesOfOneRadio) {
  const Shack s;
  const auto out = s.convert({
      composite("shack-7300", "rtl-1", "rtl-1"),
      composite("shack-7300", "rtl-1", "rtl-1", "wideband"),
  });
  ASSERT_TRUE(out[0] && out[1]);
  // The number is the index of the child expected to hold control. The first entry falls back to
  // its tx radio, child 0; the second names "wideband", which plays no other role, so no child has
  // control, hence -1.
  for (const auto& [entry, control_child] : {std::pair{&*out[0], 0}, {&*out[1], -1}}) {
    std::vector<CompositeChild> children;
    CompositeChild::add_or_merge(children, entry->tx, entry->control_key, true, false, false);
    CompositeChild::add_or_merge(children, entry->rx_audio, entry->control_key, false, true, false);
    // Same source as the call before, so this sets a flag on the existing child instead of adding
    // a third.
    CompositeChild::add_or_merge(children, entry->spectrum, entry->control_key, false, false, true);
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0].source.key(), "cat:shack-7300");
    EXPECT_TRUE(children[0].tx && !children[0].rx_audio && !children[0].spectrum);
    EXPECT_EQ(children[1].source.key(), "rtl:rtl-1");
    EXPECT_TRUE(!children[1].tx && children[1].rx_audio && children[1].spectrum);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(children[i].control, i == control_child) << i;
  }
}

TEST(ResolveComposites, LogsAndDropsRejectedEntries) {
  config::ProxyConfig cfg;
  config::TraditionalConfig rig;
  rig.radio = "ic705";
  rig.port = "/dev/ttyACM1";
  // This and the bad host address below must not stop the valid radios from being resolved.
  cfg.traditional = {rig, config::TraditionalConfig{}};  // the second is incomplete
  cfg.rtl = {config::RtlConfig{}};
  cfg.discovery.hosts = {config::ManualHost{std::nullopt, "bad address", std::nullopt, {}}};
  cfg.composite = {
      composite("ic705-ttyacm1", "rtl-0", "rtl-0", std::nullopt, "Good"),
      composite(std::nullopt, std::nullopt, std::nullopt),
      composite("ic705-ttyacm1", "ic705-ttyacm1", "ic705-ttyacm1", std::nullopt, "Also good"),
  };
  // Has to exist before the call below, whose log lines it collects.
  Capture capture;
  const auto accepted = config::resolve_composites(cfg);
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0].display_name(), "Good");
  EXPECT_EQ(accepted[1].display_name(), "Also good");
  // Numbered by position in the configuration, counting from 0, so the refused second entry is #1.
  EXPECT_TRUE(capture.contains("config: composite 'composite #1' is missing a tx/rx_audio/spectrum role — skipping"));
  for (const auto& r : capture.records()) {
    if (r.message.ends_with("— skipping")) {
      EXPECT_EQ(r.target, "corvat_proxy::config");
    }
  }
}

}  // namespace
}  // namespace corvat::config::composite_test
