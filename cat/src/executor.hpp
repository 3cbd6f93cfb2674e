// The executor a transport's own task is started on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace corvat::cat {

// Inside a spawned task the current executor is that task's strand; a new task started
// from there gets a strand of the underlying executor instead, so that it does not share
// its parent's strand.
// A task spawned on an io_context has a strand over the context's own executor type; one
// spawned on anything else, a strand over the type-erased executor.
inline boost::asio::any_io_executor plain_executor(const boost::asio::any_io_executor& executor) {
  if (auto* strand = executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>())
    return strand->get_inner_executor();
  if (auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>())
    return strand->get_inner_executor();
  return executor;
}

}  // namespace corvat::cat
