// The forms the tree passes values into and out of a co_await with, built once under the
// sanitizers. g++ 12 copies byte for byte, and then destroys twice, a value with a
// non-trivial member built inside a co_await expression: an aggregate temporary (`Opts{.label
// = "x"}`) or a lambda temporary capturing such an object by value. Such a value is named on
// the line before. A class temporary built by its constructor and a capture by reference are
// safe inside the co_await's operand.
// A co_await inside a larger expression is not safe either: in a condition, an arm of a
// conditional (`c ? co_await a() : co_await b()` freed memory it did not own when a CAT VFO
// set's read-back timed out), an operand of `&&`, `||` or `!`, or a function's argument (an
// EXPECT_EQ's too). Each co_await here has a statement of its own, its result named, and
// scripts/check-co-await fails the build on the other forms. Strings both short (held
// inline) and long (on the heap), so that a bytewise copy or a second destruction shows as a
// wrong value or a sanitizer report.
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
      const auto described = co_await describe(std::move(options));
      EXPECT_EQ(described, label + "/3");
      auto job = [copy = label] { return copy; };
      const auto copied = co_await call(std::move(job));
      EXPECT_EQ(copied, label);
      // Safe inside the co_await's operand.
      const auto constructed = co_await describe_class(Labelled(label));
      EXPECT_EQ(constructed, label);
      const auto referred = co_await call([&label] { return label; });
      EXPECT_EQ(referred, label);
      for (const bool pick : {true, false}) {
        // A choice between two co_awaits: an if and an else, each awaiting in its own statement.
        std::string got;
        if (pick)
          got = co_await text(label);
        else
          got = co_await text(label + "!");
        EXPECT_EQ(got, pick ? label : label + "!");
        // A co_await that runs only when a condition holds (what `x || co_await f()` meant):
        // the condition in an if, the co_await in its own statement.
        int calls = 0;
        bool either = pick;
        if (!either) either = co_await yes(calls);
        EXPECT_TRUE(either);
        EXPECT_EQ(calls, pick ? 0 : 1);
      }
    });
    io.run();
    EXPECT_TRUE(run.done());
    EXPECT_FALSE(run.error());
  }
}

}  // namespace
}  // namespace corvat::base::coroutine_temporaries_test
