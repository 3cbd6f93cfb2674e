// The six-layer recurrent network of the recurrent noise reducers, parsed from a compact
// weight blob: per layer n_in, n_out and an activation code (one byte each), then the
// weights and biases as signed bytes scaled by 1/256, stored by input so that each input
// scales one contiguous row.
//
//   auto model = RnnModel::parse(detail::embedded_weights("nr2"));  // nullopt when bad
//   model->run(features, gains);                                     // 42 in, 22 out
//
// A GRU step needs no allocation; parsing again is how owners zero the recurrent state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvat::dsp {

enum class Activation : std::uint8_t { Tanh = 0, Sigmoid = 1, Relu = 2 };

struct DenseLayer {
  std::vector<float> weights;  // n_in x n_out, weight of input j for output i at j * n_out + i
  std::vector<float> bias;     // n_out
  std::size_t n_in = 0;
  std::size_t n_out = 0;
  Activation activation = Activation::Tanh;

  // Uses the first min(in.size(), n_in) inputs; out must hold n_out values.
  void evaluate(std::span<const float> in, std::span<float> out) const;
};

struct GruLayer {
  static constexpr std::size_t max_neurons = 128;

  std::vector<float> input_weights;      // n_in x 3n: update, reset, candidate per input
  std::vector<float> recurrent_weights;  // n x 3n, same layout
  std::vector<float> bias;               // 3n
  std::vector<float> state;              // n
  std::size_t n_in = 0;
  std::size_t n = 0;
  Activation activation = Activation::Tanh;

  // Advances the state by one step and copies it to out (at least n values).
  void step(std::span<const float> in, std::span<float> out);
};

class RnnModel {
 public:
  static constexpr std::size_t blob_size = 87521;
  static constexpr std::size_t features = 42;
  static constexpr std::size_t bands = 22;

  // The model, or nullopt for a truncated blob, an activation code above 2, or layer
  // sizes other than the network's (42->24, 24->24, 90->48, 114->96, 96->22, 24->1).
  static std::optional<RnnModel> parse(std::span<const std::uint8_t> blob);

  // One network step: 42 features in, 22 band gains (0..1) out.
  void run(std::span<const float, features> in, std::span<float, bands> gains);

  // Bytes the parser consumed.
  std::size_t parsed_size() const { return parsed_size_; }

  DenseLayer input_dense;
  GruLayer vad_gru;
  GruLayer noise_gru;
  GruLayer denoise_gru;
  DenseLayer denoise_output;
  DenseLayer vad_output;  // parsed, not evaluated

 private:
  std::size_t parsed_size_ = 0;
  // Layer outputs and the two concatenated GRU inputs, kept so a step allocates nothing.
  std::array<float, 24> dense_out_{};
  std::array<float, 24> vad_out_{};
  std::array<float, 90> noise_in_{};
  std::array<float, 48> noise_out_{};
  std::array<float, 114> denoise_in_{};
  std::array<float, 96> denoise_out_{};
};

}  // namespace corvat::dsp
