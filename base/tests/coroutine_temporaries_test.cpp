// The forms the tree passes values into and out of a co_await with, built once under the
// sanitizers. g++ 12 copies byte for byte, and then destroys twice, a value with a
// non-trivial member built inside a co_await expression: an aggregate temporary (`Opts{.label
// = "x"}`), a lambda temporary capturing such an object by value, and the result of a
// conditional expression with a co_await in an arm (`c ? co_await a() : co_await b()` giving a
// std::string). Such a value is named on the line before, or the conditional split into an
// if and an else. A class temporary built by its constructor, a capture by reference, a
// conditional whose result is trivially copyable (a bool, an int, a variant of them) and
// `x || co_await f()` (which does not await f when x holds) are safe inside it. Strings both
// short (held inline) and long (on the heap), so that a bytewise copy or a second
// destruction shows as a wrong value or a sanitizer report.
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/testing/async.hpp"

namespace corvat::base::coroutine_temporaries_test {
namespace {

namespace asio = boost::asio;

struct Options {
  std::string label;
  int count = 0;
};

class Labelled {
 public:
  explicit Labelled(std::string label) : label_(std::move(label)) {}
  const std::string& label() const { return label_; }

 private:
  std::string label_;
};

asio::awaitable<std::string> describe(Options options) { co_return options.label + "/" + std::to_string(options.count); }
asio::awaitable<std::string> describe_class(Labelled labelled) { co_return labelled.label(); }
template <class F>
asio::awaitable<std::string> call(F f) {
  co_return f();
}
asio::awaitable<bool> yes(int& calls) {
  ++calls;
  co_return true;
}
asio::awaitable<std::string> text(std::string t) { co_return t; }

TEST(CoroutineTemporaries, NamedValuesAndTheSafeFormsKeepTheirStrings) {
  for (const std::string& label : {std::string("x"), std::string(100, 'l')}) {
    SCOPED_TRACE(label.size());
    asio::io_context io;
    testing::Spawned<void> run(io, [&label]() -> asio::awaitable<void> {
      // Named before the co_await: an aggregate with a string, a lambda capturing one by value.
      Options options{.label = label, .count = 3};
      EXPECT_EQ(co_await describe(std::move(options)), label + "/3");
      auto job = [copy = label] { return copy; };
      EXPECT_EQ(co_await call(std::move(job)), label);
      // Safe inside the co_await expression.
      EXPECT_EQ(co_await describe_class(Labelled(label)), label);
      EXPECT_EQ(co_await call([&label] { return label; }), label);
      for (const bool pick : {true, false}) {
        std::string got;
        if (pick)
          got = co_await text(label);
        else
          got = co_await text(label + "!");
        EXPECT_EQ(got, pick ? label : label + "!");
        int calls = 0;
        const bool taken = pick ? co_await yes(calls) : !co_await yes(calls);
        EXPECT_EQ(taken, pick);
        EXPECT_EQ(calls, 1);
        const bool either = pick || co_await yes(calls);
        EXPECT_TRUE(either);
        EXPECT_EQ(calls, pick ? 1 : 2);
      }
    });
    io.run();
    EXPECT_TRUE(run.done());
    EXPECT_FALSE(run.error());
  }
}

}  // namespace
}  // namespace corvat::base::coroutine_temporaries_test
