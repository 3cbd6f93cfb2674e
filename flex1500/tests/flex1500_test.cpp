// The FLEX-1500 command channel against the simulated radio.
#include "corvat/flex1500/flex1500.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "corvat/flex1500/bands.hpp"
#include "corvat/flex1500/calibration.hpp"
#include "corvat/testing/flex1500_sim.hpp"

namespace corvat::flex1500::flex1500_test {
namespace {

using namespace std::chrono_literals;
using Command = testing::Flex1500Sim::Command;

// Each test gets its own fake kernel with one simulated radio on it. The kernel is declared before
// the guard that installs it because members initialise in declaration order.
struct Radio : ::testing::Test {
  std::shared_ptr<testing::FakeUsbKernel> kernel = std::make_shared<testing::FakeUsbKernel>();
  testing::InstalledFakeUsb use{kernel};
  std::shared_ptr<testing::Flex1500Sim> sim = std::make_shared<testing::Flex1500Sim>();
  std::size_t id = 0;

  void SetUp() override {
    // The kernel hands out the id here and attach() needs it, so the device is added first.
    id = kernel->add_device(testing::Flex1500Sim::device_spec(), sim);
    sim->attach(*kernel, id);
  }

  // Takes the first listed device without a check, so it suits tests with one radio on the bus.
  // OpenErrors adds a second one and picks it by address instead.
  std::shared_ptr<usb::UsbDevice> device() { return *(*usb::list_devices())[0].open(); }
  Flex1500 open() {
    auto radio = Flex1500::open(device());
    EXPECT_TRUE(radio) << radio.error().to_string();
    return std::move(*radio);
  }
};

TEST(Flex1500Codes, TuningWordsAndFilters) {
  // The word is the frequency as a fraction of 192 MHz in 32 bits: 7,100,000 * 2^32 / 192,000,000
  // = 158824311.47, with the fraction dropped. At 192 MHz the result would be 2^32, one more than
  // fits, so from there up the largest word is expected instead of a wrap to 0.
  EXPECT_EQ(tuning_word(7'100'000), 158824311u);
  EXPECT_EQ(tuning_word(0), 0u);
  EXPECT_EQ(tuning_word(192'000'000), 0xffffffffu);
  EXPECT_EQ(tuning_word(500'000'000), 0xffffffffu);
  struct Rx {
    std::uint64_t hz;
    std::uint8_t code;
  };
  // The codes do not rise with frequency. 479,999 and 480,000 Hz pin the edge between code 0 and
  // code 11 to the exact hertz.
  for (const Rx& c : {Rx{7'100'000, 6}, Rx{14'200'000, 4}, Rx{50'125'000, 1}, Rx{100'000, 0}, Rx{479'999, 0},
                      Rx{480'000, 11}, Rx{1'900'000, 9}, Rx{28'000'000, 2}})
    EXPECT_EQ(rx_filter_code(c.hz), c.code) << c.hz;
  EXPECT_EQ(tx_filter_code(7'100'000, 0), 5);
  // The second argument is an antenna code, not the enum value. The same 7.1 MHz gives 5 with code
  // 0 and 0 here, so the antenna has a say in the filter.
  EXPECT_EQ(tx_filter_code(7'100'000, *tx_antenna_code(Antenna::XvtxCom)), 0);
  EXPECT_EQ(tx_filter_code(1'900'000, 0), 7);
  EXPECT_EQ(tx_filter_code(50'000'000, 0), 1);
  // Xvrx has a receive code but no transmit code; the empty result is how a caller learns that it
  // cannot key there.
  EXPECT_FALSE(tx_antenna_code(Antenna::Xvrx));
  EXPECT_EQ(rx_antenna_code(Antenna::Xvrx), 1);
  EXPECT_EQ(Flex1500Error::invalid_tx_antenna(Antenna::Xvrx).to_string(), "Xvrx is not a valid TX antenna");
  EXPECT_EQ(Flex1500Error::endpoint_missing(0x04, usb::UsbError("incorrect endpoint type", usb::UsbErrorKind::Other))
                .to_string(),
            "endpoint 0x04 missing: incorrect endpoint type");
}

TEST(Flex1500Bands, NearestOnALogScale) {
  struct Case {
    std::uint64_t hz;
    const char* band;
  };
  // 0 Hz has no logarithm and must still land on the lowest band. 144 MHz, far above the table,
  // must land on the highest.
  for (const Case& c : {Case{5'360'000, "60m"}, Case{0, "160m"}, Case{144'000'000, "6m"}, Case{7'000'000, "40m"},
                        Case{14'000'000, "20m"}, Case{1'000, "160m"}})
    EXPECT_EQ(bands::table[bands::band_index(c.hz)].name, c.band) << c.hz;
  // Exactly between 40 m and 30 m on a log scale: the lower band wins.
  const double between = std::sqrt(7'100'000.0 * 10'125'000.0);
  // The geometric mean is the midpoint on a log scale, about 8.479 MHz, where the arithmetic mean
  // would be 8.6125 MHz. A search by plain distance in hertz would move the border between the
  // bands.
  EXPECT_EQ(bands::table[bands::band_index(static_cast<std::uint64_t>(std::floor(between)))].name, "40m");
}

TEST_F(Radio, FirmwareQueryAndSequenceNumbers) {
  auto radio = open();
  auto fw = radio.query_firmware();
  ASSERT_TRUE(fw) << fw.error().to_string();
  EXPECT_EQ(*fw, 0x00010203u);
  EXPECT_EQ(radio.last_status(), 0x09);
  // The query carries number 1 and is the whole log, so opening the radio sends no command of its
  // own.
  EXPECT_EQ(sim->commands(), (std::vector<Command>{{1, 1200, 0, 0}}));
  // With the query this makes 256 commands: index 254 holds number 255 and index 255 is the first
  // after the wrap.
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(radio.command(1247, 1, 0));
  // 1, 2, ... 255, then 1 again: never 0.
  const auto commands = sim->commands();
  EXPECT_EQ(commands[254].seq, 255);
  EXPECT_EQ(commands[255].seq, 1);
}

TEST_F(Radio, RepliesThatDoNotMatchAreSkipped) {
  auto radio = open();
  // With the simulator's own answers off, the injected replies are all the query can see. Byte 0
  // is the status, byte 1 the kind, byte 2 the sequence number, and the payload starts at byte 4,
  // high byte first.
  sim->answer = false;
  sim->inject_reply({0x01, 1, 0x07, 0, 0xff, 0xff, 0xff, 0xff});  // wrong sequence number
  sim->inject_reply({0x02, 3, 0x01, 0, 0xff, 0xff, 0xff, 0xff});  // unknown kind
  sim->inject_reply({0x03, 1, 0x01});                             // too short to count
  sim->inject_reply({0x04, 1, 0x01, 0, 0xde, 0xad, 0xbe, 0xef});
  auto fw = radio.query_firmware();
  ASSERT_TRUE(fw) << fw.error().to_string();
  EXPECT_EQ(*fw, 0xdeadbeefu);
  EXPECT_EQ(radio.last_status(), 0x04);
}

TEST_F(Radio, EmptyFirmwarePayloadIsShort) {
  auto radio = open();
  sim->answer = false;
  // Four bytes are a complete header, so this reply matches and ends the wait, unlike the
  // three-byte one in the test above. The error then counts payload bytes only.
  sim->inject_reply({0x09, 1, 0x01, 0});
  auto fw = radio.query_firmware();
  ASSERT_FALSE(fw);
  EXPECT_EQ(fw.error().to_string(), "short response: 0 bytes, need at least 4");
}

TEST_F(Radio, SilentRadioGivesNoResponse) {
  auto radio = open();
  sim->answer = false;
  const auto start = std::chrono::steady_clock::now();
  auto fw = radio.query_firmware();
  ASSERT_FALSE(fw);
  EXPECT_EQ(fw.error().to_string(), "no response to opcode 1200 (index 1) within 400ms");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);

  // Now the write itself gets stuck, not just the reply. That error names opcode 0 instead of
  // 1247, and the failed command still uses up number 2.
  sim->accept_frames = false;
  auto frame = radio.command(1247, 1, 0);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().to_string(), "no response to opcode 0 (index 2) within 400ms");
  // The stuck write was taken back; the next frame goes through on its own.
  sim->accept_frames = true;
  // Replies are still switched off here, so success shows that this command waits for its write
  // and not for an answer.
  EXPECT_TRUE(radio.command(1247, 1, 0));
}

TEST_F(Radio, AWriteGivenBackLateIsNotTakenForTheNextCommands) {
  auto radio = open();
  sim->accept_frames = false;
  kernel->hold_discards(true);  // the host controller keeps the cancelled write past the 100 ms
  ASSERT_FALSE(radio.command(1247, 1, 0));
  ASSERT_EQ(kernel->in_flight(id, ep_command), 1u);
  // It comes back, cancelled, before the next command.
  kernel->complete(id, ep_command, 1, [](usb::Urb& urb) {
    // -ENOENT is the status Linux gives a killed URB, and length 0 says that none of the frame
    // went out.
    urb.status = -ENOENT;
    urb.actual_length = 0;
    return true;
  });
  kernel->hold_discards(false);

  sim->accept_frames = true;
  // The old write's cancelled result is already waiting at this point. Taken as this command's
  // own, it would fail a frame that the radio accepted.
  auto written = radio.command(1247, 2, 0);
  EXPECT_TRUE(written) << written.error().to_string();
  // A radio that takes no frame: this command's own write decides, not the one before it.
  sim->accept_frames = false;
  auto stuck = radio.command(1247, 3, 0);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().to_string(), "no response to opcode 0 (index 3) within 400ms");
  sim->accept_frames = true;
  EXPECT_TRUE(radio.command(1247, 4, 0));
  EXPECT_EQ(sim->commands().back().first, 4u);
}

TEST_F(Radio, CalibrationReadsFourTablesIn38And6ByteChunks) {
  std::array<float, 11> rx_gain{}, rx_phase{}, tx_gain{}, tx_phase{};
  for (std::size_t i = 0; i < 11; ++i) {
    rx_gain[i] = 0.01f * static_cast<float>(i);
    rx_phase[i] = -0.02f;
    tx_gain[i] = 12.5f;
    // -999 still counts as usable, while the next test has 1500 refused.
    tx_phase[i] = -999.0f;
  }
  sim->set_table(0x3050, rx_gain);
  sim->set_table(0x3080, rx_phase);
  sim->set_table(0x30b0, tx_gain);
  sim->set_table(0x30e0, tx_phase);
  auto radio = open();
  auto cal = ImageCalibration::read(radio);
  ASSERT_TRUE(cal) << cal.error().to_string();
  EXPECT_EQ(cal->rx_gain, rx_gain);
  EXPECT_EQ(cal->tx_phase, tx_phase);
  const auto reads = sim->commands();
  // A table is 11 floats of 4 bytes, 44 in all, read as 38 + 6; four tables make 8 reads. The cut
  // at byte 38 falls inside the float at index 9 (bytes 36 to 39), so the chunks must be joined
  // before decoding.
  ASSERT_EQ(reads.size(), 8u);
  EXPECT_EQ(reads[0], (Command{1, 1382, 0x3050, 38}));
  EXPECT_EQ(reads[1], (Command{2, 1382, 0x3050 + 38, 6}));
  EXPECT_EQ(reads[7], (Command{8, 1382, 0x30e0 + 38, 6}));
}

TEST_F(Radio, UnusableCalibrationNamesTheFirstBadValue) {
  std::array<float, 11> tx_phase{};
  tx_phase[10] = 1500.0f;
  sim->set_table(0x30e0, tx_phase);
  auto radio = open();
  auto cal = ImageCalibration::read(radio);
  ASSERT_FALSE(cal);
  EXPECT_EQ(cal.error().kind(), Flex1500ErrorKind::CalibrationUnusable);
  EXPECT_EQ(cal.error().to_string(), "TX image phase calibration unusable on 6m: 1500");

  std::array<float, 11> rx_gain{};
  rx_gain[3] = std::numeric_limits<float>::quiet_NaN();
  // The bad TX phase from above is still in the simulator. RX gain is read first, so its NaN is
  // the one reported.
  sim->set_table(0x3050, rx_gain);
  cal = ImageCalibration::read(radio);
  ASSERT_FALSE(cal);
  EXPECT_EQ(cal.error().to_string(), "RX image gain calibration unusable on 40m: NaN");
}

TEST_F(Radio, ShortMemoryReplyIsRefused) {
  // The limit is below the first chunk of 38, so the error asks for 38 and not for the 44 bytes
  // requested.
  sim->memory_reply_limit = 20;
  auto radio = open();
  auto bytes = radio.read_memory(0x3050, 44);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().to_string(), "short response: 20 bytes, need at least 38");
}

TEST_F(Radio, FrequencyFilterAndKeyingOrder) {
  auto radio = open();
  auto keyed = radio.set_ptt(true);
  ASSERT_FALSE(keyed);
  EXPECT_EQ(keyed.error().to_string(), "TX not configured: set the TX frequency and antenna before keying");
  // The refusal comes before anything is sent, so an unconfigured radio sees no part of the keying
  // sequence.
  EXPECT_TRUE(sim->commands().empty());

  ASSERT_TRUE(radio.set_rx_frequency(7'100'000));
  ASSERT_TRUE(radio.set_rx_frequency(7'150'000));  // same filter: only the tuning word
  ASSERT_TRUE(radio.set_tx_frequency(7'100'000));
  ASSERT_TRUE(radio.set_ptt(true));
  ASSERT_TRUE(radio.set_ptt(false));
  const auto c = sim->commands();
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {1257, 6}, {1347, 158824311}, {1347, tuning_word(7'150'000)}, {1260, 5}, {1349, 158824311},
      {1305, 48}, {1276, 1}, {1305, 48}, {1276, 0}};
  ASSERT_EQ(c.size(), expected.size());
  for (std::size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(c[i].opcode, expected[i].first) << i;
    EXPECT_EQ(c[i].first, expected[i].second) << i;
  }
  // Opcode 1305 goes out before 1276 both when keying and when unkeying, with the same first
  // operand. Only the second operand tells the two apart.
  EXPECT_EQ(c[5].second, 0x25c0u);
  EXPECT_EQ(c[7].second, 0x2500u);

  // After the caches are forgotten, the filter codes go out again.
  radio.forget_filters();
  sim->clear_log();
  ASSERT_TRUE(radio.set_rx_frequency(7'100'000));
  EXPECT_EQ(sim->opcodes(), (std::vector<std::uint32_t>{1257, 1347}));
  radio.set_tx_antenna_code(2);
  ASSERT_TRUE(radio.set_tx_frequency(7'100'000));
  // The sequence number is compared with itself because clearing the log does not fix its value.
  // What counts is the filter code: 0 with antenna code 2, where the same frequency gave 5 before.
  EXPECT_EQ(sim->commands()[2], (Command{sim->commands()[2].seq, 1260, 0, 0}));
}

TEST_F(Radio, OpenErrors) {
  kernel->set_claimed_elsewhere(id, 3);
  auto busy = Flex1500::open(device());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().to_string(), "failed to claim interface 3: interface is busy (errno 16)");

  testing::FakeUsbDeviceSpec spec = testing::Flex1500Sim::device_spec();
  spec.name = "1-5";
  spec.devnum = 11;
  // Endpoint 0x04 exists but has transfer type 2 (bulk) where 0x83 has 3 (interrupt). Having the
  // right address is not enough to open the radio.
  spec.interfaces = {testing::FakeInterface(3, {{0x04, 2, 64}, {0x83, 3, 64}})};
  kernel->add_device(spec, sim);
  auto devices = *usb::list_devices();
  // Both devices are listed now and the first is still claimed elsewhere, so the new one is found
  // by its device number.
  auto it = std::find_if(devices.begin(), devices.end(), [](auto& d) { return d.device_address == 11; });
  auto wrong = Flex1500::open(*it->open());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "endpoint 0x04 missing: incorrect endpoint type");
}

}  // namespace
}  // namespace corvat::flex1500::flex1500_test
