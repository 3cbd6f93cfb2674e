/*
 * Checks how the network's weight blob is parsed and how the parsed model computes its gains.
 * Blobs are either the embedded sets or random bytes in the same layout, and a slow
 * double-precision evaluation reads those bytes with its own offsets, so a mix-up of weights or
 * gates shows as a difference in the gains. The recurrent layers carry state from step to step, so
 * the comparison copies the model's state into the reference after each one.
 */
#include "rnn_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "embedded_weights.hpp"

namespace corvat::dsp::rnn_model_test {
namespace {

struct LayerShape {
  std::size_t n_in, n_out;
  bool gru;
};
// In blob order. The wider inputs are concatenations of earlier outputs with the 42 features: 90 =
// 24 + 24 + 42 and 114 = 24 + 48 + 42.
constexpr LayerShape shapes[] = {{42, 24, false}, {24, 24, true},  {90, 48, true},
                                 {114, 96, true}, {96, 22, false}, {24, 1, false}};

// A blob of the network's shape with random values and the given activation codes.
std::vector<std::uint8_t> random_blob(std::mt19937& rng, const std::uint8_t (&acts)[6]) {
  std::vector<std::uint8_t> blob;
  // Drawn as int because the standard does not define this distribution for character-sized types.
  std::uniform_int_distribution<int> byte(0, 255);
  for (int l = 0; l < 6; ++l) {
    const auto [n_in, n_out, gru] = shapes[l];
    // Each layer opens with three bytes: input count, output count and activation code. The
    // largest size, 114, fits in one byte.
    blob.push_back(static_cast<std::uint8_t>(n_in));
    blob.push_back(static_cast<std::uint8_t>(n_out));
    blob.push_back(acts[l]);
    // A recurrent layer stores input weights, recurrent weights and biases for two gates and a
    // candidate, hence the threes: 24 in and 24 out take 1728 + 1728 + 72 = 3528 bytes. A dense
    // layer of 42 in and 24 out takes 1008 + 24 = 1032.
    const std::size_t count = gru ? 3 * n_in * n_out + 3 * n_out * n_out + 3 * n_out : n_in * n_out + n_out;
    for (std::size_t i = 0; i < count; ++i) blob.push_back(static_cast<std::uint8_t>(byte(rng)));
  }
  return blob;
}

TEST(RnnModel, EmbeddedSetsParseWholly) {
  for (const char* name : {"nr2", "nr3"}) {
    SCOPED_TRACE(name);
    const auto blob = detail::embedded_weights(name);
    ASSERT_EQ(blob.size(), RnnModel::blob_size);
    const auto model = RnnModel::parse(blob);
    ASSERT_TRUE(model.has_value());
    // Parsing must end exactly at the last byte, with nothing left over.
    EXPECT_EQ(model->parsed_size(), RnnModel::blob_size);
    EXPECT_EQ(model->input_dense.n_in, 42u);
    EXPECT_EQ(model->denoise_gru.n, 96u);
    EXPECT_EQ(model->vad_output.n_out, 1u);
    // The two sets differ in their recurrent activations.
    const bool nr3 = std::string_view(name) == "nr3";
    EXPECT_EQ(model->vad_gru.activation, nr3 ? Activation::Tanh : Activation::Relu);
    EXPECT_EQ(model->denoise_gru.activation, nr3 ? Activation::Tanh : Activation::Relu);
    EXPECT_EQ(model->noise_gru.activation, Activation::Relu);
  }
}

TEST(RnnModel, RejectsBadBlobs) {
  // Apart from the empty blob, each rejected one is this valid set with a single change, so the
  // rejection can be put down to that change.
  const auto good = detail::embedded_weights("nr2");
  std::vector<std::uint8_t> blob(good.begin(), good.end());
  // Cut by one byte: the output layer's last bias is missing.
  EXPECT_FALSE(RnnModel::parse(std::span(blob).first(blob.size() - 1)).has_value());
  EXPECT_FALSE(RnnModel::parse({}).has_value());
  // Activation code 3 in the first layer's header.
  auto bad_activation = blob;
  bad_activation[2] = 3;
  EXPECT_FALSE(RnnModel::parse(bad_activation).has_value());
  // A layer of another size would make the network read past its buffers.
  auto bad_size = blob;
  bad_size[0] = 41;
  EXPECT_FALSE(RnnModel::parse(bad_size).has_value());
}

TEST(RnnModel, SignedBytesScaleBy256) {
  std::mt19937 rng(1);
  auto blob = random_blob(rng, {0, 2, 2, 2, 1, 1});
  blob[3] = 0x80;  // first weight of the input layer
  blob[4] = 0x7F;
  blob[5] = 0x00;
  const auto model = RnnModel::parse(blob);
  ASSERT_TRUE(model.has_value());
  // -128 / 256 and 127 / 256 are both exact in a float, so equality is the right comparison.
  EXPECT_EQ(model->input_dense.weights[0], -0.5f);
  EXPECT_EQ(model->input_dense.weights[1], 0.49609375f);
  EXPECT_EQ(model->input_dense.weights[2], 0.0f);
}

// Straightforward double-precision evaluation straight from the blob's bytes.
struct Reference {
  // Held by reference: the blob must outlive this object.
  const std::vector<std::uint8_t>& blob;
  // Where each layer's header starts; its weights begin three bytes later.
  std::size_t offsets[6]{};
  // One state per recurrent layer, so layer l uses state[l - 1].
  std::vector<double> state[3];

  explicit Reference(const std::vector<std::uint8_t>& b) : blob(b) {
    std::size_t p = 0;
    for (int l = 0; l < 6; ++l) {
      offsets[l] = p;
      const auto [n_in, n_out, gru] = shapes[l];
      p += 3 + (gru ? 3 * n_in * n_out + 3 * n_out * n_out + 3 * n_out : n_in * n_out + n_out);
    }
    state[0].assign(24, 0);
    state[1].assign(48, 0);
    state[2].assign(96, 0);
  }
  double w(std::size_t at) const { return static_cast<std::int8_t>(blob[at]) / 256.0; }
  static double act(double x, std::uint8_t code) {
    if (code == 0) return std::tanh(x);
    if (code == 1) return 1 / (1 + std::exp(-x));
    return std::max(x, 0.0);
  }
  std::vector<double> dense(int l, const std::vector<double>& x) const {
    const auto [n_in, n_out, gru] = shapes[l];
    // Weights are grouped by input, with the biases after them. In layer 0 the weight from input 1
    // to output 2 lies at base + 1 * 24 + 2.
    const std::size_t base = offsets[l] + 3;
    std::vector<double> out(n_out);
    for (std::size_t i = 0; i < n_out; ++i) {
      double sum = w(base + n_in * n_out + i);
      for (std::size_t j = 0; j < n_in; ++j) sum += w(base + j * n_out + i) * x[j];
      out[i] = act(sum, blob[offsets[l] + 2]);
    }
    return out;
  }
  std::vector<double> gru(int l, std::vector<double>& s, const std::vector<double>& x) const {
    const auto [n_in, n, is_gru] = shapes[l];
    const std::size_t base = offsets[l] + 3;
    const std::size_t rec = base + 3 * n_in * n;
    const std::size_t bias = rec + 3 * n * n;
    // Returns the sum before activation for unit i of part g: 0 is the update gate, 1 the reset
    // gate, 2 the candidate. Each input's row is 3 * n long and holds the three parts side by
    // side.
    auto gate = [&](std::size_t g, std::size_t i, const std::vector<double>& state_in) {
      double sum = w(bias + g * n + i);
      for (std::size_t j = 0; j < n_in; ++j) sum += w(base + j * 3 * n + g * n + i) * x[j];
      for (std::size_t k = 0; k < n; ++k) sum += w(rec + k * 3 * n + g * n + i) * state_in[k];
      return sum;
    };
    std::vector<double> z(n), r(n), rs(n), next(n);
    for (std::size_t i = 0; i < n; ++i) {
      z[i] = 1 / (1 + std::exp(-gate(0, i, s)));
      r[i] = 1 / (1 + std::exp(-gate(1, i, s)));
      rs[i] = r[i] * s[i];
    }
    // A second loop, because every candidate reads the whole of rs, which must be complete first.
    for (std::size_t i = 0; i < n; ++i) {
      // z weights the old state: at 1 the unit keeps its value, at 0 it takes the candidate.
      next[i] = z[i] * s[i] + (1 - z[i]) * act(gate(2, i, rs), blob[offsets[l] + 2]);
    }
    // Replaced only now, since all units must read the state of the previous step.
    s = next;
    return next;
  }
  std::vector<double> run(const std::vector<double>& f) {
    auto cat = [](std::initializer_list<const std::vector<double>*> parts) {
      std::vector<double> out;
      for (const auto* p : parts) out.insert(out.end(), p->begin(), p->end());
      return out;
    };
    // The order inside each concatenation must match the order of the weights, or inputs would
    // meet the wrong columns. Layer 5 is not evaluated, as only the gains are compared.
    const auto d = dense(0, f);
    const auto v = gru(1, state[0], d);
    const auto m = gru(2, state[1], cat({&d, &v, &f}));
    const auto e = gru(3, state[2], cat({&v, &m, &f}));
    return dense(4, e);
  }
};

TEST(RnnModel, MatchesReferenceEvaluationOverSteps) {
  std::mt19937 rng(7);
  // Rectifiers in all three recurrent layers, then tanh in the first and last of them, the two
  // patterns the embedded sets use.
  const std::uint8_t activation_sets[][6] = {{0, 2, 2, 2, 1, 1}, {0, 0, 2, 0, 1, 1}};
  for (const auto& acts : activation_sets) {
    const auto blob = random_blob(rng, acts);
    auto model = RnnModel::parse(blob);
    ASSERT_TRUE(model.has_value());
    Reference ref(blob);
    std::normal_distribution<double> feature(0.0, 1.5);
    double worst = 0;
    for (int step = 0; step < 20; ++step) {
      std::vector<double> f(42);
      std::array<float, 42> ff{};
      for (std::size_t i = 0; i < 42; ++i) {
        ff[i] = static_cast<float>(feature(rng));
        // Taken from the rounded float, so both evaluations see the same input.
        f[i] = ff[i];
      }
      std::array<float, 22> gains{};
      model->run(ff, gains);
      const auto expect = ref.run(f);
      for (std::size_t i = 0; i < 22; ++i) worst = std::max(worst, std::abs(gains[i] - expect[i]));
      // Random rectified-linear recurrences amplify rounding from step to step; each step
      // is compared from the same state.
      ref.state[0].assign(model->vad_gru.state.begin(), model->vad_gru.state.end());
      ref.state[1].assign(model->noise_gru.state.begin(), model->noise_gru.state.end());
      ref.state[2].assign(model->denoise_gru.state.begin(), model->denoise_gru.state.end());
    }
    EXPECT_LT(worst, 1e-4);
  }
}

TEST(RnnModel, ZeroGruStaysAtZero) {
  for (Activation a : {Activation::Tanh, Activation::Relu}) {
    GruLayer layer{std::vector<float>(3 * 4 * 3, 0.0f), std::vector<float>(3 * 3 * 3, 0.0f),
                   std::vector<float>(9, 0.0f), std::vector<float>(3, 0.0f), 4, 3, a};
    // Starts at ones, so the zeros must have been written by the step.
    std::array<float, 3> out{1, 1, 1};
    // With zero weights both gates are 0.5 and the candidate is 0, so the new state is 0.5 * 0 +
    // 0.5 * 0 whatever the input.
    layer.step(std::array<float, 4>{1, -2, 3, 4}, out);
    EXPECT_EQ(out, (std::array<float, 3>{0, 0, 0}));
  }
}

}  // namespace
}  // namespace corvat::dsp::rnn_model_test
