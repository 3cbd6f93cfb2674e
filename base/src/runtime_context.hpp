// The io_contexts a Runtime runs: the shared one and its lanes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace corvat::base::detail {

// An io_context whose tasks can be given up ahead of its destruction: a task on one context
// may own a handle of a task on another (its strand, its waiter), and such a handle must not
// outlive the context it belongs to, so every context of the runtime shuts down before any
// is destroyed.
class RuntimeContext final : public boost::asio::io_context {
 public:
  enum class Threads : bool { many, one };
  RuntimeContext(int concurrency_hint, Threads threads);
  using execution_context::shutdown;
};

// Whether every handler of `executor` runs on one and the same thread: a lane's executor.
bool runs_on_one_thread(const boost::asio::any_io_executor& executor) noexcept;

}  // namespace corvat::base::detail
