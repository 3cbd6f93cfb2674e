// The bound of request bodies held at once, with its reserve for small bodies: what one
// address, a large body, a small one and a declared one may take.
#include "body_budget.hpp"

#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace corvat::http::body_budget_test {
namespace {

constexpr std::size_t kib = 1024;

// A bound of 1 MiB (256 KiB per address) and a reserve of 512 KiB (64 KiB per address),
// the bound filled by four other addresses.
struct Filled {
  std::shared_ptr<BodyBudget> budget = std::make_shared<BodyBudget>(1024 * kib, 256 * kib, 512 * kib);
  std::vector<BodyLease> fillers;
  Filled() {
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
      fillers.emplace_back(budget, address);
      EXPECT_TRUE(fillers.back().grow(256 * kib));
    }
  }
  BodyLease lease(const char* address) { return BodyLease(budget, address); }
};

TEST(BodyBudget, SmallBodiesHaveAReserveThatLargeOnesNeverTake) {
  struct Case {
    const char* what;
    std::function<void(Filled&)> play;
  };
  const Case cases[] = {
      {"a small body takes the reserve",
       [](Filled& f) {
         auto post = f.lease("10.0.0.9");
         EXPECT_TRUE(f.budget->would_fit("10.0.0.9", 4 * kib));
         EXPECT_TRUE(post.grow(4 * kib));
         EXPECT_EQ(f.budget->held(), 1028 * kib);
         post.reset();
         EXPECT_EQ(f.budget->held(), 1024 * kib);
       }},
      {"a body that outgrows a small one is refused, its reserve kept meanwhile",
       [](Filled& f) {
         auto upload = f.lease("10.0.0.9");
         EXPECT_TRUE(upload.grow(60 * kib));
         EXPECT_FALSE(upload.grow(10 * kib));
         EXPECT_EQ(upload.bytes(), 60 * kib);
         EXPECT_FALSE(f.budget->would_fit("10.0.0.9", 100 * kib));
       }},
      {"a body declared large never takes the reserve",
       [](Filled& f) {
         auto upload = f.lease("10.0.0.9");
         upload.declare(100 * kib);
         EXPECT_FALSE(upload.grow(4 * kib));
         EXPECT_EQ(f.budget->held(), 1024 * kib);
       }},
      {"one address holds a share of the reserve, others still find theirs",
       [](Filled& f) {
         auto first = f.lease("10.0.0.9");
         auto second = f.lease("10.0.0.9");
         auto other = f.lease("10.0.0.10");
         EXPECT_TRUE(first.grow(60 * kib));
         EXPECT_FALSE(second.grow(8 * kib));
         EXPECT_TRUE(other.grow(60 * kib));
       }},
      {"a small body in the reserve moves to the bound when it grows and there is room",
       [](Filled& f) {
         auto upload = f.lease("10.0.0.9");
         EXPECT_TRUE(upload.grow(60 * kib));
         f.fillers.pop_back();
         EXPECT_TRUE(upload.grow(100 * kib));
         // Its reserve share is free again.
         auto post = f.lease("10.0.0.9");
         EXPECT_TRUE(post.grow(64 * kib));
         EXPECT_EQ(f.budget->held(), (3 * 256 + 160 + 64) * kib);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Filled filled;
    c.play(filled);
    filled.fillers.clear();
  }
}

}  // namespace
}  // namespace corvat::http::body_budget_test
