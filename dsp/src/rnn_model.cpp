/*
 * Parses a byte blob into dense and gated recurrent layers and runs them as one network.
 * RnnModel::parse reads the layers in a fixed order through BlobReader and gives up at the first
 * one that does not fit. RnnModel::run then feeds the features through the layers, joining earlier
 * outputs with the original features before the two larger recurrent layers. Each run advances the
 * recurrent states, so its result depends on the calls before it.
 */
#include "rnn_model.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "fatal.hpp"

namespace corvat::dsp {

namespace {

float activate(float x, Activation a) {
  switch (a) {
    case Activation::Tanh:
      return std::tanh(x);
    case Activation::Sigmoid:
      return 1.0f / (1.0f + std::exp(-x));
    case Activation::Relu:
      return x > 0.0f ? x : 0.0f;  // NaN fails the test and becomes 0
  }
  return x;
}

// The update and reset gates use this whatever activation the blob gives the layer, which applies
// to the candidate alone.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Reads signed bytes as value / 256, refusing to run past the end.
class BlobReader {
 public:
  // The reader keeps a view, so the bytes must outlive it; the layers hold their own converted
  // floats.
  explicit BlobReader(std::span<const std::uint8_t> blob) : blob_(blob) {}

  bool header(std::size_t& n_in, std::size_t& n_out, Activation& activation) {
    if (pos_ + 3 > blob_.size()) return false;
    n_in = blob_[pos_];
    n_out = blob_[pos_ + 1];
    const std::uint8_t code = blob_[pos_ + 2];
    pos_ += 3;
    // Checked before the cast, so no layer ends up with a value outside the enum.
    if (code >= 3) return false;
    activation = static_cast<Activation>(code);
    return true;
  }

  bool values(std::size_t count, std::vector<float>& out) {
    // Checking before the resize means a short blob causes no allocation here. Bytes map to -0.5
    // up to 127/256, for example 0x40 to 0.25 and 0x80 to -0.5.
    if (pos_ + count > blob_.size()) return false;
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = static_cast<float>(static_cast<std::int8_t>(blob_[pos_ + i])) / 256.0f;
    }
    pos_ += count;
    return true;
  }

  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> blob_;
  std::size_t pos_ = 0;
};

// The blob's own sizes drive the reading and are compared with the expected ones last, so a
// refused layer may already be filled; parse discards the whole model then.
bool read_dense(BlobReader& r, DenseLayer& layer, std::size_t n_in, std::size_t n_out) {
  if (!r.header(layer.n_in, layer.n_out, layer.activation)) return false;
  if (!r.values(layer.n_in * layer.n_out, layer.weights) || !r.values(layer.n_out, layer.bias)) return false;
  return layer.n_in == n_in && layer.n_out == n_out;
}

bool read_gru(BlobReader& r, GruLayer& layer, std::size_t n_in, std::size_t n) {
  if (!r.header(layer.n_in, layer.n, layer.activation)) return false;
  if (!r.values(3 * layer.n_in * layer.n, layer.input_weights) ||
      !r.values(3 * layer.n * layer.n, layer.recurrent_weights) || !r.values(3 * layer.n, layer.bias)) {
    return false;
  }
  // Starts the layer from a zero state, sized to match the neurons that step will index.
  layer.state.assign(layer.n, 0.0f);
  return layer.n_in == n_in && layer.n == n;
}

}  // namespace

void DenseLayer::evaluate(std::span<const float> in, std::span<float> out) const {
  if (out.size() < n_out) detail::fatal(fmt::format("dense layer output of {} for {} outputs", out.size(), n_out));
  // The output is overwritten with the bias before the inputs are read, so the two spans must not
  // overlap. Inputs missing from a short span count as 0.
  std::copy(bias.begin(), bias.end(), out.begin());
  const std::size_t inputs = std::min(in.size(), n_in);
  for (std::size_t j = 0; j < inputs; ++j) {
    const float x = in[j];
    const float* row = weights.data() + j * n_out;
    for (std::size_t i = 0; i < n_out; ++i) out[i] += row[i] * x;
  }
  for (std::size_t i = 0; i < n_out; ++i) out[i] = activate(out[i], activation);
}

void GruLayer::step(std::span<const float> in, std::span<float> out) {
  if (n > max_neurons) detail::fatal(fmt::format("GRU layer of {} neurons", n));
  if (out.size() < n) detail::fatal(fmt::format("GRU output of {} for {} neurons", out.size(), n));
  // Fixed stack buffers are the reason for the neuron limit. The first n sums belong to the update
  // gate, the next n to the reset gate and the last n to the candidate.
  std::array<float, 3 * max_neurons> acc;
  std::array<float, max_neurons> reset_state;
  const std::size_t width = 3 * n;
  std::copy(bias.begin(), bias.end(), acc.begin());
  const std::size_t inputs = std::min(in.size(), n_in);
  for (std::size_t j = 0; j < inputs; ++j) {
    const float x = in[j];
    const float* row = input_weights.data() + j * width;
    for (std::size_t i = 0; i < width; ++i) acc[i] += row[i] * x;
  }
  // Update and reset gates see the old state; the candidate sees it through the reset gate.
  for (std::size_t k = 0; k < n; ++k) {
    const float s = state[k];
    const float* row = recurrent_weights.data() + k * width;
    for (std::size_t i = 0; i < 2 * n; ++i) acc[i] += row[i] * s;
  }
  // Needs the finished reset sums and the old state, so it sits between the two recurrent passes
  // and before the state is written.
  for (std::size_t i = 0; i < n; ++i) reset_state[i] = sigmoid(acc[n + i]) * state[i];
  for (std::size_t k = 0; k < n; ++k) {
    const float rs = reset_state[k];
    const float* row = recurrent_weights.data() + k * width + 2 * n;
    for (std::size_t i = 0; i < n; ++i) acc[2 * n + i] += row[i] * rs;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float z = sigmoid(acc[i]);
    const float c = activate(acc[2 * n + i], activation);
    // An update gate near 1 holds the old state: with z = 0.75, state 0.4 and candidate 0.8 the
    // new state is 0.3 + 0.2 = 0.5.
    state[i] = z * state[i] + (1.0f - z) * c;
    out[i] = state[i];
  }
}

std::optional<RnnModel> RnnModel::parse(std::span<const std::uint8_t> blob) {
  RnnModel m;
  BlobReader r(blob);
  // The order of these reads is the blob's layout. The layers take 1035, 3531, 20019, 60771, 2137
  // and 28 bytes, together 87521. Bytes after that are ignored.
  if (!read_dense(r, m.input_dense, 42, 24) || !read_gru(r, m.vad_gru, 24, 24) ||
      !read_gru(r, m.noise_gru, 90, 48) || !read_gru(r, m.denoise_gru, 114, 96) ||
      !read_dense(r, m.denoise_output, 96, 22) || !read_dense(r, m.vad_output, 24, 1)) {
    return std::nullopt;
  }
  m.parsed_size_ = r.position();
  return m;
}

void RnnModel::run(std::span<const float, features> in, std::span<float, bands> gains) {
  input_dense.evaluate(in, dense_out_);
  vad_gru.step(dense_out_, vad_out_);
  // The joined inputs are 24 + 24 + 42 = 90 values here and 24 + 48 + 42 = 114 below. Weights are
  // stored per input position, so changing the order of the parts would pair them with the wrong
  // weights.
  auto at = std::copy(dense_out_.begin(), dense_out_.end(), noise_in_.begin());
  at = std::copy(vad_out_.begin(), vad_out_.end(), at);
  std::copy(in.begin(), in.end(), at);
  noise_gru.step(noise_in_, noise_out_);
  at = std::copy(vad_out_.begin(), vad_out_.end(), denoise_in_.begin());
  at = std::copy(noise_out_.begin(), noise_out_.end(), at);
  std::copy(in.begin(), in.end(), at);
  denoise_gru.step(denoise_in_, denoise_out_);
  denoise_output.evaluate(denoise_out_, gains);
}

}  // namespace corvat::dsp
