#include "corvat/base/strand.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace corvat::base {
namespace {

namespace asio = boost::asio;

// What the strands that `executor` may be (those tasks run on, see task_set.cpp) hand their
// work to, strand after strand.
asio::any_io_executor under_strands(asio::any_io_executor executor) {
  for (;;) {
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
      return strand->get_inner_executor();
    const auto* strand = executor.target<asio::strand<asio::any_io_executor>>();
    if (strand == nullptr) return executor;
    executor = strand->get_inner_executor();
  }
}

}  // namespace

asio::any_io_executor own_strand(const asio::any_io_executor& executor) {
  return asio::make_strand(under_strands(executor));
}

}  // namespace corvat::base
