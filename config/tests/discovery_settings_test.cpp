/*
 * Pins how the loosely written tables of a discovery configuration become lists and maps keyed by
 * parsed MAC or IPv4 address. The tests feed hand-written entries to the conversion functions and
 * compare both the result and the warnings that a Capture collected meanwhile. A Capture must
 * exist before the call under test, and it is cleared between steps so that a count covers one
 * step alone. The single conversions come first, then discovery_tables runs them together and
 * fixes the order of their warnings. The last test checks that long runs of bad entries are cut
 * short in the log.
 */
#include "corvat/config/discovery_settings.hpp"

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/config/device_entries.hpp"

namespace corvat::config::discovery_settings_test {
namespace {

using base::log::Capture;

// How many warnings of one list are written in full.
constexpr std::size_t shown_in_full = 5;

const MacAddress mac_a{{0x00, 0x1C, 0xC0, 0x12, 0x34, 0x56}};
const MacAddress mac_b{{0x00, 0x1C, 0xC0, 0x00, 0x00, 0x01}};
const Ipv4Address ip_10{{192, 168, 1, 10}};
const Ipv4Address ip_11{{192, 168, 1, 11}};

// The id comes last here, though ManualHost takes it first, so that the many cases without one can
// leave it out.
ManualHost host(std::string addr, std::optional<std::string> name = std::nullopt, config::BandList bands = {},
                std::optional<std::string> id = std::nullopt) {
  return ManualHost{std::move(id), std::move(addr), std::move(name), std::move(bands)};
}

// The map hands over its keys in byte order: '-' before digits, digits before ':', upper case
// before lower. Both spellings of mac_a parse to one address, so the later "00:1c:…" overwrites
// "Upper" with the trimmed "Lower". For mac_b the dashed key comes first, and the blank name of
// the bare key after it must not erase "B first".
TEST(DiscoveryNames, OneEntryPerMacAndTheLastSortedKeyWins) {
  Capture capture;
  const std::map<std::string, std::string> names = {
      {"00:1C:C0:12:34:56", "Upper"},
      {"00:1c:c0:12:34:56", " Lower "},  // sorts after the upper-case key: wins
      {"00-1c-c0-00-00-01", "B first"},
      {"001cc0000001", "   "},  // sorts last but blank: never wins
      {"00:1c:c0:12:34", "Short"},
  };
  const auto out = config::discovery_names(names);
  EXPECT_EQ(out, (std::map<MacAddress, std::string>{{mac_b, "B first"}, {mac_a, "Lower"}}));
  // An exact comparison, so it also proves that the blank name is skipped without a warning. The
  // short key has ten hex digits instead of twelve and is quoted as written.
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"config: ignoring name for malformed MAC 00:1c:c0:12:34"});
  EXPECT_EQ(capture.records().at(0).target, "corvat_proxy::config");
}

// Bands can come from the table keyed by MAC or from a manual host's own list. In both, a later
// entry for the same address replaces the earlier bands and does not merge with them: {1, 2}
// followed by {3, 4} leaves {3, 4} alone.
TEST(DiscoveryRxOnly, ByMacAndByManualHost) {
  Capture capture;
  const std::map<std::string, config::BandList> rx_only = {
      {"00:1C:C0:12:34:56", {{1, 2}}},
      {"00:1c:c0:12:34:56", {{3, 4}}},
      {"001cc0000001", {}},  // empty: skipped silently
      {"nonsense", {{5, 6}}},
  };
  EXPECT_EQ(config::rx_only_by_mac(rx_only), (std::map<MacAddress, config::BandList>{{mac_a, {{3, 4}}}}));
  EXPECT_TRUE(capture.contains("config: ignoring rx_only for malformed MAC nonsense"));

  capture.clear();
  const std::vector<ManualHost> hosts = {
      host("192.168.1.10:1024", std::nullopt, {{1, 2}}),
      host("radio.local", std::nullopt, {{9, 9}}),
      host("192.168.1.11", std::nullopt, {}),
      host(" 192.168.1.10 ", std::nullopt, {{7, 8}}),  // same address, later: wins
  };
  EXPECT_EQ(config::manual_host_rx_only(hosts), (std::map<Ipv4Address, config::BandList>{{ip_10, {{7, 8}}}}));
  EXPECT_TRUE(capture.records().empty());  // the bad host is reported by manual_host_addrs only
}

// A space sorts before '1', so the spaced key is handled first and then overwritten as a whole:
// neither its command nor its 5 survives in the entry for 192.168.1.10.
TEST(DiscoveryHooks, TrimmedKeysCommandsAndCollisions) {
  Capture capture;
  const std::map<std::string, HermesHooks> hooks = {
      {" 192.168.1.10", {"  on-spaced  ", std::nullopt, 5}},
      {"192.168.1.10", {"on", std::nullopt, std::nullopt}},  // sorts after the spaced key: wins
      {"192.168.1.11", {" ", "  ", 99}},                      // no command: dropped silently
      {"192.168.1.12", {std::nullopt, " off ", std::nullopt}},
      {"192.168.1.13:80", {"x", std::nullopt, std::nullopt}},
      {"192", {std::nullopt, std::nullopt, std::nullopt}},
  };
  const auto out = config::discovery_hooks(hooks);
  EXPECT_EQ(out, (std::map<Ipv4Address, HermesHooks>{
                     {ip_10, {"on", std::nullopt, std::nullopt}},
                     {Ipv4Address{{192, 168, 1, 12}}, {std::nullopt, "off", std::nullopt}},
                 }));
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    "config: discovery.hooks key 192 is not an IPv4 address — skipping",
                                    "config: discovery.hooks key 192.168.1.13:80 is not an IPv4 address — skipping",
                                }));
}

TEST(DiscoveryHosts, AddressesNamesAndIds) {
  Capture capture;
  const std::vector<ManualHost> hosts = {
      host("192.168.1.10:1024", " Hermes Lite "),
      host("192.168.001.11", "Leading zero"),
      host("radio.local"),
      host(" 192.168.1.11 ", "  "),
      host("192.168.1.10", std::nullopt, {}, " Main "),
      host("   "),
  };
  EXPECT_EQ(config::manual_host_addrs(hosts),
            (std::vector<std::pair<Ipv4Address, std::optional<std::string>>>{
                {ip_10, "Hermes Lite"}, {ip_11, std::nullopt}, {ip_10, std::nullopt}}));
  // The address is trimmed before it is quoted, which is why the message for the blank host ends
  // right after "IP ".
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    "config: ignoring manual Hermes host with invalid IP 192.168.001.11",
                                    "config: ignoring manual Hermes host with invalid IP radio.local",
                                    "config: ignoring manual Hermes host with invalid IP ",
                                }));

  capture.clear();
  // The id is the slug of the host's own id, else of its name, else of its address: " Main " gives
  // "main", " Hermes Lite " gives "hermes-lite", and the blank name falls through to
  // "192-168-1-11". Bad hosts are dropped silently here, so that using both functions on one list
  // does not report them twice.
  EXPECT_EQ(config::manual_hosts(hosts), (std::vector<ManualHostEntry>{
                                             {"hermes-lite", "Hermes Lite", ip_10},
                                             {"192-168-1-11", std::nullopt, ip_11},
                                             {"main", std::nullopt, ip_10},
                                         }));
  EXPECT_TRUE(capture.records().empty());

  // The id from "addr" is taken whole, port digits included.
  EXPECT_EQ(config::radio_id(host("192.168.1.10:1024")), "192-168-1-10-1024");
  // A blank address leaves nothing to build an id from, so the fallback "radio" keeps the id from
  // being empty.
  EXPECT_EQ(config::radio_id(host("   ")), "radio");
}

TEST(DiscoveryTables, AllSixInHandOverOrder) {
  DiscoveryConfig d;
  d.disabled = {"00:1c:c0:12:34:56", "bad-mac", "001CC0123456"};
  d.names = {{"bad-name-mac", "x"}, {"001cc0000001", "B"}};
  d.rx_only = {{"bad-rx-mac", {{1, 2}}}};
  d.hosts = {host("192.168.1.10", "HL2", {{1, 2}}), host("nope")};
  d.hooks = {{"bad-hook", {"x", std::nullopt, std::nullopt}}};
  Capture capture;
  const auto t = persist::discovery_tables(d);
  // Both spellings parse to mac_a, and this table is a list and not a map, so nothing merges them.
  EXPECT_EQ(t.disabled, (std::vector<MacAddress>{mac_a, mac_a}));  // duplicates stay
  EXPECT_EQ(t.names, (std::map<MacAddress, std::string>{{mac_b, "B"}}));
  EXPECT_TRUE(t.rx_only.empty());
  EXPECT_EQ(t.manual_host_rx_only, (std::map<Ipv4Address, config::BandList>{{ip_10, {{1, 2}}}}));
  EXPECT_TRUE(t.hooks.empty());
  EXPECT_EQ(t.manual_hosts.size(), 1u);
  // Hooks are reported before hosts, although the hosts were filled in first above. "nope" appears
  // once, even though the host list feeds more than one table.
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    "config: ignoring malformed disabled MAC bad-mac",
                                    "config: ignoring name for malformed MAC bad-name-mac",
                                    "config: ignoring rx_only for malformed MAC bad-rx-mac",
                                    "config: discovery.hooks key bad-hook is not an IPv4 address — skipping",
                                    "config: ignoring manual Hermes host with invalid IP nope",
                                }));
  EXPECT_EQ(persist::discovery_tables(DiscoveryConfig{}), DiscoveryTables{});
}

// One document may hold thousands of malformed entries: a few are named, the rest counted.
TEST(DiscoveryWarnings, RepeatedWarningsOfOneListAreSummarised) {
  // Twelve bad entries give five full warnings and a summary of 12 - 5 = 7. The valid address
  // stands after them, which shows that parsing goes on once the warnings have stopped.
  Capture capture;
  std::vector<std::string> disabled(12, "not a mac");
  disabled.push_back("00:1C:C0:12:34:56");
  EXPECT_EQ(config::disabled_macs(disabled), (std::vector<MacAddress>{mac_a}));
  EXPECT_EQ(capture.count("ignoring malformed disabled MAC not a mac"), shown_in_full);
  EXPECT_EQ(capture.count("config: … and 7 more malformed disabled MACs"), 1u);

  capture.clear();
  std::map<std::string, std::string> names;
  // The number keeps the keys distinct, as a map would merge equal ones. "bad 0" holds only the
  // four hex digits b, a, d and 0, so it cannot pass as a MAC.
  for (int i = 0; i < 6; ++i) names.emplace(fmt::format("bad {}", i), "x");
  config::discovery_names(names);
  EXPECT_EQ(capture.count("ignoring name for malformed MAC"), shown_in_full);
  EXPECT_TRUE(capture.contains("config: … and 1 more names for malformed MACs"));

  capture.clear();
  config::disabled_macs(std::vector<std::string>(shown_in_full, "bad"));
  EXPECT_EQ(capture.messages().size(), shown_in_full);  // nothing left to summarise

  // CAT entries that name neither a serial rig nor a network one.
  capture.clear();
  // A default entry has no host, port or radio, so all 300 are dropped: five are named and 300 - 5
  // = 295 counted.
  EXPECT_TRUE(persist::cat_entries_from_config(std::vector<TraditionalConfig>(300)).empty());
  EXPECT_EQ(capture.count("config: skipping the CAT entry "), shown_in_full);
  EXPECT_TRUE(capture.contains("config: … and 295 more incomplete CAT entries skipped"));
}

}  // namespace
}  // namespace corvat::config::discovery_settings_test
