/*
 * Checks that a reader of a SharedTable gets one whole value, whatever writers do meanwhile.
 * `replace` puts in a new value, while `snapshot`, `copy` and `read` look at the current one. The
 * tests cover values held across a replace, readers racing a writer, and copies, moves or
 * callbacks that throw.
 */
#include "corvat/base/shared_table.hpp"

#include <atomic>
#include <stdexcept>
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
          // Each stored list repeats a single number, so an element that differs from the first
          // would reveal a mix of two rounds.
          for (int x : v)
            if (x != v.front()) ++torn;
        });
      }
    });
  }
  for (int round = 1; round <= 2000; ++round) table.replace(std::vector<int>(8, round));
  stop = true;
  // Destroying the jthreads joins them, which makes `torn` final. `stop` must be set first,
  // because the readers watch that flag and not their stop token.
  readers.clear();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(table.copy(), std::vector<int>(8, 2000));
}

// A reader whose copy or look fails, or a writer whose new value cannot be stored, leaves
// the table whole and usable: nothing that can fail runs under its lock.
TEST(SharedTable, AFailingReaderOrWriterLeavesTheLastWholeValue) {
  struct Fragile {
    int value = 0;
    bool refuse_copy = false;
    bool refuse_move = false;
    Fragile(int v, bool no_copy, bool no_move) : value(v), refuse_copy(no_copy), refuse_move(no_move) {}
    // A copy drops both refusal flags, while a move passes on `refuse_copy`. A value that refuses
    // copying therefore still does so once it has been moved into the table.
    Fragile(const Fragile& other) : value(other.value) {
      if (other.refuse_copy) throw std::runtime_error("copy refused");
    }
    Fragile(Fragile&& other) : value(other.value), refuse_copy(other.refuse_copy) {
      if (other.refuse_move) throw std::runtime_error("move refused");
    }
  };
  SharedTable<Fragile> table(Fragile(7, false, false));
  EXPECT_THROW(table.replace(Fragile(8, false, true)), std::runtime_error);
  EXPECT_EQ(table.copy().value, 7);

  table.replace(Fragile(9, true, false));
  // Storing 9 worked because it was only moved. Now the copy throws, then the callback does, and
  // the later read must still find 9.
  EXPECT_THROW(table.copy(), std::runtime_error);
  EXPECT_THROW(table.read([](const Fragile&) -> int { throw std::runtime_error("look failed"); }), std::runtime_error);
  EXPECT_EQ(table.read([](const Fragile& f) { return f.value; }), 9);
  table.replace(Fragile(10, false, false));
  EXPECT_EQ(table.copy().value, 10);
}

}  // namespace
}  // namespace corvat::base::shared_table_test
