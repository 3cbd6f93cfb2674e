// A receive raced against timers that are always due: every datagram still arrives, in order.
#include "pending_receive.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "corvat/base/clock.hpp"
#include "corvat/base/select.hpp"
#include "corvat/testing/async.hpp"

namespace corvat::protocol::detail::pending_receive_test {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address_v4;
using asio::ip::udp;

// The two races' sources, in the order each select is given them.
struct DatagramFirst {
  enum : std::size_t { datagram, timer };
};
struct TimerFirst {
  enum : std::size_t { timer, datagram };
};

TEST(PendingReceive, ATimerThatWinsLosesNoDatagram) {
  const auto received = testing::run_awaitable([]() -> asio::awaitable<std::vector<std::uint32_t>> {
    const auto ex = co_await asio::this_coro::executor;
    udp::socket socket(ex, udp::endpoint(make_address_v4("127.0.12.20"), 0));
    udp::socket peer(ex, udp::endpoint(make_address_v4("127.0.12.21"), 0));
    PendingReceive rx(socket);
    base::Clock& clock = base::default_clock();
    std::vector<std::uint32_t> got;
    for (std::uint32_t i = 0; i < 100; ++i) {
      // The receive is outstanding when a timer ends the wait ...
      auto idle = co_await base::select(rx.select_branch(), base::deadline_after(clock, std::chrono::microseconds(200)));
      if (idle.index() == DatagramFirst::datagram) ADD_FAILURE() << "nothing was sent yet";
      // ... and completes while nobody waits on it.
      peer.send_to(asio::buffer(&i, sizeof i), socket.local_endpoint());
      co_await clock.sleep_for(std::chrono::microseconds(300));
      // A deadline that is due and listed first wins this select over the completed receive.
      auto first = co_await base::select(base::Deadline(clock, clock.now()), rx.select_branch());
      if (first.index() == TimerFirst::datagram) ADD_FAILURE() << "the due deadline is looked at first";
      const auto datagram = co_await base::wait_branch(rx.select_branch());
      EXPECT_FALSE(datagram.error);
      EXPECT_EQ(rx.sender(), peer.local_endpoint());
      std::uint32_t value = 0;
      std::memcpy(&value, rx.bytes(datagram.length).data(), sizeof value);
      got.push_back(value);
    }
    co_return got;
  }());
  ASSERT_EQ(received.size(), 100u);
  for (std::uint32_t i = 0; i < 100; ++i) EXPECT_EQ(received[i], i);
}

}  // namespace
}  // namespace corvat::protocol::detail::pending_receive_test
