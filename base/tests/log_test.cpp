#include "corvat/base/log.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvat::base::log::log_test
