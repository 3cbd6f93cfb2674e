// Opening configured RTL-SDR dongles on the fake USB kernel: the errors an operator sees, the
// gain the tuner gets, the transfers asked of the dongle and reading them.
#include "corvat/devices/rtl.hpp"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvat/testing/rtl_sim.hpp"
#include "corvat/usb/usb_host.hpp"

namespace corvat::devices::rtl_test {
namespace {

using testing::RtlWrite;

// The kernel is declared before the object that installs it because members are initialised in
// that order. sims and ids grow together in plug, so ids[n] is the kernel's id for sims[n].
struct Dongles : ::testing::Test {
  std::shared_ptr<testing::FakeUsbKernel> kernel = std::make_shared<testing::FakeUsbKernel>();
  testing::InstalledFakeUsb use{kernel};
  std::vector<std::shared_ptr<testing::Rtl2832Sim>> sims;
  std::vector<std::size_t> ids;

  // An R820T dongle on bus 1 at `devnum` with `serial`.
  testing::Rtl2832Sim& plug(std::uint8_t devnum, std::optional<std::string> serial,
                            std::shared_ptr<testing::TunerSim> tuner = std::make_shared<testing::R82xxSim>(0x34)) {
    // Name, path and device number all come from devnum, so dongles plugged in one test need
    // different numbers: 3 gives the name 1-3.
    auto spec = testing::Rtl2832Sim::device_spec();
    spec.name = fmt::format("1-{}", devnum);
    spec.devpath = std::to_string(devnum);
    spec.devnum = devnum;
    spec.serial = std::move(serial);
    sims.push_back(std::make_shared<testing::Rtl2832Sim>(std::move(tuner)));
    ids.push_back(kernel->add_device(spec, sims.back()));
    // The reference stays good when more dongles are plugged: the vector may move its shared
    // pointers, but not the simulators they point to.
    return *sims.back();
  }

  // These settings open without error as they stand, so a case that changes one field tests that
  // field alone.
  static config::RtlEntry entry(std::uint32_t rate = 2'400'000) {
    config::RtlEntry e;
    e.id = "rtl";
    e.sample_rate = rate;
    e.frequency = 100'000'000;
    return e;
  }
};

TEST_F(Dongles, OpeningErrorsAreTheOperatorsTexts) {
  plug(2, "00000001");
  struct Case {
    const char* what;
    config::RtlEntry entry;
    std::string error;  // empty: opens
  };
  // Each case starts from a fresh entry, so a change made for one does not carry into another.
  auto with = [](auto change) {
    auto e = entry();
    change(e);
    return e;
  };
  const auto unsupported = [](std::uint32_t rate) {
    return fmt::format("set sample rate {} Hz: unsupported sample rate {} Hz (valid: 225001..=300000 or 900001..=3200000)",
                       rate, rate);
  };
  // The rates sit on the edges of the valid ranges: 300001 and 900000 are the two ends of the gap
  // between them, and 3200001 is one above the top. A serial is trimmed and wins over the index,
  // so index 7 does no harm there; a blank one counts as not given, and index 3 is then looked up
  // and missed.
  const std::vector<Case> cases = {
      {"250 kHz", entry(250'000), ""},
      {"2.4 MHz", entry(2'400'000), ""},
      {"300001", entry(300'001), unsupported(300'001)},
      {"900000", entry(900'000), unsupported(900'000)},
      {"3200001", entry(3'200'001), unsupported(3'200'001)},
      {"5 GHz", with([](auto& e) { e.frequency = 5'000'000'000ULL; }), "center frequency 5000000000 Hz out of range"},
      {"index past the dongles", with([](auto& e) { e.device_index = 1; }),
       "can't open RTL-SDR #1: no matching RTL-SDR device at index 1"},
      {"unknown serial", with([](auto& e) { e.serial = "XYZ"; }),
       "no RTL-SDR with serial XYZ: no RTL-SDR device with serial XYZ"},
      {"serial with spaces", with([](auto& e) {
         e.serial = " 00000001 ";
         e.device_index = 7;
       }),
       ""},
      {"blank serial falls back to the index", with([](auto& e) {
         e.serial = "   ";
         e.device_index = 3;
       }),
       "can't open RTL-SDR #3: no matching RTL-SDR device at index 3"},
  };
  // The dongle opened in one pass is released at the end of it, before the next case opens the
  // same one.
  for (const auto& c : cases) {
    auto opened = rtl::open_dongle(c.entry);
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << c.what << ": " << opened.error();
      EXPECT_EQ((*opened)->sample_rate(), c.entry.sample_rate) << c.what;
    } else {
      ASSERT_FALSE(opened) << c.what;
      EXPECT_EQ(opened.error(), c.error) << c.what;
    }
  }
}

TEST_F(Dongles, ADongleIsFoundBySerialOrByItsPositionInTheListing) {
  auto& first = plug(2, "AAA");
  auto& second = plug(3, "BBB");
  // Positions follow the enumeration (the order the kernel lists the devices in).
  const auto listed = rtlsdr::rtl2832::list_usb_devices();
  // Checked before the cases are built, since they read the entry at position 1.
  ASSERT_TRUE(listed && listed->size() == 2);
  auto by_serial = entry();
  by_serial.serial = "BBB";
  auto by_index = entry();
  by_index.device_index = 1;
  struct Case {
    config::RtlEntry entry;
    testing::Rtl2832Sim* opened;
  };
  // The simulator expected for index 1 is read off the listing, so the test holds whichever order
  // the kernel lists the two dongles in.
  for (const Case& c : {Case{by_serial, &second},
                        Case{by_index, listed->at(1).serial_number == "BBB" ? &second : &first}}) {
    // Cleared for each case so that only the writes of this opening are seen. The other dongle
    // must get none: finding the right one may not disturb a radio that someone else could be
    // using.
    first.clear_log();
    second.clear_log();
    auto opened = rtl::open_dongle(c.entry);
    ASSERT_TRUE(opened) << opened.error();
    auto* other = c.opened == &first ? &second : &first;
    EXPECT_FALSE(c.opened->writes().empty());
    EXPECT_TRUE(other->writes().empty());
  }
}

TEST(RtlGain, SnapsToTheNearestTunerStepTheEarlierOnATie) {
  const std::vector<std::int32_t> r820t = {0,   9,   14,  27,  37,  77,  87,  125, 144, 157, 166, 197, 207, 229, 254,
                                           280, 297, 328, 338, 364, 372, 386, 402, 421, 434, 439, 445, 480, 496};
  struct Case {
    std::vector<std::int32_t> steps;
    std::int32_t asked, got;
  };
  // 333 lies 5 from both 328 and 338, and the earlier step wins. 15 is 55 from -40 but 56 from 71,
  // so it gives -40. Requests beyond either end get the end step, and with no steps to choose from
  // the request comes back unchanged.
  for (const Case& c : {Case{r820t, 300, 297}, Case{r820t, 333, 328}, Case{r820t, 900, 496}, Case{r820t, -50, 0},
                        Case{{-99, -40, 71, 179, 192}, 15, -40}, Case{{}, 300, 300}})
    EXPECT_EQ(rtl::snap_gain(c.steps, c.asked), c.got) << c.asked;
}

TEST_F(Dongles, ManualGainReachesTheTunerAsItsStep) {
  // The bytes the tuner gets for 333 tenths are those of its 328 step, with both AGCs off.
  auto& sim = plug(2, std::nullopt);
  auto e = entry();
  e.gain = 333;
  auto asked = rtl::open_dongle(e);
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(sim.demod(0, 0x19), 0x05);

  sim.clear_log();
  // The dongle was already opened with this gain, so this run and the one by hand below both start
  // from the same settings and their writes can be compared one for one.
  ASSERT_TRUE(rtl::apply_gain((*asked)->sdr(), 333));
  const auto snapped = sim.writes();
  sim.clear_log();
  // The same result spelled out: manual tuner gain, the AGC off, then the step itself. The logs
  // are compared in order, so a change to the sequence in apply_gain has to be made here too.
  ASSERT_TRUE((*asked)->sdr().set_tuner_gain_mode(true));
  ASSERT_TRUE((*asked)->sdr().set_agc_mode(false));
  ASSERT_TRUE((*asked)->sdr().set_tuner_gain(328));
  EXPECT_EQ(snapped, sim.writes());

  // No gain means automatic gain: the register that read 0x05 under manual gain now reads 0x25,
  // with bit 0x20 set.
  ASSERT_TRUE(rtl::apply_gain((*asked)->sdr(), std::nullopt));
  EXPECT_EQ(sim.demod(0, 0x19), 0x25);
}

TEST(RtlTransfers, SizeFollowsTheRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t bytes;
  };
  // The sizes match the rate divided by 32, rounded down to a multiple of 16384 and never below
  // 16384. 1572864 / 32 is 49152 exactly; 1024000 / 32 is 32000, which rounds down to 16384;
  // 250000 / 32 is under 8000 and is raised to 16384.
  for (const Case& c : {Case{2'400'000, 65'536}, Case{2'097'152, 65'536}, Case{1'572'864, 49'152},
                        Case{1'048'576, 32'768}, Case{1'024'000, 16'384}, Case{250'000, 16'384}})
    EXPECT_EQ(rtl::transfer_size(c.rate), c.bytes) << c.rate;
}

TEST_F(Dongles, ReadsRawBytesAndTimesOutAfterTwoSeconds) {
  plug(2, std::nullopt);
  auto opened = rtl::open_dongle(entry(2'400'000));
  ASSERT_TRUE(opened) << opened.error();
  auto& dongle = **opened;

  // The first read puts eight 65536-byte transfers in flight; each read hands out one.
  std::vector<std::uint8_t> buffer(65'536);
  // The first read blocks until a transfer completes, so the completing has to happen on another
  // thread. It waits until all the transfers are in flight, then completes two.
  std::thread feeder([&] {
    while (kernel->in_flight(ids[0], 0x81) < rtl::transfers_in_flight) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::vector<std::int32_t> lengths;
    // Each transfer is filled with its own number, 1 for the first and 2 for the second, so the
    // bytes read show which transfer they came from.
    kernel->complete(ids[0], 0x81, 2, [&](usb::Urb& urb) {
      lengths.push_back(urb.buffer_length);
      std::memset(urb.buffer, static_cast<int>(lengths.size()), static_cast<std::size_t>(urb.buffer_length));
      urb.actual_length = urb.buffer_length;
      urb.status = 0;
      return true;
    });
    EXPECT_EQ(lengths, (std::vector<std::int32_t>{65'536, 65'536}));
  });
  auto first = dongle.read(buffer);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 65'536u);
  EXPECT_EQ(buffer.front(), 1);
  // A smaller buffer gets part of a transfer, the next read the rest.
  std::vector<std::uint8_t> half(40'000);
  auto part = dongle.read(half);
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, 40'000u);
  EXPECT_EQ(half.back(), 2);
  // The buffer could hold a whole transfer, but the read returns only the 25536 bytes left of the
  // second one and does not wait for more to fill it.
  auto rest = dongle.read(buffer);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 65'536u - 40'000u);
  feeder.join();
  // A spent transfer goes back in flight.
  EXPECT_EQ(kernel->in_flight(ids[0], 0x81), rtl::transfers_in_flight);

  // Both completed transfers are used up and the feeder has ended, so nothing completes any more
  // and this read has to run into its time limit.
  const auto before = std::chrono::steady_clock::now();
  auto silent = dongle.read(buffer);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "read: timeout waiting for read");
  // The bound is 100 ms under the two seconds, so small differences in timing do not fail the
  // test.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1900));
}

// A host that hands out the fake dongle's node as its own.
class FakeUsbProvider final : public usb::usb_host::UsbProvider {
 public:
  // Only a reference is kept, so the kernel has to outlive the provider.
  explicit FakeUsbProvider(testing::FakeUsbKernel& kernel) : kernel_(kernel) {}
  std::expected<usb::usb_host::ProvidedDevice, std::string> open_device(
      const usb::usb_host::UsbIds& ids, const std::optional<std::string>& serial) override {
    // Recorded before the refusal is decided, so a test can see what was asked for in either case.
    asked_ids = ids;
    asked_serial = serial;
    if (refuse) return std::unexpected(std::string("the user declined USB access"));
    // The node is fixed to bus 1, device 2, so the test has to plug its dongle with devnum 2.
    return usb::usb_host::ProvidedDevice{kernel_.open_node("/dev/bus/usb/001/002"), "Realtek", "RTL2838UHIDIR", serial};
  }
  usb::usb_host::UsbIds asked_ids;
  std::optional<std::string> asked_serial;
  bool refuse = false;

 private:
  testing::FakeUsbKernel& kernel_;
};

TEST_F(Dongles, AHostProviderHandsOverTheDongle) {
  auto& sim = plug(2, "00000001");
  auto provider = std::make_shared<FakeUsbProvider>(*kernel);
  usb::usb_host::install_provider(provider);
  // Runs on every way out of the test, a failed ASSERT included. Otherwise the provider would stay
  // installed with a reference to a kernel that goes away with the fixture.
  struct Uninstall {
    ~Uninstall() { usb::usb_host::install_provider(nullptr); }
  } uninstall;

  auto e = entry();
  e.serial = " 00000001 ";
  e.device_index = 9;  // not looked at: the host finds the dongle
  auto opened = rtl::open_dongle(e);
  ASSERT_TRUE(opened) << opened.error();
  // The host gets the serial already trimmed, without the blanks of the configured one.
  EXPECT_EQ(provider->asked_serial, "00000001");
  EXPECT_EQ(provider->asked_ids, (usb::usb_host::UsbIds{{0x0bda, 0x2832}, {0x0bda, 0x2838}}));
  EXPECT_EQ(sim.demod(1, 0x01), 0x10);
  // Lets the first dongle go before the same entry is opened again.
  opened->reset();

  provider->refuse = true;
  auto refused = rtl::open_dongle(e);
  ASSERT_FALSE(refused);
  // The host's reason is passed on after a general prefix. Neither the serial nor index 9 is
  // named, unlike in the errors of a search without a host.
  EXPECT_EQ(refused.error(), "can't open the RTL-SDR: the user declined USB access");
}

}  // namespace
}  // namespace corvat::devices::rtl_test
