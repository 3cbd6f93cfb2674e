/*
 * Feeds audio of a given rate through a recurrent noise reducer that runs at 12 kHz on frames of
 * 120 samples. A block's real part is scaled and converted down into the input queue, whole frames
 * are processed and converted up into the output queue, and that queue refills the block.
 * Incomplete chunks and frames wait for the next block, so blocks form one continuous stream until
 * reset().
 */
#include "ssb_rnn.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "fatal.hpp"
#include "stock_rnn_nr.hpp"

namespace corvat::dsp {

void ChunkConverter::Delete::operator()(soxr* s) const { soxr_delete(s); }

// The scratch buffer holds the nominal output of one chunk plus 64 spare samples: 48000 to 12000
// Hz gives 30 + 64 = 94.
ChunkConverter::ChunkConverter(double from, double to)
    : scratch_(static_cast<std::size_t>(std::ceil(static_cast<double>(chunk) * to / from)) + 64) {
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_VR);
  soxr_t s = soxr_create(from, to, 1, &err, &io, &quality, nullptr);
  if (err != nullptr || s == nullptr) {
    detail::fatal(fmt::format("NR6 converter {} -> {} Hz: {}", from, to, err != nullptr ? err : "unknown error"));
  }
  soxr_.reset(s);
}

// With 1024 samples and nothing pending, eight chunks are converted and 64 samples wait; the next
// push completes that chunk with its first 56.
void ChunkConverter::push(std::span<const float> in, detail::SampleQueue<float>& out) {
  while (!in.empty()) {
    const std::size_t take = std::min(chunk - pending_count_, in.size());
    std::copy_n(in.begin(), take, pending_.begin() + static_cast<std::ptrdiff_t>(pending_count_));
    pending_count_ += take;
    in = in.subspan(take);
    if (pending_count_ < chunk) return;
    std::size_t offset = 0;
    // One call may consume only part of the chunk, so the loop resumes at the first unread sample.
    while (offset < chunk) {
      std::size_t done_in = 0;
      std::size_t done_out = 0;
      soxr_process(soxr_.get(), pending_.data() + offset, chunk - offset, &done_in, scratch_.data(), scratch_.size(),
                   &done_out);
      out.push(std::span<const float>(scratch_.data(), done_out));
      offset += done_in;
      if (done_in == 0 && done_out == 0) break;  // a converter error drops the rest of the chunk
    }
    pending_count_ = 0;
  }
}

SsbRnnNr::SsbRnnNr(std::span<const std::uint8_t> blob) : frame_(ssb_rnn_layout, blob) { scaled_.reserve(3840); }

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
  // At a chain rate of 12000 Hz down_ stays empty, so this branch is entered for each block but
  // builds nothing.
  if (chain_rate != resampler_rate_ || !down_) {
    resampler_rate_ = chain_rate;
    down_.reset();
    up_.reset();
    if (chain_rate != rate) {
      down_.emplace(chain_rate, rate);
      up_.emplace(rate, chain_rate);
    }
  }
  if (down_) {
    scaled_.resize(block.size());
    for (std::size_t i = 0; i < block.size(); ++i) scaled_[i] = static_cast<float>(block[i].real()) * 32767.0f;
    down_->push(scaled_, input_);
  } else {
    queue_scaled(block, input_);
  }
  while (input_.size() >= frame) {
    frame_.process(std::span<const float>(input_.front(), frame), out_);
    input_.pop(frame);
    if (up_) {
      up_->push(out_, output_);
    } else {
      output_.push(out_);
    }
  }
  drain_queue(output_, block);
}

}  // namespace corvat::dsp
