// Control transfers, the event thread and transfer errors over the fake kernel.
#include <dirent.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "fixtures.hpp"
#include "transfer_impl.hpp"

namespace corvat::usb::transfer_test {
namespace {

using namespace std::chrono_literals;
using test::FakeDeviceFixture;
using test::ScriptedModel;

// A status may have either sign, negative as a finished transfer carries it or positive like
// errno: -ESHUTDOWN and ENODEV both read as a disconnect. An unlisted code is kept by its
// magnitude, so -121 prints as 121.
TEST(TransferError, StatusMapping) {
  struct Case {
    int status;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {-ENOENT, "transfer was cancelled", "Cancelled"},
      {-ECONNRESET, "transfer was cancelled", "Cancelled"},
      {-ETIMEDOUT, "transfer was cancelled", "Cancelled"},
      {-EPIPE, "endpoint stalled", "Stall"},
      {-ESHUTDOWN, "device disconnected", "Disconnected"},
      {ENODEV, "device disconnected", "Disconnected"},
      {-EOVERFLOW, "hardware fault or protocol violation", "Fault"},
      {-EPROTO, "hardware fault or protocol violation", "Fault"},
      {EINVAL, "invalid or unsupported argument", "InvalidArgument"},
      {-121, "unknown (errno 121)", "Unknown(121)"},
  };
  for (const auto& c : cases) {
    auto e = TransferError::from_status(c.status);
    ASSERT_TRUE(e) << c.status;
    EXPECT_EQ(e->to_string(), c.text);
    EXPECT_EQ(e->debug(), c.debug);
  }
  EXPECT_FALSE(TransferError::from_status(0));
  EXPECT_EQ(into_io_error(TransferError(TransferErrorKind::Stall)).kind, std::errc::connection_reset);
  EXPECT_EQ(into_io_error(TransferError(TransferErrorKind::Cancelled)).to_string(), "transfer was cancelled");
}

constexpr ControlSetup vendor_read{ControlType::Vendor, Recipient::Device, 0, 0x3000, 0x0200};

TEST_F(FakeDeviceFixture, ControlTransfersCarrySetupAndData) {
  std::vector<std::vector<std::uint8_t>> seen;
  model->on_control = [&](const testing::SetupPacket& s, std::span<const std::uint8_t> d) -> ScriptedModel::ControlReply {
    // Flattens the request into seven bytes, value and index low byte first, with the OUT data
    // appended below. Only the low byte of the length is kept, enough for the lengths of 2 used
    // here.
    std::vector<std::uint8_t> record = {s.request_type, s.request, static_cast<std::uint8_t>(s.value),
                                        static_cast<std::uint8_t>(s.value >> 8), static_cast<std::uint8_t>(s.index),
                                        static_cast<std::uint8_t>(s.index >> 8), static_cast<std::uint8_t>(s.length)};
    record.insert(record.end(), d.begin(), d.end());
    seen.push_back(record);
    // Replies with three bytes to a request for two, so the check of in.data also shows that the
    // surplus 0xef does not reach the caller.
    if (s.in()) return std::vector<std::uint8_t>{0xab, 0xcd, 0xef};
    return std::vector<std::uint8_t>{};
  };
  auto iface = claim();
  auto in = iface->control_in(vendor_read, 2, 300ms).wait();
  EXPECT_FALSE(in.status);
  EXPECT_EQ(in.data, (std::vector<std::uint8_t>{0xab, 0xcd}));
  const std::uint8_t payload[] = {0x10, 0x02};
  auto out = iface->control_out({ControlType::Vendor, Recipient::Device, 0, 0x2148, 0x0110}, payload, 300ms).wait();
  EXPECT_FALSE(out.status);
  EXPECT_EQ(out.actual_len, 2u);
  ASSERT_EQ(seen.size(), 2u);
  // 0xc0 is the IN bit 0x80 plus the vendor type 0x40, the device recipient adding 0; the OUT
  // request lacks that bit and starts with 0x40. Value 0x3000 becomes 00 30 and index 0x0200
  // becomes 00 02.
  EXPECT_EQ(seen[0], (std::vector<std::uint8_t>{0xc0, 0, 0x00, 0x30, 0x00, 0x02, 2}));
  EXPECT_EQ(seen[1], (std::vector<std::uint8_t>{0x40, 0, 0x48, 0x21, 0x10, 0x01, 2, 0x10, 0x02}));
}

TEST_F(FakeDeviceFixture, ControlTransferErrorsComeBackAsStatus) {
  model->on_control = [](const testing::SetupPacket&, std::span<const std::uint8_t>) -> ScriptedModel::ControlReply {
    return std::unexpected(EPIPE);
  };
  auto iface = claim();
  EXPECT_EQ(iface->control_in(vendor_read, 1, 300ms).wait().status, TransferError(TransferErrorKind::Stall));
  kernel->unplug(id);
  // A refused submission completes at once as an ordinary completion.
  EXPECT_EQ(iface->control_in(vendor_read, 1, 300ms).wait().status, TransferError(TransferErrorKind::Disconnected));
}

TEST_F(FakeDeviceFixture, SilentDeviceIsCancelledAtTheDeadline) {
  model->on_control = [](const testing::SetupPacket&, std::span<const std::uint8_t>) -> ScriptedModel::ControlReply {
    // No reply leaves the transfer pending in the fake kernel, so the deadline has to end it.
    return std::nullopt;
  };
  auto iface = claim();
  const auto start = std::chrono::steady_clock::now();
  auto result = iface->control_in(vendor_read, 1, 300ms).wait();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.status, TransferError(TransferErrorKind::Cancelled));
  // The lower bound allows 5 ms under the 300 ms timeout; the upper one leaves room for a slow
  // machine.
  EXPECT_GE(took, 295ms);
  EXPECT_LT(took, 1000ms);
  EXPECT_EQ(kernel->discarded(id).size(), 1u);
}

TEST_F(FakeDeviceFixture, TwoSilentTransfersWithOneDeadlineAreBothCancelled) {
  model->on_control = [](const testing::SetupPacket&, std::span<const std::uint8_t>) -> ScriptedModel::ControlReply {
    return std::nullopt;
  };
  auto iface = claim();
  // Both are submitted before either wait(), so the two timeouts run together and the expiry of
  // one must not lose the other.
  auto a = iface->control_in(vendor_read, 1, 50ms);
  auto b = iface->control_in(vendor_read, 1, 50ms);
  EXPECT_EQ(a.wait().status, TransferError(TransferErrorKind::Cancelled));
  EXPECT_EQ(b.wait().status, TransferError(TransferErrorKind::Cancelled));
  EXPECT_EQ(kernel->discarded(id).size(), 2u);
}

TEST_F(FakeDeviceFixture, SharedAndPastDeadlinesAllCancel) {
  model->on_control = [](const testing::SetupPacket&, std::span<const std::uint8_t>) -> ScriptedModel::ControlReply {
    return std::nullopt;
  };
  auto iface = claim();
  UsbDevice& device = *iface->device();
  auto owner = std::make_shared<ControlOwner>(iface);
  // Builds the record by hand because control_in() takes a timeout, while this test needs absolute
  // deadlines, equal or already past. The buffer is 8 setup bytes plus 1 data byte; calloc zeroes
  // the fields not set, and setup[6] is the low byte of the length.
  auto make = [&] {
    TransferRecord* r = new_record(urb_type_control, 0x80, 0, owner);
    auto* setup = static_cast<std::uint8_t*>(std::calloc(9, 1));
    setup[0] = 0xc0;
    setup[6] = 1;
    r->urb->buffer = setup;
    r->urb->buffer_length = 9;
    r->capacity = 9;
    return r;
  };
  // Two transfers with one deadline are both kept; a deadline already past fires at once.
  const auto now = std::chrono::steady_clock::now();
  TransferRecord* a = make();
  TransferRecord* b = make();
  TransferRecord* late = make();
  // The past deadline is submitted last, so finding it first among the discards shows that the
  // order follows deadlines and not submission.
  submit_with_deadline(device, a, now + 40ms);
  submit_with_deadline(device, b, now + 40ms);
  submit_with_deadline(device, late, now - 1s);
  // Saved now because the record is freed before the comparison; after that the pointer serves as
  // an identity and must not be dereferenced.
  const Urb* late_urb = late->urb;
  // Polls for at least 800 ms (400 rounds of 2 ms) before giving up; a completion may be taken
  // only once transfer_completed() is true.
  for (int i = 0; i < 400 && !(transfer_completed(a) && transfer_completed(b) && transfer_completed(late)); ++i)
    std::this_thread::sleep_for(2ms);
  for (TransferRecord* r : {a, b, late}) {
    ASSERT_TRUE(transfer_completed(r));
    EXPECT_EQ(take_completion(r).status, TransferError(TransferErrorKind::Cancelled));
    free_record(r);
  }
  const auto discarded = kernel->discarded(id);
  ASSERT_EQ(discarded.size(), 3u);
  EXPECT_EQ(discarded[0], late_urb);  // the past deadline went first
}

TEST_F(FakeDeviceFixture, DroppedPendingTransferIsFreedWhenItCompletes) {
  // Under AddressSanitizer a record that was never freed, or freed twice, fails the run.
  model->on_control = [](const testing::SetupPacket&, std::span<const std::uint8_t>) -> ScriptedModel::ControlReply {
    return std::nullopt;
  };
  auto iface = claim();
  std::weak_ptr<UsbDevice> device = iface->device();
  { auto dropped = iface->control_in(vendor_read, 1, 30ms); }
  // Drops the test's own hold while the 30 ms timeout is still running, so the pending transfer is
  // what keeps the device alive at the next check.
  iface.reset();
  // The abandoned transfer keeps the device open until the kernel hands it back.
  EXPECT_FALSE(device.expired());
  // The last reference goes on the event thread, and the node is closed by the destructor
  // that follows it there: both are waited for.
  for (int i = 0; i < 200 && !(device.expired() && kernel->open_count(id) == 0); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(device.expired());
  EXPECT_EQ(kernel->open_count(id), 0u);
}

int threads_named(const std::string& name) {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (auto* e = ::readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    // A thread that ended since readdir() has no comm left to read and is passed over. Linux cuts
    // comm to 15 characters, so a longer name would not match.
    if (std::getline(comm, line) && line == name) ++n;
  }
  ::closedir(dir);
  return n;
}

TEST_F(FakeDeviceFixture, OneEventThreadForEveryDevice) {
  auto a = open();
  auto b = open();
  // Both handles are still held during the count, so a thread started per open would show up as 2.
  EXPECT_EQ(threads_named("varnel-events"), 1);
}

}  // namespace
}  // namespace corvat::usb::transfer_test
