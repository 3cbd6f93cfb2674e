// The forms the tree passes values into a co_await with, built once under the sanitizers.
// g++ 12 copies an aggregate temporary with a non-trivial member, or a lambda temporary that
// captures such an object by value, byte for byte when it is built inside a co_await
// expression, and destroys it twice: such a value is named on the line before. A class
// temporary, a capture by reference, and a conditional or `||` around co_await are safe
// inside it. Strings both short (held inline) and long (on the heap), so that a bytewise copy
// or a second destruction shows as a wrong value or a sanitizer report.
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
asio::awaitable<bool> yes() { co_return true; }
asio::awaitable<std::string> text(std::string t) { co_return t; }

TEST(CoroutineTemporaries, NamedValuesAndTheSafeFormsKeepTheirStrings) {
  for (const std::string label : {"x", std::string(100, 'l')}) {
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
        const std::string got = pick ? co_await text(label) : co_await text(label + "!");
        EXPECT_EQ(got, pick ? label : label + "!");
        const bool either = pick || co_await yes();
        EXPECT_TRUE(either);
      }
    });
    io.run();
    EXPECT_TRUE(run.done());
    EXPECT_FALSE(run.error());
  }
}

}  // namespace
}  // namespace corvat::base::coroutine_temporaries_test
