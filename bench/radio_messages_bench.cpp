// The per-message hot path of every session: reading client commands and writing the
// state echoes.
#include <benchmark/benchmark.h>

#include <string>

#include "corvat/radio-messages/radio_command.hpp"

namespace {

using namespace corvat::radio_messages;

// Adjacent literals join into one JSON text, so each piece needs its own comma and leading space.
// The values that sample_rx() sets are the same as here.
const char* const apply_rx_state =
    R"({"ApplyRxState": {"rx": 0, "state": {"frequency": 7074000, "mode": "USB",)"
    R"( "filter_low": 100, "filter_high": 2900, "agc_mode": "Medium", "gain_db": 10.0,)"
    R"( "nr_mode": "Nr2", "nr_reduction": 0.5, "nr_strength": 0.25, "nr_release_ms": 100.0,)"
    R"( "nr_threshold_db": 5.0, "nr_knee_db": 5.0, "anf_enabled": false, "nb_enabled": false,)"
    R"( "nb_threshold": 3.5, "agc_decay_ms": 250.0, "agc_target_db": -20.0,)"
    R"( "agc_lookahead_ms": 20.0, "fm_deemphasis": "Off", "wfm_deemphasis": "Us50",)"
    R"( "squelch_enabled": false, "squelch_level": -90.0, "filter": "F3", "cw_pitch": 600,)"
    R"( "click_tune_offset": 0, "superhet_enabled": false, "superhet_strength": 1.0,)"
    R"( "origin": {"emitter": 3, "seq": 17}}}})";

// The length is taken once, outside the timed loop, and every pass parses the same text. The
// result is kept alive but not inspected, so accepted and rejected commands are timed alike.
void read_command(benchmark::State& state, const char* text) {
  const std::string_view json(text);
  for (auto _ : state) {
    auto command = RadioCommand::from_json(json);
    benchmark::DoNotOptimize(command);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
// The raw literal keeps its inner quotes: the input is a JSON string of 6 bytes, not a bare word.
// The other captures pass objects with the command name as key.
BENCHMARK_CAPTURE(read_command, Stop, R"("Stop")");
BENCHMARK_CAPTURE(read_command, SetPtt, R"({"SetPtt": true})");
BENCHMARK_CAPTURE(read_command, SetRxFrequency,
                  R"({"SetRxFrequency": {"rx": 0, "freq": 7074000}})");
// Here the arguments come as an array, by position, where SetRxFrequency names them in an object.
BENCHMARK_CAPTURE(read_command, SetAgcArray, R"({"SetAgc": [0, "Fast"]})");
BENCHMARK_CAPTURE(read_command, ApplyRxState, apply_rx_state);
BENCHMARK_CAPTURE(read_command, UnknownName, R"({"SetFrequency": 7074000})");

// Shared by the write and read benchmarks below, so both work on the same state. Fields not set
// here keep the defaults of RxState.
RxState sample_rx() {
  RxState s;
  s.frequency = 7074000;
  s.mode = Mode::USB;
  s.filter_low = 100;
  s.filter_high = 2900;
  s.agc_mode = AgcMode::Medium;
  s.gain_db = 10.0;
  s.nr_mode = NrMode::Nr2;
  s.nr_reduction = 0.5;
  s.nr_strength = 0.25f;
  s.nb_threshold = 3.5;
  s.agc_decay_ms = 250.0f;
  s.agc_target_db = -20.0f;
  s.squelch_level = -90.0;
  s.filter = FilterPreset::F3;
  s.cw_pitch = 600;
  s.origin = ChangeOrigin{3, 17};
  return s;
}

void rx_state_serialize(benchmark::State& state) {
  const RxState rx = sample_rx();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The string is built and destroyed within each pass, so its allocation is part of the
    // measured time.
    std::string message = rx.serialize();
    // Adds up the real output sizes, which makes the byte rate follow the message length if fields
    // are added.
    bytes += message.size();
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(rx_state_serialize);

void tx_state_serialize(benchmark::State& state) {
  TxState tx;
  tx.frequency = 14200000;
  tx.mode = Mode::USB;
  tx.drive = 200;
  tx.mic_gain_db = 3.5;
  tx.monitor_volume_pct = 50.0f;
  tx.compressor_mode = CompressorMode::Spectral;
  // Only the count is set; the rest of the compressor settings keep their defaults.
  tx.spectral_compressor.anchor_count = 4;
  tx.origin = ChangeOrigin{3, 17};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string message = tx.serialize();
    bytes += message.size();
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(tx_state_serialize);

void rx_state_deserialize(benchmark::State& state) {
  // The text is written once, before timing starts, so only the reading is measured. It comes from
  // to_json() rather than a fixed literal, and therefore follows changes to the state's fields.
  const std::string json = sample_rx().to_json();
  for (auto _ : state) {
    auto rx = RxState::deserialize(json);
    benchmark::DoNotOptimize(rx);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(rx_state_deserialize);

}  // namespace
