// A strand of one's own: work that runs one step at a time without waiting for whatever else
// shares its caller's strand.
//
//   auto executor = base::own_strand(co_await boost::asio::this_coro::executor);
//   spawn(executor, serve(session));   // beside the caller's work, not inside its strand
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace corvat::base {

// A new strand over the executor that `executor` hands its work to: when `executor` is a
// strand (a task's), the new one is made over the executor under it, not nested inside it, so
// neither waits for the other.
boost::asio::any_io_executor own_strand(const boost::asio::any_io_executor& executor);

}  // namespace corvat::base
