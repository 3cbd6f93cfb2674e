// Transmit keying alone: what reaches the link and when, sample by sample.
#include "hermes/tx_sequencer.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>


namespace corvat::radio::tx_sequencer_test {
namespace {

using Kind = KeyingCommand::Kind;
using Commands = std::vector<KeyingCommand>;

Commands commands(const TxActions& a) { return {a.link_commands().begin(), a.link_commands().end()}; }

const KeyingCommand cw_mode_on{Kind::CwMode, true};
const KeyingCommand cw_mode_off{Kind::CwMode, false};
const KeyingCommand ptt_on{Kind::Ptt, true};
const KeyingCommand ptt_off{Kind::Ptt, false};
// The operator's voice release: the link plays out the over's queued audio, then lets go.
const KeyingCommand ptt_off_played_out{Kind::Ptt, false, true};

// A CW release at every rate: the key goes up, the envelope decays (the chain reports itself
// active for three blocks), then 960 samples of trail at 48 kHz, and only then Ptt(false).
TEST(TxSequencer, CwReleaseDropsThePttExactlyAfterTheTrail) {
  struct Case {
    std::uint32_t rate;
    std::size_t block;           // received samples per block
    std::size_t blocks_of_trail;  // blocks from the trail's start until Ptt(false)
  };
  const Case cases[] = {{48'000, 64, 15}, {192'000, 256, 15}, {384'000, 1024, 8}, {96'000, 126, 16}};
  for (const auto& c : cases) {
    TxSequencer seq;
    const auto on = seq.ptt(true, true);
    EXPECT_EQ(commands(on), (Commands{cw_mode_on, ptt_on}));
    EXPECT_EQ(on.ptt_event, true);
    EXPECT_EQ(on.cw_key, false);
    EXPECT_TRUE(on.reset_chain && on.started);
    EXPECT_EQ(seq.phase(false), TxPhase::Lead);
    for (int i = 0; i < 20; ++i) {
      seq.take_lead(seq.advance(c.block, c.rate));
      EXPECT_TRUE(commands(seq.finish_block(true)).empty());
    }
    EXPECT_EQ(seq.phase(true), TxPhase::On);

    const auto off = seq.ptt(false, true);
    EXPECT_TRUE(commands(off).empty()) << "the link stays keyed through the ramp-down";
    EXPECT_EQ(off.cw_key, false);
    EXPECT_TRUE(seq.keyed());
    for (int i = 0; i < 3; ++i) {
      seq.advance(c.block, c.rate);
      EXPECT_TRUE(commands(seq.finish_block(true)).empty());
      EXPECT_EQ(seq.phase(true), TxPhase::RampDown);
    }
    seq.advance(c.block, c.rate);
    EXPECT_TRUE(commands(seq.finish_block(false)).empty());  // the envelope is down: the trail starts
    EXPECT_EQ(seq.phase(false), TxPhase::Trail);
    std::size_t blocks = 0;
    TxActions last;
    while (commands(last).empty() && blocks < 100) {
      seq.advance(c.block, c.rate);
      last = seq.finish_block(false);
      ++blocks;
    }
    EXPECT_EQ(blocks, c.blocks_of_trail) << c.rate;
    EXPECT_EQ(commands(last), (Commands{ptt_off}));
    EXPECT_EQ(last.ptt_event, false);
    EXPECT_FALSE(seq.keyed());
    EXPECT_EQ(seq.phase(false), TxPhase::Rx);
  }
}

// The first 480 transmitted samples of a voice transmission are silence, whatever the size
// of the microphone reads; a second PTT while keyed does not start the lead again.
TEST(TxSequencer, VoiceLeadSilencesExactly480Samples) {
  for (const std::size_t read : {1u, 100u, 480u, 1024u}) {
    TxSequencer seq;
    EXPECT_EQ(commands(seq.ptt(true, false)), (Commands{cw_mode_off, ptt_on}));
    std::vector<TxSequencer::IqSample> sent;
    while (sent.size() < 2000) {
      std::vector<TxSequencer::IqSample> mic(read, {0.5, 0.0});
      seq.silence_lead(mic);
      sent.insert(sent.end(), mic.begin(), mic.end());
      if (sent.size() == 960) {
        const auto again = seq.ptt(true, false);
        EXPECT_EQ(commands(again), (Commands{cw_mode_off, ptt_on}));
        EXPECT_FALSE(again.reset_chain || again.started);
      }
    }
    for (std::size_t k = 0; k < sent.size(); ++k)
      ASSERT_EQ(sent[k].real(), k < 480 ? 0.0 : 0.5) << "read " << read << ", sample " << k;
    // A voice release drops the link as soon as it has played out the over's queued audio.
    EXPECT_EQ(commands(seq.ptt(false, false)), (Commands{ptt_off_played_out}));
    EXPECT_FALSE(seq.keyed());
  }
}

// A release whose envelope never decays is cut after 200 ms of the transmit stream, not a
// sample earlier, at any rate. Counted in samples, not on a clock: blocks that come late
// (a busy host) delay the ramp and the trail, never cut them.
TEST(TxSequencer, ReleaseIsCutAfterTwoHundredMillisecondsOfTransmitSamples) {
  struct Case {
    std::uint32_t rate;
    std::size_t block;        // received samples per block
    std::size_t blocks_kept;  // blocks of at most 9600 transmit samples in all
  };
  const Case cases[] = {{48'000, 64, 150}, {96'000, 126, 152}, {384'000, 1024, 75}};
  for (const auto& c : cases) {
    TxSequencer seq;
    (void)seq.ptt(true, true);
    (void)seq.ptt(false, true);
    for (std::size_t i = 0; i < c.blocks_kept; ++i) {
      seq.advance(c.block, c.rate);
      ASSERT_TRUE(commands(seq.finish_block(true)).empty()) << c.rate << " block " << i;
    }
    EXPECT_TRUE(seq.keyed());
    seq.advance(c.block, c.rate);
    const auto cut = seq.finish_block(true);
    EXPECT_EQ(commands(cut), (Commands{ptt_off})) << c.rate;
    EXPECT_EQ(cut.ptt_event, false);
  }
}

// Who keyed decides who may unkey: VOX releases only its own transmission; QSK keys CW only
// from receive; TUNE and TX-loop playback key at once; a lost link sends nothing.
TEST(TxSequencer, OwnershipOfTheKeying) {
  TxSequencer seq;
  const auto vox = seq.vox(true);
  EXPECT_EQ(commands(vox), (Commands{cw_mode_off, ptt_on}));
  EXPECT_EQ(seq.keyed_by(), KeyedBy::Vox);
  EXPECT_TRUE(commands(seq.vox(true)).empty());
  (void)seq.ptt(true, false);  // the operator takes over
  EXPECT_EQ(seq.keyed_by(), KeyedBy::Ptt);
  EXPECT_TRUE(commands(seq.vox(false)).empty());
  EXPECT_TRUE(commands(seq.vox_disabled()).empty());
  EXPECT_EQ(commands(seq.ptt(false, false)), (Commands{ptt_off_played_out}));
  // An SWR cut lets go at once.
  (void)seq.ptt(true, false);
  EXPECT_EQ(commands(seq.ptt(false, false, /*cut=*/true)), (Commands{ptt_off}));

  (void)seq.vox(true);
  EXPECT_EQ(commands(seq.vox_disabled()), (Commands{ptt_off}));
  // The detector's own release plays the over's last sound out.
  (void)seq.vox(true);
  EXPECT_EQ(commands(seq.vox(false)), (Commands{ptt_off_played_out}));

  EXPECT_EQ(commands(seq.qsk(true)), (Commands{cw_mode_on, ptt_on}));
  EXPECT_TRUE(commands(seq.qsk(true)).empty());
  const auto qsk_off = seq.qsk(false);
  EXPECT_TRUE(commands(qsk_off).empty());
  EXPECT_EQ(qsk_off.cw_key, false);
  EXPECT_TRUE(seq.releasing());
  // Leaving CW during the ramp-down unkeys at once.
  EXPECT_EQ(commands(seq.release_now("[TX] Mode switch out of CW — clearing pending PTT-off")), (Commands{ptt_off}));
  EXPECT_TRUE(commands(seq.qsk(false)).empty());

  EXPECT_EQ(commands(seq.tune(true)), (Commands{cw_mode_off, ptt_on}));
  EXPECT_EQ(seq.keyed_by(), KeyedBy::Tune);
  EXPECT_EQ(commands(seq.tune(false)), (Commands{ptt_off_played_out}));
  (void)seq.tune(true);
  EXPECT_EQ(commands(seq.tune(false, /*cut=*/true)), (Commands{ptt_off}));

  const auto play = seq.loop_play();
  EXPECT_EQ(commands(play), (Commands{cw_mode_off, ptt_on}));
  EXPECT_EQ(play.ptt_event, true);
  seq.loop_played_out();  // a one-shot clip ended: the trail follows
  EXPECT_EQ(seq.phase(false), TxPhase::Trail);

  const auto lost = seq.link_lost();
  EXPECT_TRUE(commands(lost).empty());
  EXPECT_EQ(lost.ptt_event, false);
  EXPECT_FALSE(seq.keyed() || seq.releasing());
  EXPECT_FALSE(seq.link_lost().ptt_event);
}

// The transmit clock: samples at 48 kHz in step with the received stream at any rate.
TEST(TxSequencer, TransmitClockKeepsPaceWithTheReceivedStream) {
  TxSequencer seq;
  std::uint64_t total = 0;
  for (int i = 0; i < 1000; ++i) total += seq.advance(126, 192'000);  // Protocol 1 packets' worth
  EXPECT_EQ(total, 126'000ull * 48'000 / 192'000);
  EXPECT_EQ(seq.advance(1'000'000, 48'000), TxSequencer::max_block);
}

}  // namespace
}  // namespace corvat::radio::tx_sequencer_test
