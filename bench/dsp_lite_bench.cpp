// The lite chains per 1024-sample block at 48000 Hz (21.3 ms of signal), beside the full
// receive and transmit chains of the DSP library on the same signal, rate and block. The counter "core"
// is the fraction of one core the chain needs in real time (processing time per block over
// the block's duration); a lite chain's cost against the full chain's is the ratio of their
// "core" figures for the same mode (BM_FullRx/<mode> against BM_LiteRx<...>/<taps>/<mode>,
// BM_FullTx/<mode> against BM_LiteTx<...>/<taps>/<mode>).
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvat/dsp-lite/rx.hpp"
#include "corvat/dsp-lite/rx_q15.hpp"
#include "corvat/dsp-lite/tx.hpp"
#include "corvat/dsp-lite/tx_q15.hpp"
#include "corvat/dsp/rx.hpp"
#include "corvat/dsp/tx.hpp"

namespace {

using namespace corvat::dsp_lite;
constexpr std::size_t block_size = 1024;

std::vector<std::complex<float>> receive_signal() {
  std::vector<std::complex<float>> v(block_size);
  for (std::size_t i = 0; i < block_size; ++i) {
    v[i] = std::polar(0.2f, static_cast<float>(2 * std::numbers::pi * 1000.0 * i / 48000.0)) +
           std::complex<float>(0.001f * std::sin(0.7f * i), 0.001f * std::cos(1.3f * i));
  }
  return v;
}

std::vector<std::complex<float>> microphone() {
  std::vector<std::complex<float>> v(block_size);
  for (std::size_t i = 0; i < block_size; ++i) v[i] = {static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 700.0 * i / 48000.0)), 0.0f};
  return v;
}

// A hardware event of this thread in user space (instructions, cycles), where the kernel
// lets a process count it. Instruction counts hardly move with the load of a shared host,
// and they carry over to a small host better than times do.
class ThreadCounter {
 public:
  explicit ThreadCounter(std::uint64_t event) {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = event;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ThreadCounter(const ThreadCounter&) = delete;
  ThreadCounter& operator=(const ThreadCounter&) = delete;
  ~ThreadCounter() {
    if (fd_ >= 0) close(fd_);
  }
  std::optional<std::uint64_t> read() const {
    std::uint64_t value = 0;
    if (fd_ < 0 || ::read(fd_, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return std::nullopt;
    return value;
  }

 private:
  int fd_ = -1;
};

template <class Chain, class T>
void run_block(benchmark::State& state, Chain& chain, const std::vector<std::complex<T>>& input) {
  std::vector<std::complex<T>> block = input;
  const ThreadCounter instructions(PERF_COUNT_HW_INSTRUCTIONS), cycles(PERF_COUNT_HW_CPU_CYCLES);
  const std::optional<std::uint64_t> instructions_before = instructions.read(), cycles_before = cycles.read();
  for (auto _ : state) {
    block = input;
    chain.process(block);
    benchmark::DoNotOptimize(block.data());
  }
  // Per block, the copy of the input included (the same for every chain).
  const auto per_block = [&](const ThreadCounter& counter, std::optional<std::uint64_t> before, const char* name) {
    const std::optional<std::uint64_t> after = counter.read();
    if (before && after && state.iterations() > 0) {
      state.counters[name] = static_cast<double>(*after - *before) / static_cast<double>(state.iterations());
    }
  };
  per_block(instructions, instructions_before, "instructions");
  per_block(cycles, cycles_before, "cycles");
  state.SetItemsProcessed(state.iterations() * block_size);
  // Seconds of signal per second of processing, inverted: the share of one core.
  state.counters["core"] = benchmark::Counter(static_cast<double>(block_size) / 48000.0,
                                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <class Rx>
void BM_LiteRx(benchmark::State& state) {
  Rx rx(static_cast<std::uint64_t>(state.range(0)));
  rx.set_mode(static_cast<Mode>(state.range(1)));
  run_block(state, rx, receive_signal());
}
template <class Tx>
void BM_LiteTx(benchmark::State& state) {
  Tx tx(static_cast<std::uint64_t>(state.range(0)));
  tx.set_mode(static_cast<Mode>(state.range(1)));
  run_block(state, tx, microphone());
}

// The full chain as the radio core runs it at 48000 Hz: 1024-sample band-pass blocks, the
// same samples as the lite chains get (widened to its 64-bit samples).
void BM_FullRx(benchmark::State& state) {
  corvat::dsp::RxDsp rx(static_cast<Mode>(state.range(0)), 48000, block_size);
  const std::vector<std::complex<float>> narrow = receive_signal();
  const std::vector<corvat::dsp::Sample> wide(narrow.begin(), narrow.end());
  run_block(state, rx, wide);
}
BENCHMARK(BM_FullRx)->ArgsProduct({{static_cast<long>(Mode::USB), static_cast<long>(Mode::AM), static_cast<long>(Mode::FM), static_cast<long>(Mode::CWU)}});

// The full transmitter on the same microphone signal, keyed (active), in 1024-sample blocks.
void BM_FullTx(benchmark::State& state) {
  corvat::dsp::TxDsp tx(static_cast<Mode>(state.range(0)), block_size);
  tx.active = true;
  const std::vector<std::complex<float>> narrow = microphone();
  const std::vector<corvat::dsp::Sample> wide(narrow.begin(), narrow.end());
  run_block(state, tx, wide);
}
BENCHMARK(BM_FullTx)->ArgsProduct({{static_cast<long>(Mode::USB), static_cast<long>(Mode::AM), static_cast<long>(Mode::FM), static_cast<long>(Mode::CWU)}});

// Arguments: filter taps, mode (0 LSB, 1 USB, 5 FM, 6 AM, 4 CWU).
#define LITE_ARGS \
  ArgsProduct({{63, 255}, {static_cast<long>(Mode::USB), static_cast<long>(Mode::AM), static_cast<long>(Mode::FM), static_cast<long>(Mode::CWU)}})
BENCHMARK(BM_LiteRx<LiteRx>)->LITE_ARGS;
BENCHMARK(BM_LiteRx<LiteRxQ15>)->LITE_ARGS;
BENCHMARK(BM_LiteTx<LiteTx>)->LITE_ARGS;
BENCHMARK(BM_LiteTx<LiteTxQ15>)->LITE_ARGS;

void BM_UsdxTx(benchmark::State& state) {
  UsdxTx tx;
  tx.set_mode(Mode::USB);
  run_block(state, tx, microphone());
}
BENCHMARK(BM_UsdxTx);

}  // namespace
