// Waiting for the first of several sources.
//
// The result holds one alternative per source, in the order given. Dispatch on it by name:
// give the positions names in an enum next to the loop, outside the coroutine's body (g++ 12
// crashes compiling a type declared inside a coroutine), and use those names for both the
// test and the std::get:
//
//   struct LoopSource {
//     enum : std::size_t { command, event, meter_tick, stopped };
//   };
//
//   auto next = co_await select(skip_closed(cmd_rx), events, meter_tick, stop);
//   switch (next.index()) {
//     case LoopSource::command: handle(std::get<LoopSource::command>(next)); break;
//     case LoopSource::event: ...
//   }
//
// Where every source yields its own type, select by type instead:
//
//   if (auto* command = std::get_if<RadioCommand>(&next)) handle(*command);
//
// The same goes for the variant of Asio's `a || b`: name its operands' positions.
//
// A source is a primitive of base/ (Receiver, BroadcastReceiver, OneshotReceiver,
// OneshotSender (its receiver went away), Interval, Notify, StopFlag, JoinHandle,
// TaskSet), a branch object (Deadline, skip_closed(rx), when(cond, source),
// Sender::send_branch(v)) or a type of another library that implements the waiter
// interface (waiter.hpp). The result is a std::variant with one alternative per source,
// in the order given, holding what that source yields. Only the returned source has been
// consumed: the others keep their values.
//
// `select` looks at the sources in the order given, so the first listed wins when
// several are ready. `select_fair` starts each call at a random source, so a busy source
// cannot starve the others. A Notify is armed when the select begins (it stores nothing).
// A select whose sources are all disabled waits until its task is cancelled.
#pragma once

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "corvat/base/wait.hpp"

namespace corvat::base {

namespace detail {

// The positions of `select(branch, deadline)`, the shape of base's own timed waits.
struct TakenOrTimedOut {
  enum : std::size_t { taken, timed_out };
};

std::size_t random_start(std::size_t count) noexcept;

// A branch object passed by reference, so that one Deadline can serve several selects.
template <SelectBranch B>
class BranchRef {
 public:
  using result_type = typename B::result_type;
  explicit BranchRef(B& branch) : branch_(&branch) {}
  std::optional<result_type> try_take() { return branch_->try_take(); }
  void subscribe(const WaiterPtr& waiter) { branch_->subscribe(waiter); }
  void unsubscribe(const Waiter* waiter) { branch_->unsubscribe(waiter); }

 private:
  B* branch_;
};

template <class S>
auto make_branch(S&& source) {
  using Plain = std::remove_cvref_t<S>;
  if constexpr (SelectBranch<Plain>) {
    if constexpr (std::is_lvalue_reference_v<S>)
      return BranchRef<Plain>(source);
    else
      return Plain(std::move(source));
  } else {
    return source.select_branch();
  }
}

template <std::size_t I, class Tuple, class Result>
bool take_at(Tuple& branches, std::optional<Result>& out) {
  if (auto value = std::get<I>(branches).try_take()) {
    out.emplace(std::in_place_index<I>, std::move(*value));
    return true;
  }
  return false;
}

template <class Tuple, class Result, std::size_t... I>
bool take_first(Tuple& branches, std::size_t start, std::optional<Result>& out,
                std::index_sequence<I...>) {
  constexpr std::size_t count = sizeof...(I);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t at = (start + k) % count;
    bool taken = false;
    ((taken = taken || (at == I && take_at<I>(branches, out))), ...);
    if (taken) return true;
  }
  return false;
}

template <class... B>
class SubscribeAll {
 public:
  SubscribeAll(std::tuple<B...>& branches, const WaiterPtr& waiter) : branches_(branches), waiter_(waiter) {
    std::apply([this](auto&... b) { (b.subscribe(waiter_), ...); }, branches_);
  }
  ~SubscribeAll() {
    std::apply([this](auto&... b) { (b.unsubscribe(waiter_.get()), ...); }, branches_);
  }
  SubscribeAll(const SubscribeAll&) = delete;
  SubscribeAll& operator=(const SubscribeAll&) = delete;

 private:
  std::tuple<B...>& branches_;
  const WaiterPtr& waiter_;
};

template <SelectBranch... B>
boost::asio::awaitable<std::variant<typename B::result_type...>> select_from(std::size_t start,
                                                                             std::tuple<B...> branches) {
  using Result = std::variant<typename B::result_type...>;
  constexpr auto indices = std::index_sequence_for<B...>{};
  std::optional<Result> out;
  if (take_first(branches, start, out, indices)) co_return std::move(*out);
  auto executor = co_await boost::asio::this_coro::executor;
  auto waiter = make_async_waiter(executor);
  for (;;) {
    {
      SubscribeAll<B...> subscription(branches, waiter);
      co_await park(waiter);
    }
    if (take_first(branches, start, out, indices)) co_return std::move(*out);
  }
}

// A source that takes part only while a condition holds.
template <SelectBranch B>
class Guarded {
 public:
  using result_type = typename B::result_type;
  Guarded(bool enabled, B branch) : enabled_(enabled), branch_(std::move(branch)) {}
  std::optional<result_type> try_take() {
    if (!enabled_) return std::nullopt;
    return branch_.try_take();
  }
  void subscribe(const WaiterPtr& waiter) {
    if (enabled_) branch_.subscribe(waiter);
  }
  void unsubscribe(const Waiter* waiter) {
    if (enabled_) branch_.unsubscribe(waiter);
  }

 private:
  bool enabled_;
  B branch_;
};

}  // namespace detail

// The first ready source, looking in the order given.
template <class... S>
auto select(S&&... sources) {
  static_assert(sizeof...(S) > 0, "select needs a source");
  return detail::select_from(0, std::tuple{detail::make_branch(std::forward<S>(sources))...});
}

// The first ready source, looking from a random source on (then in order, wrapping).
template <class... S>
auto select_fair(S&&... sources) {
  static_assert(sizeof...(S) > 0, "select needs a source");
  return detail::select_from(detail::random_start(sizeof...(S)),
                             std::tuple{detail::make_branch(std::forward<S>(sources))...});
}

// `source` takes part in a select only when `enabled`.
template <class S>
auto when(bool enabled, S&& source) {
  auto branch = detail::make_branch(std::forward<S>(source));
  return detail::Guarded<decltype(branch)>(enabled, std::move(branch));
}

}  // namespace corvat::base
