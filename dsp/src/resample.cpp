/*
 * Converts a stream of complex samples from one rate to another behind a push/pop queue, using
 * either a soxr converter fed in fixed chunks or a Ddc fed one sample at a time. push appends
 * converted samples to output_, and pop reads them from out_pos_ onwards. Whether ddc_ is set
 * selects the path in push and reset, so each factory fills just one of the two engines.
 */
#include "corvat/dsp/resample.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "fatal.hpp"

namespace corvat::dsp {

void Resampler::SoxrDelete::operator()(soxr* s) const { soxr_delete(s); }

std::unique_ptr<soxr, Resampler::SoxrDelete> Resampler::make_sinc(double input_rate, double output_rate,
                                                                   std::string& error) {
  soxr_error_t err = nullptr;
  // I and Q as two interleaved channels of 64-bit floats.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t s = soxr_create(input_rate, output_rate, 2, &err, &io, &quality, nullptr);
  if (err != nullptr || s == nullptr) {
    error = err != nullptr ? err : "unknown error";
    if (s != nullptr) soxr_delete(s);
    return nullptr;
  }
  return std::unique_ptr<soxr, SoxrDelete>(s);
}

std::expected<Resampler, Error> Resampler::sinc(double input_rate, double output_rate, std::size_t chunk) {
  if (!(std::isfinite(input_rate) && input_rate > 0 && std::isfinite(output_rate) && output_rate > 0)) {
    return std::unexpected(Error{fmt::format("invalid resampler rates {} -> {}", input_rate, output_rate)});
  }
  // A chunk of 0 would never convert: push compares the size after adding a sample, when it is at
  // least 1.
  if (chunk == 0 || chunk > (std::size_t{1} << 24)) {
    return std::unexpected(Error{fmt::format("invalid resampler chunk size {}", chunk)});
  }
  std::string error;
  auto s = make_sinc(input_rate, output_rate, error);
  if (!s) return std::unexpected(Error{fmt::format("cannot create resampler: {}", error)});
  Resampler r;
  r.sinc_ = std::move(s);
  r.input_rate_ = input_rate;
  r.output_rate_ = output_rate;
  r.chunk_ = chunk;
  r.input_.reserve(chunk);
  // Room for one chunk's output with the converter's start-up and rounding slack.
  r.scratch_.resize(static_cast<std::size_t>(std::ceil(static_cast<double>(chunk) * output_rate / input_rate)) + 64);
  // For example, a chunk of 1024 from 48000 to 12000 gives a scratch of 256 + 64 = 320 samples and
  // reserves 640 here.
  r.output_.reserve(2 * r.scratch_.size());
  return r;
}

Resampler Resampler::ddc(double input_rate, double output_rate) {
  Resampler r;
  r.ddc_ = std::make_unique<Ddc>(input_rate, output_rate);
  r.input_rate_ = input_rate;
  r.output_rate_ = output_rate;
  return r;
}

void Resampler::convert_chunk() {
  const double* in = reinterpret_cast<const double*>(input_.data());
  std::size_t offset = 0;
  // One call may take only part of the input, so the rest is offered again from offset, counted in
  // I/Q pairs and hence doubled for the pointer.
  while (offset < chunk_) {
    std::size_t done_in = 0;
    std::size_t done_out = 0;
    soxr_process(sinc_.get(), in + 2 * offset, chunk_ - offset, &done_in, scratch_.data(), scratch_.size(),
                 &done_out);
    output_.insert(output_.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(done_out));
    offset += done_in;
    // Without progress on either side the loop would never end; what is left of the chunk is
    // dropped by the clear below.
    if (done_in == 0 && done_out == 0) break;
  }
  input_.clear();
}

void Resampler::push(std::span<const Sample> input) {
  if (out_pos_ > 0 && out_pos_ == output_.size()) {
    output_.clear();
    out_pos_ = 0;
  }
  if (ddc_) {
    for (const Sample x : input) {
      if (auto y = ddc_->push(x)) output_.push_back(*y);
    }
    return;
  }
  for (const Sample x : input) {
    input_.push_back(x);
    // An incomplete chunk waits in input_ for later pushes, so its samples are not yet available
    // to pop.
    if (input_.size() == chunk_) convert_chunk();
  }
}

std::size_t Resampler::pop(std::span<Sample> out) {
  const std::size_t n = std::min(out.size(), available());
  std::copy_n(output_.begin() + static_cast<std::ptrdiff_t>(out_pos_), n, out.begin());
  out_pos_ += n;
  // Rewinding only when drained avoids moving unread samples forward after a partial read.
  if (out_pos_ == output_.size()) {
    output_.clear();
    out_pos_ = 0;
  }
  return n;
}

void Resampler::reset() {
  input_.clear();
  output_.clear();
  out_pos_ = 0;
  if (ddc_) {
    ddc_->reset();
    return;
  }
  std::string error;
  // A new converter, built from the stored rates, carries no filter history over from the old
  // stream.
  auto fresh = make_sinc(input_rate_, output_rate_, error);
  if (!fresh) detail::fatal(fmt::format("resampler could not be re-created on reset: {}", error));
  sinc_ = std::move(fresh);
}

}  // namespace corvat::dsp
