// A CAT radio is polled about ten times a second for as long as it is open: once warm, an
// exchange (a query written, the radio's echo and reply read, the reply handed back to the
// caller under its time limit) allocates nothing, in the caller or in the transport's task.
// Counted on the thread that runs both, against simulated radios on pseudo-terminals that
// answer on threads of their own.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/cat/civ_transport.hpp"
#include "corvat/cat/kenwood_transport.hpp"
#include "corvat/testing/allocation_counter.hpp"
#include "corvat/testing/serial_sim.hpp"
#include "pipe_rig.hpp"

namespace corvat::cat::transport_allocation_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int warm_exchanges = 8;
constexpr int counted_exchanges = 40;

struct Counted {
  std::size_t allocations = 0;
  int answered = 0;
};

// Runs `exchange` (true: answered as expected) in one long-lived task, as a radio's poll
// loop does, and counts the allocations of the counted exchanges.
Counted count_exchanges(asio::io_context& io, std::function<asio::awaitable<bool>()> exchange) {
  Counted out;
  auto body = [](std::function<asio::awaitable<bool>()>& exchange, Counted& out) -> asio::awaitable<void> {
    for (int i = 0; i < warm_exchanges; ++i) (void)co_await exchange();
    testing::AllocationCounter counter;
    for (int i = 0; i < counted_exchanges; ++i) {
      const bool answered = co_await exchange();
      if (answered) ++out.answered;
    }
    out.allocations = counter.count();
  };
  auto task = base::spawn(io.get_executor(), body(exchange, out));
  for (int i = 0; i < 500 && !task.is_finished(); ++i) io.run_for(20ms);
  EXPECT_TRUE(task.is_finished());
  return out;
}

TEST(TransportAllocation, CivExchangeAllocatesNothingOnceWarm) {
  base::log::Capture quiet("warn");
  // The echo of every request on the shared bus comes back too, and is read and dropped.
  testing::Pty pty;
  testing::CivRadioSim radio({.address = 0x94, .echo = true});
  radio.attach(pty.master());
  asio::io_context io;
  auto port = open_serial(io.get_executor(), pty.slave_path(), SerialOptions{.baud = 115200});
  ASSERT_TRUE(port);
  auto civ = CivTransport::from_port(io.get_executor(), std::move(*port), 0x94);
  const Counted counted = count_exchanges(io, [&civ]() -> asio::awaitable<bool> {
    auto reply = co_await civ.query(0x03);
    co_return reply && reply->data.size() == 5;
  });
  EXPECT_EQ(counted.answered, counted_exchanges);
  EXPECT_EQ(counted.allocations, 0u);
}

// The network link's in-process pipe: the radio is served at the pipe's far end on a
// thread of its own (the link's side is counted by its own tests).
TEST(TransportAllocation, CivExchangeOverThePipeAllocatesNothingOnceWarm) {
  base::log::Capture quiet("warn");
  testing::CivRadioSim radio({.address = 0x94});
  auto [near, far] = byte_pipe();
  asio::io_context far_io;
  asio::co_spawn(far_io, test::serve(far, radio), asio::detached);
  std::jthread far_thread([&far_io] { far_io.run(); });
  asio::io_context io;
  auto civ = CivTransport::over_pipe(io.get_executor(), near, 0x94);
  const Counted counted = count_exchanges(io, [&civ]() -> asio::awaitable<bool> {
    auto reply = co_await civ.read_pair_bcd(0x15, 0x02);
    co_return reply.has_value();
  });
  near->close();
  EXPECT_EQ(counted.answered, counted_exchanges);
  EXPECT_EQ(counted.allocations, 0u);
}

TEST(TransportAllocation, KenwoodExchangeAllocatesNothingOnceWarm) {
  base::log::Capture quiet("warn");
  testing::Pty pty;
  testing::KenwoodRadioSim radio({});
  radio.attach(pty.master());
  asio::io_context io;
  auto port = open_serial(io.get_executor(), pty.slave_path(), SerialOptions{.baud = 115200});
  ASSERT_TRUE(port);
  auto rig = KenwoodTransport::from_port(io.get_executor(), std::move(*port));
  static constexpr std::uint8_t fa[] = {'F', 'A'};
  const Counted counted = count_exchanges(io, [&rig]() -> asio::awaitable<bool> {
    auto reply = co_await rig.request(fa, fa);
    co_return reply && reply->size() == 13;
  });
  EXPECT_EQ(counted.answered, counted_exchanges);
  EXPECT_EQ(counted.allocations, 0u);
}

}  // namespace
}  // namespace corvat::cat::transport_allocation_test
