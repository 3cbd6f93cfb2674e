// A Kenwood-style radio answers no set, but refuses one it cannot take with "?;". Slow to say
// so, its "?;" comes just in front of the read-back's own answer, and the driver must not take
// it for the read's "I cannot say" (which would show the set as done, and the dial snap back
// with no word of why). Every dialect alike.
#include <gtest/gtest.h>

#include "driver_outcome.hpp"
#include "driver_rig.hpp"

namespace corvat::cat::kenwood_set_refusal_test {
namespace {

using test::DialectModel;
using test::Strings;
namespace op = test::op;

struct RefusalCase {
  const char* label;
  DialectModel model;
  const char* refused;  // the set the radio answers "?;" (late) and does not take
  test::Calls op;
  Strings sent;
  std::string expected;
};

TEST(KenwoodStyleSets, ARefusalAnsweredAheadOfTheReadBackIsTold) {
  const std::string told = "radio refused the command: it answered \"?;\"";
  const std::vector<RefusalCase> cases = {
      {"FT-991A frequency", DialectModel::Ft991a, "FA007100000", op::set_frequency(7'100'000),
       {"FA007100000", "FA", "FA"}, told},
      {"FTDX3000 frequency", DialectModel::Ftdx3000, "FA07100000", op::set_frequency(7'100'000),
       {"FA07100000", "FA", "FA"}, told},
      {"FTDX3000 mode", DialectModel::Ftdx3000, "MD03", op::set_mode(CatMode::Cw, false), {"MD03", "MD0", "MD0"},
       told},
      {"FT-991A split", DialectModel::Ft991a, "FT3", op::set_split(true), {"FT3", "FT", "FT"}, told},
      {"QMX VFO B frequency", DialectModel::Qmx, "FB00007100000", op::set_vfo_frequency(Vfo::B, 7'100'000),
       {"FB00007100000", "FB", "FB"}, told},
      {"QMX mode", DialectModel::Qmx, "MD3", op::set_mode(CatMode::Cw, false), {"MD3", "MD", "MD"}, told},
      {"FX-4CR frequency", DialectModel::Fx4cr, "FA00007100000", op::set_frequency(7'100'000),
       {"FR", "FA00007100000", "FA", "FA"}, told},
  };
  for (const auto& c : cases) {
    test::DialectPipe p(c.model);
    p.script({c.refused, "?;"});
    p.radio.answer_late(c.refused);
    EXPECT_EQ(p.run(c.op), c.expected) << c.label;
    EXPECT_EQ(p.radio.received(), c.sent) << c.label;
  }
}

// The same "?;" from a radio that took the set is the read's own: the second read shows the
// value set, and the set is done; a radio that answers every read "?;" cannot say, and is
// taken at its word as before.
TEST(KenwoodStyleSets, AReadAnsweredWithAQuestionMarkIsAskedOnce) {
  {
    test::DialectPipe p(DialectModel::Ft991a);
    p.radio.answer_late("FA007100000");
    p.script({"FA007100000", "?;"});
    p.radio.set_value("FA", "007100000");
    EXPECT_EQ(p.run(op::set_frequency(7'100'000)), "ok");
    EXPECT_EQ(p.radio.received(), (Strings{"FA007100000", "FA", "FA"}));
  }
  {
    test::DialectPipe p(DialectModel::Qmx);
    p.script({"SP", "?;"});
    EXPECT_EQ(p.run(op::set_split(true)), "ok");
    EXPECT_EQ(p.radio.received(), (Strings{"SP1", "SP", "SP"}));
  }
}

}  // namespace
}  // namespace corvat::cat::kenwood_set_refusal_test
