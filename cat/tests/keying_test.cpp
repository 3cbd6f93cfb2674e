/*
 * Follows a KeyLine from open to drop, with a pseudo-terminal as its port. The first test passes a
 * LineControl that records line changes, so release and exclusive use can be checked without modem
 * lines. The second leaves the default control in place, lets its calls fail and counts the log
 * entries.
 */
#include "corvat/cat/keying.hpp"

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/testing/serial_sim.hpp"

namespace corvat::cat::keying_test {
namespace {

TEST(KeyLine, ReleasedAtOpenAndAtDrop) {
  testing::Pty pty;
  std::vector<std::string> changes;
  LineControl record = [&](int, ControlLine line, bool level) -> std::expected<void, std::error_code> {
    changes.push_back(fmt::format("{}={}", to_string(line), level));
    return {};
  };
  {
    auto key = KeyLine::open(pty.slave_path(), ControlLine::Rts, record);
    ASSERT_TRUE(key) << key.error();
    auto second = KeyLine::open(pty.slave_path(), ControlLine::Dtr, record);
    ASSERT_FALSE(second) << "the port is held for exclusive use";
    EXPECT_TRUE(second.error().starts_with("open keying port " + pty.slave_path() + ": ")) << second.error();
    key->set(true);
    KeyLine moved = std::move(*key);  // dropped while keyed
  }
  // Open lowers both lines, and the refused second open adds nothing. One final RTS=false, not
  // two, shows that the move handed the release on to `moved` and left `key` with none to do.
  EXPECT_EQ(changes, (std::vector<std::string>{"DTR=false", "RTS=false", "RTS=true", "RTS=false"}));
}

TEST(KeyLine, FailuresAreLoggedEveryTime) {
  base::log::Capture capture;
  testing::Pty pty;  // a pseudo-terminal has no modem lines
  {
    auto key = KeyLine::open(pty.slave_path(), ControlLine::Dtr);
    ASSERT_TRUE(key) << key.error();
    key->set(true);
  }
  EXPECT_EQ(capture.count("CW key line toggle (dtr) failed: "), 3u) << "open, key down, drop";
  auto missing = KeyLine::open("/dev/corvat-no-such-port", ControlLine::Rts);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open keying port /dev/corvat-no-such-port: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvat::cat::keying_test
