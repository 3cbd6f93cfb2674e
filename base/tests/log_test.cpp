#include "corvat/base/log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/base/log_repeats.hpp"

namespace corvat::base::log::log_test {
namespace {

TEST(LogFilter, LongestPrefixOnPathBoundariesWins) {
  struct Case {
    std::string_view filter, target;
    Level expected;
  } cases[] = {
      {default_filter, "corvat_proxy::relay", Level::info},
      {default_filter, "corvat_proxy", Level::info},
      {default_filter, "corvat_protocol::discovery", Level::warn},
      {default_filter, "corvat_proxyx::relay", Level::warn},  // not a path boundary
      {default_filter, "corvat_cat::civ::transport", Level::info},
      {"warn,corvat_cat=info,corvat_cat::civ=trace", "corvat_cat::civ::transport", Level::trace},
      {"corvat_cat::civ=trace,corvat_cat=error", "corvat_cat::civ", Level::trace},
      {"corvat_cat::civ=trace,corvat_cat=error", "corvat_cat::kenwood", Level::error},
      {"debug", "anything::at::all", Level::debug},
      {"corvat_radio", "corvat_radio::radio", Level::trace},  // bare target: everything
      {"", "corvat_proxy", Level::error},
      {"off,corvat_proxy=WARN", "corvat_proxy::tls", Level::warn},
      {"info,x=info,x=debug", "x::y", Level::debug},  // later duplicate replaces
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.filter).level_for(c.target), c.expected) << c.filter << " / " << c.target;
  }
}

TEST(LogFilter, RejectsMalformedDirectives) {
  std::vector<std::string> rejected;
  auto f = Filter::parse("info,corvat=loud,a b,=warn", &rejected);
  EXPECT_EQ(rejected, (std::vector<std::string>{"corvat=loud", "a b", "=warn"}));
  EXPECT_EQ(f.level_for("corvat"), Level::info);
}

TEST(Log, CaptureSeesEnabledLinesOnlyAndSkipsFormatting) {
  Capture capture("warn,corvat_proxy::relay=debug");
  int formatted = 0;
  struct Counted {
    int* n;
  };
  CORVAT_DEBUG("corvat_proxy::relay", "relay {}", 1);
  CORVAT_DEBUG("corvat_proxy::tls", "tls {}", [&] { return ++formatted; }());
  CORVAT_TRACE("corvat_proxy::relay", "trace {}", 2);
  CORVAT_WARN("corvat_proxy::tls", "careful");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "corvat_proxy::relay");
  EXPECT_EQ(records[0].message, "relay 1");
  EXPECT_EQ(records[1].level, Level::warn);
  EXPECT_EQ(formatted, 0) << "arguments of a disabled line were evaluated";
}

TEST(Log, CallSiteCacheFollowsFilterChanges) {
  Capture capture("error");
  auto emit = [] { CORVAT_INFO("corvat_audio::engine", "tick"); };
  emit();
  set_filter("corvat_audio=info");
  emit();
  set_filter("error");
  emit();
  EXPECT_EQ(capture.count("tick"), 1u);
}

// A flood of one kind of line: the first is written, then one a second with the count of
// those left out; when the flood stops, the count of its tail is written a second after the
// last line, so that every line is accounted for.
TEST(LogRepeats, AFloodsTailIsCountedWhenItStops) {
  boost::asio::io_context io;
  base::ManualClock clock(io);
  base::log::Capture capture("t=warn");
  base::log::Repeats repeats;
  std::size_t made = 0;
  auto line = [&](int i) {
    repeats.write(clock, io.get_executor(), base::log::Level::warn, "t", [&] {
      ++made;
      return fmt::format("refused {}", i);
    });
  };
  for (int i = 0; i < 1000; ++i) line(i);  // within one second
  clock.advance(std::chrono::milliseconds(2500));
  for (int i = 1000; i < 1010; ++i) line(i);  // a second flood, a while later
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    "refused 0",
                                    "refused 0 (and 999 more like it since the last such line)",
                                    "refused 1000",
                                    "refused 1000 (and 9 more like it since the last such line)",
                                }));
  EXPECT_EQ(made, 2u);  // only lines written are formatted
  // A line alone has nothing to report afterwards.
  line(2000);
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(capture.messages().back(), "refused 2000");
  EXPECT_EQ(capture.messages().size(), 5u);
}

// A flood from several addresses: the summary counts each address's lines, so that another
// client's lines are never counted under the address of the flood's first line; past a few
// addresses it names the most and counts the rest, lines and addresses.
TEST(LogRepeats, AFloodsCountIsToldPerAddress) {
  struct Case {
    const char* what;
    std::vector<std::string> from;  // the addresses of the lines, in order, within one second
    std::string tail;
  };
  const auto many = [] {
    std::vector<std::string> lines{"10.0.0.1"};
    for (int i = 0; i < 3; ++i) lines.push_back("10.0.0.2");
    for (int i = 0; i < 2; ++i) lines.push_back("10.0.0.3");
    for (int i = 0; i < 5; ++i) lines.push_back(fmt::format("fd00::{}", i + 1));
    lines.push_back("10.0.0.1");
    return lines;
  }();
  const auto beyond_kept = [] {
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i) lines.push_back(fmt::format("fd00::{:x}", i));
    lines.push_back("fd00::1");
    return lines;
  }();
  for (const Case& c : {
           Case{"two addresses", {"10.0.0.1", "10.0.0.9", "10.0.0.1", "10.0.0.9", "10.0.0.9"},
                "refused 10.0.0.1 (and 4 more like it since the last such line: 3 from 10.0.0.9, 1 from 10.0.0.1)"},
           Case{"more than are named", many,
                "refused 10.0.0.1 (and 11 more like it since the last such line, from 8 addresses: 3 from 10.0.0.2, "
                "2 from 10.0.0.3, 1 from 10.0.0.1, 5 from 5 other addresses)"},
           Case{"more than are kept", beyond_kept,
                "refused fd00::0 (and 300 more like it since the last such line, from over 256 addresses: 2 from "
                "fd00::1, 1 from fd00::10, 1 from fd00::100, 296 from more than 253 other addresses)"},
       }) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    base::ManualClock clock(io);
    base::log::Capture capture("t=warn");
    base::log::Repeats repeats;
    for (const auto& who : c.from) {
      repeats.write(clock, io.get_executor(), base::log::Level::warn, "t", who,
                    [&] { return fmt::format("refused {}", who); });
    }
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{fmt::format("refused {}", c.from.front()), c.tail}));
  }
}

}  // namespace
}  // namespace corvat::base::log::log_test
