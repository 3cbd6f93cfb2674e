// Streaming endpoints over the fake kernel: claims, queue order, cancellation, buffers.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "fixtures.hpp"

namespace corvat::usb::endpoint_test {
namespace {

using namespace std::chrono_literals;
using test::FakeDeviceFixture;

struct Endpoints : FakeDeviceFixture {
  // Completes the oldest in-flight URB of an endpoint with `n` bytes.
  void finish(std::uint8_t ep, std::int32_t n, std::int32_t status = 0) {
    ASSERT_EQ(kernel->complete(id, ep, 1, [&](Urb& u) {
                u.status = status;
                u.actual_length = n;
                return true;
              }),
              1u);
  }
};

TEST_F(Endpoints, OpeningChecksDescriptorAndClaims) {
  auto iface = claim();
  struct Case {
    std::uint8_t address;
    TransferType type;
    const char* error;
  };
  const Case cases[] = {
      {0x86, TransferType::Bulk, "specified endpoint does not exist on this interface"},
      {0x81, TransferType::Interrupt, "incorrect endpoint type"},
      {0x85, TransferType::Bulk, "endpoint has a maximum packet size of 0"},
  };
  for (const auto& c : cases) {
    auto ep = iface->endpoint(c.address, c.type);
    ASSERT_FALSE(ep);
    EXPECT_EQ(ep.error().to_string(), c.error);
  }
  auto first = iface->endpoint(0x81, TransferType::Bulk);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->max_packet_size(), 512);
  auto again = iface->endpoint(0x81, TransferType::Bulk);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "endpoint already in use");
  EXPECT_EQ(again.error().kind(), UsbErrorKind::Busy);
  // A different endpoint is independent.
  EXPECT_TRUE(iface->endpoint(0x02, TransferType::Bulk));
}

TEST_F(Endpoints, ClaimLastsUntilDroppedTransfersAreReaped) {
  auto iface = claim();
  {
    auto ep = *iface->endpoint(0x81, TransferType::Bulk);
    ep.submit(ep.allocate(512));
    ep.submit(ep.allocate(512));
  }
  // Dropping discarded both; the kernel returns them through the event thread.
  for (int i = 0; i < 200 && !iface->endpoint(0x81, TransferType::Bulk); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(kernel->discarded(id).size(), 2u);
  EXPECT_EQ(kernel->in_flight(id, 0x81), 0u);
}

TEST_F(Endpoints, ShortInSubmissionFailsInItsQueuePosition) {
  auto iface = claim();
  auto ep = *iface->endpoint(0x81, TransferType::Bulk);
  base::log::Capture capture("trace");
  ep.submit(ep.allocate(512));
  auto small = ep.allocate(100);
  ep.submit(std::move(small));
  EXPECT_TRUE(capture.contains(
      "Submitting transfer with length 100 which is not a multiple of max packet size 512 on IN endpoint 81"));
  EXPECT_EQ(ep.pending(), 2u);
  EXPECT_EQ(kernel->in_flight(id, 0x81), 1u);  // the refused one never reached the kernel
  // The oldest is still pending, so the refused one waits behind it.
  EXPECT_FALSE(ep.wait_next_complete(0ns));
  finish(0x81, 512);
  auto first = ep.wait_next_complete(1s);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->status);
  EXPECT_EQ(first->buffer.len(), 512u);
  auto second = ep.wait_next_complete(0ns);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, TransferError(TransferErrorKind::InvalidArgument));
  EXPECT_EQ(second->buffer.capacity(), 100u);
}

TEST_F(Endpoints, WaitTakesTheOldestOnly) {
  auto iface = claim();
  auto ep = *iface->endpoint(0x81, TransferType::Bulk);
  ep.submit(ep.allocate(512));
  ep.submit(ep.allocate(1024));
  // The second finishes first; the queue still hands out the oldest first.
  ASSERT_EQ(kernel->complete(id, 0x81, 2,
                             [n = 0](Urb& u) mutable {
                               if (n++ == 0) return false;
                               u.actual_length = 7;
                               return true;
                             }),
            1u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ep.wait_next_complete(20ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  std::thread finisher([&] {
    std::this_thread::sleep_for(20ms);
    finish(0x81, 300);
  });
  auto first = ep.wait_next_complete(2s);
  finisher.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->buffer.len(), 300u);
  EXPECT_EQ(first->buffer.requested_len(), 512u);
}

TEST_F(Endpoints, CancelAllDiscardsNewestFirstAndCompletesOldestFirst) {
  auto iface = claim();
  auto ep = *iface->endpoint(0x81, TransferType::Bulk);
  std::vector<const std::uint8_t*> buffers;
  for (int i = 0; i < 3; ++i) {
    auto b = ep.allocate(512);
    buffers.push_back(b.data());
    ep.submit(std::move(b));
  }
  finish(0x81, 512);  // the oldest had already finished
  ep.cancel_all();
  const auto discarded = kernel->discarded(id);
  ASSERT_EQ(discarded.size(), 3u);
  EXPECT_EQ(discarded[0]->buffer, buffers[2]);
  EXPECT_EQ(discarded[2]->buffer, buffers[0]);
  std::vector<std::optional<TransferError>> statuses;
  std::vector<const std::uint8_t*> order;
  while (ep.pending() > 0) {
    auto c = ep.wait_next_complete(1s);
    ASSERT_TRUE(c);
    statuses.push_back(c->status);
    order.push_back(c->buffer.data());
  }
  EXPECT_EQ(order, buffers);
  EXPECT_FALSE(statuses[0]);
  EXPECT_EQ(statuses[1], TransferError(TransferErrorKind::Cancelled));
  EXPECT_EQ(statuses[2], TransferError(TransferErrorKind::Cancelled));
}

TEST_F(Endpoints, MappingFailureFallsBackOncePerDevice) {
  kernel->refuse_mapping(true);
  auto iface = claim();
  auto in = *iface->endpoint(0x81, TransferType::Bulk);
  auto out = *iface->endpoint(0x02, TransferType::Bulk);
  base::log::Capture capture("trace");
  auto a = in.allocate(512);
  auto b = out.allocate(64);
  auto c = in.allocate(1024);
  EXPECT_EQ(a.allocator(), BufferAllocator::Heap);
  EXPECT_EQ(b.allocator(), BufferAllocator::Heap);
  EXPECT_EQ(kernel->map_attempts(), 1u);
  EXPECT_EQ(capture.count("Falling back to copied buffers for this device."), 1u);
  EXPECT_TRUE(capture.contains("Failed to allocate zero-copy buffer of length 512 for endpoint 129: "));
}

TEST_F(Endpoints, MappedBuffersCarryData) {
  auto iface = claim();
  auto ep = *iface->endpoint(0x81, TransferType::Bulk);
  auto buffer = ep.allocate(512);
  EXPECT_EQ(buffer.allocator(), BufferAllocator::Mapped);
  ep.submit(std::move(buffer));
  kernel->complete(id, 0x81, 1, [](Urb& u) {
    std::memset(u.buffer, 0x5a, 10);
    u.actual_length = 10;
    return true;
  });
  auto done = ep.wait_next_complete(1s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->buffer.len(), 10u);
  EXPECT_EQ(done->buffer.bytes()[9], 0x5a);
}

TEST_F(Endpoints, IsochronousTransfers) {
  auto iface = claim();
  auto ep = *iface->endpoint(0x84, TransferType::Isochronous);
  base::log::Capture capture("trace");
  ep.submit_iso(ep.allocate(4096));
  EXPECT_TRUE(capture.contains("Isochronous transfer of 8 x 1024 needs a 8192 byte buffer, got capacity 4096 on endpoint 84"));
  ep.submit_iso(ep.allocate(8192));
  std::vector<IsoPacketResult> packets;
  auto refused = ep.wait_next_complete_iso(0ns, packets);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, TransferError(TransferErrorKind::InvalidArgument));
  kernel->complete(id, 0x84, 1, [](Urb& u) {
    EXPECT_EQ(u.number_of_packets_or_stream_id, 8u);
    EXPECT_EQ(u.buffer_length, 8192);
    for (std::uint32_t i = 0; i < 8; ++i) {
      EXPECT_EQ(u.packets()[i].length, 1024u);
      u.packets()[i].actual_length = 100 + i;
      u.packets()[i].status = i == 3 ? static_cast<std::uint32_t>(-EPROTO) : 0;
    }
    return true;
  });
  auto done = ep.wait_next_complete_iso(100ms, packets);
  ASSERT_TRUE(done);
  ASSERT_EQ(packets.size(), 8u);
  EXPECT_EQ(packets[2].offset, 2048u);
  EXPECT_EQ(packets[2].actual_len, 102u);
  EXPECT_FALSE(packets[2].status);
  EXPECT_EQ(packets[3].status, TransferError(TransferErrorKind::Fault));
  EXPECT_EQ(done->buffer.len(), 8192u);
}

TEST_F(Endpoints, UnplugEndsPendingTransfersAsDisconnected) {
  auto iface = claim();
  auto ep = *iface->endpoint(0x81, TransferType::Bulk);
  ep.submit(ep.allocate(512));
  kernel->unplug(id);
  auto done = ep.wait_next_complete(1s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, TransferError(TransferErrorKind::Disconnected));
  ep.submit(std::move(done->buffer));
  auto refused = ep.wait_next_complete(0ns);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, TransferError(TransferErrorKind::Disconnected));
}

// The dongle streams 2.4 Msps of 8-bit I/Q (4.8 MB/s) into a FIFO that overflows when no transfer
// is waiting; with 15 transfers of 16 KiB in flight, each resubmitted as it completes, nothing is
// lost and every byte arrives in order. The FIFO here (8 MiB, about 1.7 s) absorbs a busy test
// host that holds the reader off for a moment (a few hundred ms on two loaded cores); a reader
// that missed a wake-up would sit out its 5 s wait and overflow it several times over.
TEST_F(FakeDeviceFixture, BulkStreamAt2400ksps_LosesNothing) {
  auto source = std::make_shared<testing::FakeBulkSource>(0x81);
  testing::FakeUsbDeviceSpec spec;
  spec.name = "1-2";
  spec.devnum = 5;
  spec.vendor_id = 0x0bda;
  spec.product_id = 0x2838;
  spec.interfaces = {testing::FakeInterface(0, {{0x81, 2, 512}})};
  const auto dongle = kernel->add_device(spec, source);
  auto devices = list_devices();
  auto info = std::find_if(devices->begin(), devices->end(), [](auto& d) { return d.product_id == 0x2838; });
  auto device = *info->open();
  auto iface = *device->detach_and_claim_interface(0);
  auto ep = *iface->endpoint(0x81, TransferType::Bulk);
  constexpr std::uint32_t transfer = 16384;
  for (int i = 0; i < 15; ++i) ep.submit(ep.allocate(transfer));
  source->start_paced(*kernel, dongle, 4'800'000.0, 512 * transfer);

  std::uint32_t expected_sequence = 0;
  std::uint8_t expected_byte = 0;
  std::uint64_t received = 0;
  bool ordered = true;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    auto done = ep.wait_next_complete(5s);
    if (!done) continue;
    ASSERT_FALSE(done->status);
    const auto bytes = done->buffer.bytes();
    std::uint32_t sequence;
    std::memcpy(&sequence, bytes.data(), 4);
    ordered = ordered && sequence == expected_sequence++;
    for (std::size_t i = 4; i < bytes.size(); ++i) ordered = ordered && bytes[i] == expected_byte++;
    received += bytes.size();
    ep.submit(std::move(done->buffer));
  }
  source->stop();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(source->lost_bytes(), 0u);
  EXPECT_GT(received, 2'400'000u);  // at least half a second's worth, even on a loaded host
}

// Transfers dropped with their endpoint keep the device, and through it the fake kernel,
// until the event thread reaps them: the fake's directory is gone when its installer ends all
// the same (a test process that ends sooner would otherwise leave it in the temp directory).
TEST(FakeUsbCleanup, DirectoryGoesWithTheInstallerAfterDroppedTransfers) {
  std::filesystem::path root;
  {
    auto kernel = std::make_shared<testing::FakeUsbKernel>();
    testing::InstalledFakeUsb use{kernel};
    root = kernel->sysfs_root();
    testing::FakeUsbDeviceSpec spec;
    spec.interfaces = {{0, {{0x81, 2, 512}}}};
    kernel->add_device(spec, std::make_shared<test::ScriptedModel>());  // never completes a transfer
    auto device = *(*list_devices())[0].open();
    auto iface = *device->detach_and_claim_interface(0);
    auto ep = *iface->endpoint(0x81, TransferType::Bulk);
    for (int i = 0; i < 4; ++i) ep.submit(ep.allocate(512));
    EXPECT_TRUE(std::filesystem::exists(root));
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace corvat::usb::endpoint_test
