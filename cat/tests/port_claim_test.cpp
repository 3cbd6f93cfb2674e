#include "corvat/cat/port_claim.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvat/testing/temp_dir.hpp"

namespace corvat::cat::port_claim_test {
namespace {

namespace fs = std::filesystem;

bool all_gone(const PortClaimed& claimed) {
  return std::ranges::all_of(claimed.earlier, [](const base::StopFlag& f) { return f.is_stopped(); });
}

// Two device nodes and the udev name that points at the radio's current one.
struct Ports {
  testing::TempDir dir{"corvat-claim"};
  fs::path first = dir / "ttyUSB0";
  fs::path second = dir / "ttyUSB1";
  fs::path name = dir / "usb-rig-if00";
  Ports() {
    std::ofstream(first).put('x');
    std::ofstream(second).put('x');
    fs::create_symlink(first, name);
  }
  // The cable pulled and plugged in again: the same name, now on the other node.
  void replug() {
    fs::remove(name);
    fs::create_symlink(second, name);
  }
};

// The radio is claimed, not the node its name resolved to once: back under the same name on a
// new node it is the same radio, and once its session has reopened it there, an entry naming
// that node directly claims the same radio too.
TEST(PortClaim, TheClaimFollowsTheRadioAcrossAReplug) {
  struct Case {
    const char* what;
    bool follow;     // the older session reopened the radio after the replug
    bool by_node;    // the newer session names the new node rather than the udev name
  };
  for (const auto& c : {Case{"same name, new node", false, false}, Case{"new node named directly", true, true}}) {
    SCOPED_TRACE(c.what);
    Ports ports;
    auto older = claim_port(ports.name.string());
    ports.replug();
    if (c.follow) follow_port(*older.claim, ports.name.string());
    auto newer = claim_port((c.by_node ? ports.second : ports.name).string());
    EXPECT_FALSE(older.claim->held()) << "the older session is not told";
    EXPECT_EQ(newer.earlier.size(), 1u);
  }
}

// A holds the port; B claims it and waits for A; C claims it while B still waits. B dropping
// its claim before it ever opened the port (its open gave up, a page reloaded twice) does not
// tell C the port is free: A still drives the line.
TEST(PortClaim, ALaterClaimWaitsForWhoeverHoldsThePort) {
  Ports ports;
  auto a = claim_port(ports.name.string());
  auto b = claim_port(ports.name.string());
  auto c = claim_port(ports.first.string());
  b.claim.reset();
  EXPECT_FALSE(all_gone(c)) << "C told the port is free while A holds it";
  a.claim.reset();
  EXPECT_TRUE(all_gone(c));
}

// A network radio is one radio however its host is written; another port is another radio.
TEST(PortClaim, ANetworkRadioIsClaimedByItsHostAndPort) {
  auto older = claim_network_radio("Rig.local", 50001);
  auto other_port = claim_network_radio("rig.local", 50002);
  EXPECT_TRUE(older.claim->held());
  auto newer = claim_network_radio(" rig.local ", 50001);
  EXPECT_FALSE(older.claim->held());
  EXPECT_TRUE(other_port.claim->held());
  EXPECT_EQ(newer.earlier.size(), 1u);
}

// Two radios: radio 1 replugged from one node to another, then radio 0 replugged onto the
// node radio 1 left, and radio 0's page reloaded. Radio 0's newer session takes radio 0 from
// its older one and leaves radio 1's session alone: a claim holds the node its port resolves
// to now, not every node it ever had.
TEST(PortClaim, AReplugOntoANodeAnotherRadioLeftTakesNothingFromIt) {
  testing::TempDir dir{"corvat-claim"};
  const auto node = [&](const char* name) {
    std::ofstream(dir / name).put('x');
    return dir / name;
  };
  const fs::path n = node("ttyACM0"), m = node("ttyACM1"), k = node("ttyACM2");
  const fs::path radio0 = dir / "usb-radio0", radio1 = dir / "usb-radio1";
  const auto plug = [](const fs::path& name, const fs::path& at) {
    fs::remove(name);
    fs::create_symlink(at, name);
  };
  plug(radio1, n);
  plug(radio0, k);
  auto one = claim_port(radio1.string());
  auto zero = claim_port(radio0.string());
  plug(radio1, m);
  follow_port(*one.claim, radio1.string());
  plug(radio0, n);
  follow_port(*zero.claim, radio0.string());
  auto reloaded = claim_port(radio0.string());
  EXPECT_TRUE(one.claim->held()) << "radio 1's session was told its radio was taken over";
  EXPECT_FALSE(zero.claim->held());
  EXPECT_EQ(reloaded.earlier.size(), 1u);
}

}  // namespace
}  // namespace corvat::cat::port_claim_test
