// The executor a transport's own task is started on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace corvat::cat {

// Inside a spawned task the current executor is that task's strand; a new task started
// from there gets a strand of the underlying executor instead, so that it does not share
// its parent's strand.
inline boost::asio::any_io_executor plain_executor(const boost::asio::any_io_executor& executor) {
  if (auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>())
    return strand->get_inner_executor();
  return executor;
}

}  // namespace corvat::cat
