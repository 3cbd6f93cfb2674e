/*
 * Coroutine helpers that let the WebRTC tests wait, restrict gathering to one address and connect
 * two peers within one process. negotiate carries the descriptions across by hand and then polls
 * both states through eventually, which itself waits on sleep. Logging is set up as a side effect
 * of linking this code in.
 */
#include "webrtc_test_support.hpp"

#include "corvat/base/log.hpp"

#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvat::webrtc::test {

boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Configuration on(std::string_view address) {
  Configuration c;
  c.local_addresses = {std::string(address)};
  return c;
}

boost::asio::awaitable<std::expected<void, Error>> negotiate(PeerConnection& offerer, PeerConnection& answerer,
                                                             std::chrono::milliseconds limit) {
  auto offer = co_await offerer.offer();
  if (!offer) co_return std::unexpected(offer.error());
  auto answer = co_await answerer.answer(*offer);
  if (!answer) co_return std::unexpected(answer.error());
  // The answer can be applied only after offerer.offer() has succeeded; a failure at any step
  // returns that step's error at once.
  if (auto set = offerer.set_remote_description(*answer); !set) co_return std::unexpected(set.error());
  // The limit starts here, so time spent making the offer and answer does not count towards it.
  const bool up = co_await eventually(
      [&] {
        return offerer.state() == PeerConnectionState::connected && answerer.state() == PeerConnectionState::connected;
      },
      limit);
  if (!up)
    co_return std::unexpected(Error{Error::Kind::timed_out, std::string("not connected: offerer ") +
                                                                std::string(to_string(offerer.state())) +
                                                                ", answerer " + std::string(to_string(answerer.state()))});
  co_return std::expected<void, Error>{};
}

}  // namespace corvat::webrtc::test

namespace {
// CORVAT_LOG=corvat_webrtc=trace shows the stack's own lines while a test runs.
const bool log_ready = [] {
  // Runs while the constant is initialised, so no test has to call it.
  corvat::base::log::init_from_env();
  return true;
}();
}  // namespace
