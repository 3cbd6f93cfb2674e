// Noise reduction measured on speech: a sentence spoken by espeak-ng (scripts/deps) into a
// file the test makes, resampled to 48 kHz and
// mixed with white or band-limited noise at 0 and 10 dB SNR. Each mode must raise the
// segmental SNR and keep the voice.
#include "corvat/dsp/nr_block.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <vector>

#include "corvat/dsp/primitives.hpp"
#include "corvat/dsp/resample.hpp"
#include "corvat/testing/signal_analysis.hpp"
#include "corvat/testing/temp_dir.hpp"
#include "rnn_frame.hpp"

namespace corvat::dsp::nr_snr_test {
namespace {

constexpr double rate = 48000;

std::uint32_t le32(const std::vector<char>& d, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(d[at + static_cast<std::size_t>(i)]);
  return v;
}

// 16-bit mono PCM samples and the rate of a WAV file; empty when it is not one.
std::vector<double> read_wav(const std::filesystem::path& path, double& wav_rate) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> out;
  if (d.size() < 12 || std::string_view(d.data(), 4) != "RIFF") return out;
  std::size_t at = 12;
  while (at + 8 <= d.size()) {
    const std::string_view id(d.data() + at, 4);
    const std::size_t len = std::min<std::size_t>(le32(d, at + 4), d.size() - at - 8);
    if (id == "fmt ") wav_rate = le32(d, at + 12);
    if (id == "data") {
      for (std::size_t i = 0; i + 1 < len; i += 2) {
        const auto lo = static_cast<std::uint8_t>(d[at + 8 + i]);
        const auto hi = static_cast<std::uint8_t>(d[at + 8 + i + 1]);
        out.push_back(static_cast<std::int16_t>(lo | hi << 8) / 32768.0);
      }
      break;
    }
    at += 8 + len + (len & 1);
  }
  return out;
}

std::vector<double> to_48k(const std::vector<double>& x, double from) {
  auto rs = Resampler::sinc(from, rate, 1024);
  std::vector<Sample> in(x.size() + 4096);
  for (std::size_t i = 0; i < x.size(); ++i) in[i] = {x[i], 0};
  rs->push(in);
  std::vector<Sample> out(rs->available());
  rs->pop(out);
  return testing::real_parts(out);
}

// The sentence at 48 kHz, peak 0.3.
const std::vector<double>& speech() {
  static const std::vector<double> clean = [] {
    testing::TempDir dir("corvat-nr");
    const auto wav = dir / "speech.wav";
    const std::string cmd = "espeak-ng -s 150 -w '" + wav.string() +
                            "' 'Radio amateurs around the world listen on the twenty meter band every "
                            "evening, and the quick brown fox jumps over the lazy dog.' >/dev/null 2>&1";
    double wav_rate = 0;
    std::vector<double> x;
    if (std::system(cmd.c_str()) == 0) x = read_wav(wav, wav_rate);
    if (x.size() < 22050 || !(wav_rate > 0)) return std::vector<double>{};
    x = to_48k(x, wav_rate);
    double peak = 0;
    for (double v : x) peak = std::max(peak, std::abs(v));
    for (double& v : x) v *= 0.3 / peak;
    return x;
  }();
  return clean;
}

enum class Noise { White, Band };

std::vector<double> noise(Noise kind, std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, 1);
  std::vector<double> x(n);
  Biquad hp = design_highpass(300, rate), lp1 = design_lowpass(3000, rate), lp2 = design_lowpass(3000, rate);
  for (auto& v : x) v = kind == Noise::White ? g(rng) : lp2.process(lp1.process(hp.process(g(rng))));
  return x;
}

double power(std::span<const double> x) { return std::pow(testing::rms(x), 2); }

// The block's steady-state delay for 1024-sample blocks. The stock reducer adds 448
// samples of queueing to its 480-sample frame: the zeros its first blocks end in.
std::size_t delay_of(NrMode mode) {
  switch (mode) {
    case NrMode::Nr1:
      return 256;
    case NrMode::MultibandExpander:
      return 512;
    case NrMode::OmLsa:
      return 511;
    default:
      return 928;
  }
}

struct Result {
  double before, after, kept_db;
};

Result measure(NrMode mode, Noise kind, double snr_db) {
  const auto& clean = speech();
  if (clean.empty()) return {};
  const auto n = noise(kind, clean.size(), 42);
  const double scale = std::sqrt(power(clean) / power(n) / std::pow(10, snr_db / 10));
  std::vector<double> noisy(clean.size());
  for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] = clean[i] + scale * n[i];

  NrBlock nr(48000);
  nr.set_mode(mode);
  std::vector<double> out;
  std::vector<Sample> block(1024);
  for (std::size_t at = 0; at + 1024 <= noisy.size(); at += 1024) {
    for (std::size_t i = 0; i < 1024; ++i) block[i] = {noisy[at + i], 0};
    nr.process(block);
    for (const auto& s : block) out.push_back(s.real());
  }
  // Measured after the first second, when every estimator has settled.
  const std::size_t d = delay_of(mode);
  const std::size_t from = static_cast<std::size_t>(rate);
  const std::size_t len = out.size() - d - from;
  const std::span<const double> ref(clean.data() + from, len);
  const std::span<const double> in(noisy.data() + from, len);
  const std::span<const double> processed(out.data() + from + d, len);
  double cross = 0, energy = 0;
  for (std::size_t i = 0; i < len; ++i) {
    cross += processed[i] * ref[i];
    energy += ref[i] * ref[i];
  }
  return {testing::segmental_snr_db(ref, in, 960), testing::segmental_snr_db(ref, processed, 960),
          20 * std::log10(cross / energy)};
}

// Figures measured on the espeak-ng 1.51 sentence (segmental SNR gain in dB, speech kept
// in dB: the processed signal's projection on the clean speech):
//
//   mode               white 0 dB     white 10 dB    band 0 dB      band 10 dB
//   Nr1                +7.85 / -2.70  +5.15 / -0.98  +4.93 / -6.75  +1.93 / -2.35
//   Nr2                +11.36 / -0.57 +8.69 / -0.19  +6.93 / -2.59  +4.13 / -0.53
//   Nr3                +9.42 / -1.92  +5.53 / -0.86  +6.05 / -4.76  +2.74 / -1.35
//   MultibandExpander  +1.00 / -0.34  +0.61 / -0.28  +0.68 / -0.57  +0.55 / -0.31
//   OmLsa              +8.04 / -1.77  +4.50 / -0.84  +5.29 / -5.57  +1.82 / -1.66
//
// OM-LSA's voice loss against 0 dB of in-band noise is its gain rule's (with the noise
// known exactly it keeps -5.7 dB there), not its noise estimate's. The bounds below sit a
// little under the measured figures.
struct Expectation {
  NrMode mode;
  double least_gain[4];  // white 0, white 10, band 0, band 10 dB
  double least_kept[4];
};
constexpr Expectation expectations[] = {
    {NrMode::Nr1, {7.0, 4.5, 4.0, 1.3}, {-4.0, -2.0, -8.0, -3.5}},
    {NrMode::Nr2, {10.5, 8.0, 6.0, 3.5}, {-2.0, -1.5, -4.0, -2.0}},
    {NrMode::Nr3, {8.5, 5.0, 5.3, 2.2}, {-3.5, -2.0, -6.0, -2.5}},
    {NrMode::MultibandExpander, {0.7, 0.4, 0.45, 0.35}, {-1.5, -1.5, -1.5, -1.5}},
    {NrMode::OmLsa, {7.3, 4.0, 4.6, 1.3}, {-2.5, -1.5, -6.5, -2.5}},
};

TEST(NrSnr, EveryModeRaisesSegmentalSnrAndKeepsTheVoice) {
  ASSERT_FALSE(speech().empty()) << "espeak-ng did not speak";
  std::map<std::pair<NrMode, double>, double> white_gain;
  for (const auto& e : expectations) {
    for (std::size_t c = 0; c < 4; ++c) {
      const Noise kind = c < 2 ? Noise::White : Noise::Band;
      const double snr = c % 2 == 0 ? 0.0 : 10.0;
      const auto r = measure(e.mode, kind, snr);
      const double gain = r.after - r.before;
      std::cout << fmt::format("{:<18} {:<5} {:>4} dB: segSNR {:6.2f} -> {:6.2f} dB ({:+.2f}), voice kept {:+.2f} dB\n",
                               fmt::format("{}", e.mode), kind == Noise::White ? "white" : "band", snr, r.before,
                               r.after, gain, r.kept_db);
      EXPECT_GT(gain, e.least_gain[c]) << fmt::format("{}", e.mode) << " case " << c;
      EXPECT_GT(r.kept_db, e.least_kept[c]) << fmt::format("{}", e.mode) << " case " << c;
      if (kind == Noise::White) white_gain[{e.mode, snr}] = gain;
    }
  }
  for (double snr : {0.0, 10.0}) {
    const double nr1 = white_gain[std::pair(NrMode::Nr1, snr)];
    EXPECT_GT(white_gain[std::pair(NrMode::Nr2, snr)], nr1) << snr;
    EXPECT_GT(white_gain[std::pair(NrMode::Nr3, snr)], nr1) << snr;
  }
}

// The recurrent reducers' lag search (one transform pair) against the dot product per lag,
// on the spoken sentence at both reducers' rates. Lags may differ only where two lags'
// correlations tie to rounding.
TEST(NrSnr, PitchSearchPicksTheDirectLagOnSpeech) {
  const auto& clean = speech();
  ASSERT_FALSE(clean.empty()) << "espeak-ng did not speak";
  for (const auto* layout : {&stock_rnn_layout, &ssb_rnn_layout}) {
    const std::size_t step = layout == &stock_rnn_layout ? 1 : 4;  // 12 kHz: every 4th sample
    const std::size_t length = layout->pitch_buffer;
    PitchSearch search(length, layout->min_lag, layout->max_lag);
    std::vector<float> p(length);
    int compared = 0, exact = 0;
    for (std::size_t at = 0; (at + length) * step < clean.size(); at += 1200 / step) {
      for (std::size_t i = 0; i < length; ++i) p[i] = static_cast<float>(clean[(at + i) * step] * 32767);
      auto correlation = [&](std::size_t lag) {
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = 0; i + lag < length; ++i) {
          xy += static_cast<double>(p[i + lag]) * p[i];
          xx += static_cast<double>(p[i + lag]) * p[i + lag];
          yy += static_cast<double>(p[i]) * p[i];
        }
        return xy / (std::sqrt(xx * yy) + 1e-12);
      };
      double best = 0;
      std::size_t direct = layout->min_lag;
      for (std::size_t lag = layout->min_lag; lag <= layout->max_lag; ++lag) {
        const double c = correlation(lag);
        if (c > best) {
          best = c;
          direct = lag;
        }
      }
      const std::size_t fast = search.find(p);
      ++compared;
      if (fast == direct) {
        ++exact;
      } else {
        EXPECT_NEAR(correlation(fast), best, 1e-6) << "at " << at;
      }
    }
    std::cout << fmt::format("pitch search, {}-sample buffer: {} of {} lags identical\n", length, exact, compared);
    EXPECT_GE(exact, compared * 9 / 10);
  }
}

}  // namespace
}  // namespace corvat::dsp::nr_snr_test
