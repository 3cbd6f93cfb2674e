// The RTL-SDR radio task's working state: rate conversion, DC removal, demodulation, meters,
// spectrum and the operations its command handling goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "corvat/dsp/ddc.hpp"
#include "corvat/dsp/resample.hpp"
#include "corvat/protocol/iq_accumulator.hpp"
#include "corvat/radio/backend.hpp"
#include "corvat/radio/rtl_radio.hpp"
#include "corvat/spectrum/processor.hpp"

namespace corvat::radio {

inline constexpr std::string_view rtl_log_target = "corvat_radio::rtlsdr";

// A first-order DC notch: y = alpha y' + x - x'. The dongle's converter leaves a strong
// carrier at 0 Hz that would otherwise sit in the middle of every FM or AM passband.
class DcBlocker {
 public:
  DcBlocker(double alpha, bool enabled) : alpha_(alpha), enabled_(enabled) {}
  void process(std::span<RtlSample> samples) noexcept;
  void reset() noexcept { x_prev_ = y_prev_ = {}; }

 private:
  RtlSample x_prev_{};
  RtlSample y_prev_{};
  double alpha_;
  bool enabled_;
};

class RtlTask {
 public:
  RtlTask(RtlSdrRadio& radio, const RtlRates& rates);

  // One block at the native rate: spectrum, then demodulation, meters and audio.
  void process_block(std::span<const RtlSample> block);
  // Applies one command; false for Stop.
  bool handle(const radio_messages::RadioCommand& command);

  void send_event(RadioEvent event);
  void emit_rx_state();
  void emit_vfo_state();
  void retune_capture();
  void retune(std::uint64_t hz);
  void set_filter_edges(std::int32_t low, std::int32_t high);
  void reset_pipeline();
  RxState& rx0() { return radio_.state.receivers[0]; }
  std::uint64_t& active_vfo_hz();
  RxBackend& backend() { return rx_; }
  spectrum::SpectrumProcessor& spectrum() { return spectrum_; }

 private:
  using Converter = std::variant<dsp::Ddc, dsp::Resampler>;
  static Converter make_converter(const RtlRates& rates);
  void spectrum_path(std::span<const RtlSample> block);
  void receive_path(std::span<const RtlSample> block);
  // Converts in_block_ to 48 kHz and feeds the audio accumulator.
  void convert_block();
  void demodulate_48k();
  void send_meter();
  void send_audio(std::size_t frames);

  RtlSdrRadio& radio_;
  RtlRates rates_;
  Converter converter_;
  RxBackend rx_;
  spectrum::SpectrumProcessor spectrum_;
  protocol::IqAccumulator input_acc_;
  protocol::IqAccumulator audio_acc_;
  protocol::IqAccumulator spectrum_acc_;
  std::vector<RtlSample> in_block_;
  std::vector<RtlSample> converted_;
  std::vector<RtlSample> block_48k_;
  std::vector<RtlSample> spectrum_block_;
  std::vector<RtlSample> scratch_;
  std::vector<float> audio_;
  DcBlocker audio_dc_;
  DcBlocker spectrum_dc_;
  std::uint32_t spectrum_count_ = 0;
  std::uint32_t meter_samples_ = 0;
};

}  // namespace corvat::radio
