#include "corvat/base/claim_table.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvat::base::claim_table_test {
namespace {

bool all_gone(const std::vector<StopFlag>& earlier) {
  return std::ranges::all_of(earlier, [](const StopFlag& f) { return f.is_stopped(); });
}

// A holds the thing; B claims it and waits for A; C claims it while B still waits. B giving up
// before it ever held the thing (its open gave up, a page reloaded twice) must not tell C the
// thing is free while A still has it: C waits for every earlier holder.
TEST(ClaimTable, AClaimWaitsForEveryEarlierHolderNotOnlyTheOneItDisplaced) {
  ClaimTable<std::string> table;
  auto a = table.claim({"rig"});
  EXPECT_TRUE(a.earlier.empty());
  auto b = table.claim({"rig"});
  auto c = table.claim({"rig"});
  EXPECT_FALSE(a.claim->held());
  EXPECT_FALSE(b.claim->held());
  EXPECT_TRUE(c.claim->held());
  ASSERT_EQ(c.earlier.size(), 2u);

  b.claim.reset();
  EXPECT_FALSE(all_gone(c.earlier)) << "A still holds the thing";
  a.claim.reset();
  EXPECT_TRUE(all_gone(c.earlier));
  EXPECT_TRUE(table.claimed_by_other("rig", nullptr));
  c.claim.reset();
  EXPECT_FALSE(table.claimed_by_other("rig", nullptr));
}

// Claims that share any name are on one thing; the names a holder goes by after a replug
// replace those it had (the old node may be another radio's by then).
TEST(ClaimTable, ClaimsSharingANameAreOnOneThing) {
  struct Case {
    std::vector<std::string> first, later;
    std::vector<std::string> now;  // the first claim's names before the later one; empty: unchanged
    bool displaced;
  };
  const std::vector<Case> cases = {
      {{"by-id/rig", "ttyUSB0"}, {"by-id/rig", "ttyUSB1"}, {}, true},                        // same name, new node
      {{"by-id/rig", "ttyUSB0"}, {"ttyUSB0"}, {}, true},                                     // the node named directly
      {{"by-id/rig", "ttyUSB0"}, {"ttyUSB1"}, {}, false},                                    // another port
      {{"by-id/rig", "ttyUSB0"}, {"ttyUSB1"}, {"by-id/rig", "ttyUSB1"}, true},               // the first followed a replug
      {{"by-id/rig", "ttyUSB0"}, {"by-id/other", "ttyUSB0"}, {"by-id/rig", "ttyUSB1"}, false},  // its old node reused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.later.front() + " " + c.later.back());
    ClaimTable<std::string> table;
    auto first = table.claim(c.first);
    if (!c.now.empty()) first.claim->known_as(c.now);
    auto later = table.claim(c.later);
    EXPECT_EQ(!first.claim->held(), c.displaced);
    EXPECT_EQ(later.earlier.size(), c.displaced ? 1u : 0u);
  }
}

// A holder that lets go leaving the thing in use (a radio it may have left keyed) tells the
// claims that displaced it, when it says so after they were made too; others hear nothing.
TEST(ClaimTable, ALaterClaimHearsThatAnEarlierHolderLeftTheThingInUse) {
  ClaimTable<std::string> table;
  auto a = table.claim({"rig"});
  auto b = table.claim({"rig"});
  auto other = table.claim({"other"});
  EXPECT_FALSE(b.claim->earlier_left_in_use());
  a.claim->leave_in_use();
  a.claim.reset();
  EXPECT_TRUE(b.claim->earlier_left_in_use());
  EXPECT_FALSE(other.claim->earlier_left_in_use());
  auto c = table.claim({"rig"});
  EXPECT_FALSE(c.claim->earlier_left_in_use()) << "b left nothing in use";
}

}  // namespace
}  // namespace corvat::base::claim_table_test
