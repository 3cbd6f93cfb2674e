#include "corvat/base/shared_table.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvat::base::shared_table_test {
namespace {

TEST(SharedTable, AReplaceLeavesWhatReadersHoldAlone) {
  SharedTable<std::vector<std::string>> table;
  EXPECT_TRUE(table.copy().empty());
  table.replace({"ic7300", "g90"});
  auto held = table.snapshot();
  auto copied = table.copy();
  table.replace({});
  EXPECT_EQ(*held, (std::vector<std::string>{"ic7300", "g90"}));
  EXPECT_EQ(copied.size(), 2u);
  EXPECT_TRUE(table.copy().empty());
  EXPECT_EQ(table.read([](const auto& v) { return v.size(); }), 0u);
}

// Readers on other threads only ever see a whole list, never a half-replaced one.
TEST(SharedTable, ReadersSeeWholeListsWhileAWriterReplacesThem) {
  SharedTable<std::vector<int>> table(std::vector<int>(8, 0));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        table.read([&](const std::vector<int>& v) {
          for (int x : v)
            if (x != v.front()) ++torn;
        });
      }
    });
  }
  for (int round = 1; round <= 2000; ++round) table.replace(std::vector<int>(8, round));
  stop = true;
  readers.clear();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(table.copy(), std::vector<int>(8, 2000));
}

}  // namespace
}  // namespace corvat::base::shared_table_test
