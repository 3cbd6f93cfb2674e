#include "ssb_rnn.hpp"

#include <fmt/format.h>

#include "fatal.hpp"
#include "stock_rnn_nr.hpp"

namespace corvat::dsp {

namespace {

Resampler make_resampler(double from, double to) {
  auto r = Resampler::sinc(from, to, SsbRnnNr::frame);
  if (!r) detail::fatal(fmt::format("NR6 resampler {} -> {} Hz: {}", from, to, r.error().text()));
  return std::move(*r);
}

// Moves everything the converter has ready into the queue (real parts).
void drain_converter(Resampler& r, std::vector<Sample>& scratch, detail::SampleQueue<float>& queue) {
  scratch.resize(r.available());
  const std::size_t got = r.pop(scratch);
  for (std::size_t i = 0; i < got; ++i) queue.push(static_cast<float>(scratch[i].real()));
}

}  // namespace

SsbRnnNr::SsbRnnNr(std::span<const std::uint8_t> blob) : frame_(ssb_rnn_layout, blob) {
  convert_in_.reserve(3840);
  convert_out_.reserve(3840);
}

void SsbRnnNr::reset() {
  input_.clear();
  output_.clear();
  frame_.clear();
  if (auto* model = frame_.model()) {
    for (auto* gru : {&model->vad_gru, &model->noise_gru, &model->denoise_gru}) {
      std::ranges::fill(gru->state, 0.0f);
    }
  }
  down_.reset();
  up_.reset();
}

void SsbRnnNr::process_block(std::span<Sample> block, std::uint32_t chain_rate) {
  if (chain_rate == 0) return;  // no usable rate: pass through
  if (chain_rate != resampler_rate_ || !down_) {
    resampler_rate_ = chain_rate;
    down_.reset();
    up_.reset();
    if (chain_rate != rate) {
      down_.emplace(make_resampler(chain_rate, rate));
      up_.emplace(make_resampler(rate, chain_rate));
    }
  }
  if (down_) {
    convert_in_.resize(block.size());
    for (std::size_t i = 0; i < block.size(); ++i) convert_in_[i] = Sample(block[i].real() * 32767.0, 0.0);
    down_->push(convert_in_);
    drain_converter(*down_, convert_out_, input_);
  } else {
    queue_scaled(block, input_);
  }
  while (input_.size() >= frame) {
    frame_.process(std::span<const float>(input_.front(), frame), out_);
    input_.pop(frame);
    if (up_) {
      std::array<Sample, frame> converted;
      for (std::size_t i = 0; i < frame; ++i) converted[i] = Sample(out_[i], 0.0);
      up_->push(converted);
    } else {
      output_.push(out_);
    }
  }
  if (up_) drain_converter(*up_, convert_out_, output_);
  drain_queue(output_, block);
}

}  // namespace corvat::dsp
