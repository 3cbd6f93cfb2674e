// A fixed-ratio rate converter for complex samples: either a sinc sample-rate converter
// fed in fixed input chunks, or a `Ddc` for integer decimation.
//
//   auto rs = Resampler::sinc(2048000, 48000, 4096);     // std::expected<Resampler, Error>
//   rs->push(iq);                                        // converts every whole chunk
//   std::size_t got = rs->pop(out);                      // takes what is ready
//
// `reset` drops everything pending and restarts the converter as freshly built.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvat/dsp/ddc.hpp"
#include "corvat/dsp/stage.hpp"

struct soxr;

namespace corvat::dsp {

struct Error {
  std::string message;
  const std::string& text() const { return message; }
};

class Resampler {
 public:
  // Refuses rates that are not positive and finite, a chunk of 0, and anything the
  // converter itself cannot build.
  static std::expected<Resampler, Error> sinc(double input_rate, double output_rate, std::size_t chunk);
  static Resampler ddc(double input_rate, double output_rate);

  // Queues input and converts what can be converted.
  void push(std::span<const Sample> input);
  // Moves up to out.size() converted samples to out; returns how many.
  std::size_t pop(std::span<Sample> out);
  std::size_t available() const { return output_.size() - out_pos_; }
  void reset();

  bool is_sinc() const { return sinc_ != nullptr; }

 private:
  struct SoxrDelete {
    void operator()(soxr* s) const;
  };
  Resampler() = default;
  void convert_chunk();
  static std::unique_ptr<soxr, SoxrDelete> make_sinc(double input_rate, double output_rate, std::string& error);

  std::unique_ptr<soxr, SoxrDelete> sinc_;
  std::unique_ptr<Ddc> ddc_;
  double input_rate_ = 0;
  double output_rate_ = 0;
  std::size_t chunk_ = 0;
  std::vector<Sample> input_;   // pending input (sinc kind: less than one chunk)
  std::vector<Sample> output_;  // converted, not yet popped
  std::size_t out_pos_ = 0;
  std::vector<Sample> scratch_;
};

}  // namespace corvat::dsp
