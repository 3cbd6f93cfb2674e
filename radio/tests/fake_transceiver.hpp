// A CAT radio for the traditional radio's tests: answers from fields the test sets, counts
// every call by name, and can be made slow (on the test's clock) to exercise time limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <optional>

#include "corvat/base/broadcast.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/cat/transceiver.hpp"

namespace corvat::radio::fake_transceiver {

class FakeTransceiver final : public cat::Transceiver {
 public:
  FakeTransceiver(const cat::CatCapabilities& caps, base::Clock& clock) : caps_(&caps), clock_(&clock) {
    auto [tx, rx] = base::broadcast<cat::CatEvent>(cat::cat_event_capacity);
    events = std::move(tx);
    (void)rx;
  }

  // What the radio answers.
  std::uint64_t frequency_hz = 14'074'000;
  std::pair<cat::CatMode, bool> mode{cat::CatMode::Usb, false};
  cat::CatResult<float> smeter = -73.0f;
  float meter_reading = 0.5f;
  float level = 0.456f;
  std::uint32_t filter_hz = 2400;
  bool iq_mode = false;  // the radio's I/Q output; set_iq_mode records what it was set to
  std::map<cat::CatMode::Kind, std::vector<std::uint32_t>> ladders;
  // How long every read takes, on the test's clock.
  base::Clock::duration delay{0};

  // read_frequency fails with this, or (silent) does not answer within an hour.
  std::optional<cat::CatError> frequency_error;
  bool frequency_silent = false;
  // The next this many reads of the frequency are lost: the transport gives up after 500 ms.
  int frequency_timeouts = 0;
  // The next this many reads of the mode are lost likewise.
  int mode_timeouts = 0;
  // The next this many reads of the frequency are answered "?;" at once.
  int frequency_refusals = 0;
  // The next this many reads of the frequency take a stray acknowledgement (FB) for their answer.
  int frequency_strays = 0;
  // set_frequency and set_mode fail with this and change nothing.
  std::optional<cat::CatError> set_error;
  // set_frequency and set_mode are taken, but their acknowledgement is lost: each gives up
  // after 500 ms, as its transport does.
  bool set_answers_lost = false;
  // set_ptt fails with this (changing nothing) the next `ptt_failures` times; negative: always.
  std::optional<cat::CatError> ptt_error;
  int ptt_failures = -1;
  // set_ptt(false) waits behind a radio that stopped answering until the link's owner gives it
  // up with this cause (a newer session took the radio): the transport then writes the PTT off
  // as its last frame, and the set fails with transport closed.
  std::optional<std::string> release_at_give_up;
  // What read_ptt answers; absent: the radio cannot say (Unsupported).
  std::optional<bool> ptt_reads;
  // read_ptt answers what set_ptt last took (once `ptt_reads` is set).
  bool ptt_follows_set = false;
  // The radio answers nothing: every read and set (but for power) gives up after 500 ms, as
  // its transport does, and changes nothing.
  bool silent = false;
  // While silent, the radio still hears its PTT sets and acts on them (only its answers are lost).
  bool hears_while_silent = false;
  // While silent, its answers still come this long after each request, past the limit: the
  // request times out, and the link hears a late answer.
  std::optional<base::Clock::duration> answers_late;
  // How long every PTT set the radio takes waits for its answer, on the test's clock.
  base::Clock::duration ptt_delay{0};
  // set_cw_key fails with Unsupported (no keying on the CAT port).
  bool cw_key_unsupported = false;
  // The keying and power commands the radio received, in order: "ptt on", "ptt off",
  // "cw down", "cw up", "power on", "power off".
  std::vector<std::string> keying;
  std::vector<std::pair<cat::LevelKind, float>> levels_set;
  std::vector<std::uint32_t> filter_widths_set;
  std::vector<bool> iq_modes_set;

  std::map<std::string, int, std::less<>> calls;
  // The reads answered after `delay` under way at once now, and the most at any time.
  int in_flight = 0;
  int most_in_flight = 0;
  std::optional<bool> keyed;  // the last PTT state asked for
  base::BroadcastSender<cat::CatEvent> events;

  int count(const std::string& name) const {
    auto it = calls.find(name);
    return it == calls.end() ? 0 : it->second;
  }

  const cat::CatCapabilities& capabilities() const override { return *caps_; }
  cat::CatTask<std::uint64_t> read_frequency() override {
    if (silent) co_return co_await lost<std::uint64_t>("read_frequency");
    if (frequency_timeouts > 0) {
      --frequency_timeouts;
      ++calls["read_frequency"];
      co_await clock_->sleep_for(std::chrono::milliseconds(500));
      co_return cat::CatResult<std::uint64_t>(std::unexpected(cat::CatError::timeout()));
    }
    if (frequency_refusals > 0) {
      --frequency_refusals;
      ++calls["read_frequency"];
      co_return cat::CatResult<std::uint64_t>(
          std::unexpected(cat::CatError::unsupported("kenwood: ? — command not recognized")));
    }
    if (frequency_strays > 0) {
      --frequency_strays;
      ++calls["read_frequency"];
      co_return cat::CatResult<std::uint64_t>(std::unexpected(cat::CatError::unexpected_reply(0xFB, 0x00)));
    }
    if (frequency_silent) {
      ++calls["read_frequency"];
      co_await clock_->sleep_for(std::chrono::hours(1));
    }
    if (frequency_error) {
      ++calls["read_frequency"];
      co_return cat::CatResult<std::uint64_t>(std::unexpected(*frequency_error));
    }
    co_return co_await answer("read_frequency", frequency_hz);
  }
  cat::CatTask<void> set_frequency(std::uint64_t hz) override {
    if (silent) co_return co_await lost<void>("set_frequency");
    ++calls["set_frequency"];
    if (set_error) co_return cat::CatResult<void>(std::unexpected(*set_error));
    frequency_hz = hz;
    if (set_answers_lost) co_return co_await lost<void>("set_frequency");
    co_return cat::CatResult<void>{};
  }
  cat::CatTask<std::pair<cat::CatMode, bool>> read_mode() override {
    if (!silent && mode_timeouts > 0) {
      --mode_timeouts;
      ++calls["read_mode"];
      co_await clock_->sleep_for(std::chrono::milliseconds(500));
      co_return cat::CatResult<std::pair<cat::CatMode, bool>>(std::unexpected(cat::CatError::timeout()));
    }
    co_return co_await answer("read_mode", mode);
  }
  cat::CatTask<void> set_mode(cat::CatMode m, bool data) override {
    ++calls["set_mode"];
    if (set_error) co_return cat::CatResult<void>(std::unexpected(*set_error));
    mode = {m, data};
    if (set_answers_lost) co_return co_await lost<void>("set_mode");
    co_return cat::CatResult<void>{};
  }
  cat::CatTask<Vfo> read_vfo() override { co_return co_await answer("read_vfo", Vfo::A); }
  cat::CatTask<void> set_vfo(Vfo) override {
    ++calls["set_vfo"];
    co_return cat::CatResult<void>{};
  }
  cat::CatTask<bool> read_split() override { co_return co_await answer("read_split", false); }
  cat::CatTask<void> set_split(bool) override {
    ++calls["set_split"];
    co_return cat::CatResult<void>{};
  }
  cat::CatTask<void> set_ptt(bool on) override {
    if (silent && hears_while_silent) take_ptt(on);
    if (silent) co_return co_await lost<void>("set_ptt");
    ++calls["set_ptt"];
    if (!on && release_at_give_up) {
      link.lose(*release_at_give_up);
      keyed = false;
      keying.push_back("ptt off");
      co_return cat::CatResult<void>(std::unexpected(cat::CatError::transport_closed()));
    }
    if (ptt_error && ptt_failures != 0) {
      if (ptt_failures > 0) --ptt_failures;
      co_return cat::CatResult<void>(std::unexpected(*ptt_error));
    }
    take_ptt(on);
    if (ptt_delay > base::Clock::duration{0}) co_await clock_->sleep_for(ptt_delay);
    co_return cat::CatResult<void>{};
  }
  cat::CatTask<bool> read_ptt() override {
    if (silent) co_return co_await lost<bool>("read_ptt");
    ++calls["read_ptt"];
    if (!ptt_reads) co_return cat::CatResult<bool>(std::unexpected(cat::CatError::unsupported("read_ptt")));
    co_return *ptt_reads;
  }
  cat::CatTask<void> set_cw_key(cat::ControlLine, bool down) override {
    ++calls["set_cw_key"];
    if (cw_key_unsupported) co_return cat::CatResult<void>(std::unexpected(cat::CatError::unsupported("set_cw_key")));
    keying.push_back(down ? "cw down" : "cw up");
    co_return cat::CatResult<void>{};
  }
  cat::CatTask<void> set_power(bool on) override {
    ++calls["set_power"];
    keying.push_back(on ? "power on" : "power off");
    co_return cat::CatResult<void>{};
  }
  cat::CatTask<void> set_filter_bw_hz(cat::CatMode, bool, std::uint32_t hz) override {
    ++calls["set_filter_bw_hz"];
    filter_widths_set.push_back(hz);
    co_return cat::CatResult<void>{};
  }
  cat::CatTask<float> read_meter(cat::MeterKind kind) override {
    co_return co_await answer("read_meter" + std::to_string(static_cast<int>(kind)), meter_reading);
  }
  cat::CatTask<float> read_smeter() override {
    auto r = co_await answer("read_smeter", 0.0f);
    if (!r) co_return r;
    co_return smeter;
  }
  cat::CatTask<float> read_level(cat::LevelKind kind) override {
    co_return co_await answer("read_level" + std::to_string(static_cast<int>(kind)), level);
  }
  cat::CatTask<void> set_level(cat::LevelKind kind, float value) override {
    ++calls["set_level"];
    levels_set.emplace_back(kind, value);
    co_return cat::CatResult<void>{};
  }
  cat::CatTask<bool> read_iq_mode() override { co_return co_await answer("read_iq_mode", iq_mode); }
  cat::CatTask<void> set_iq_mode(bool on) override {
    ++calls["set_iq_mode"];
    iq_mode = on;
    iq_modes_set.push_back(on);
    co_return cat::CatResult<void>{};
  }
  cat::CatTask<std::uint32_t> read_filter_bw_hz() override { co_return co_await answer("read_filter_bw_hz", filter_hz); }
  std::span<const std::uint32_t> filter_bw_ladder(cat::CatMode m, bool data) const override {
    if (data) return {};
    auto it = ladders.find(m.kind);
    if (it == ladders.end()) return {};
    return it->second;
  }
  base::BroadcastReceiver<cat::CatEvent> subscribe_events() override { return events.subscribe(); }
  cat::LinkLoss link_loss() const override { return link; }
  // The test marks it lost, as an unplugged cable would.
  cat::LinkLoss link;

 private:
  void take_ptt(bool on) {
    keyed = on;
    keying.push_back(on ? "ptt on" : "ptt off");
    if (ptt_follows_set && ptt_reads) ptt_reads = on;
  }
  // Counting a read allocates nothing once its name is known: the bench counts the radio
  // task's allocations with this radio answering.
  template <class T>
  boost::asio::awaitable<cat::CatResult<T>> answer(std::string_view name, T value) {
    if (silent) co_return co_await lost<T>(name);
    auto it = calls.find(name);
    if (it == calls.end()) it = calls.emplace(std::string(name), 0).first;
    ++it->second;
    most_in_flight = std::max(most_in_flight, ++in_flight);
    if (delay > base::Clock::duration{0}) co_await clock_->sleep_for(delay);
    --in_flight;
    co_return cat::CatResult<T>(std::move(value));
  }
  // A request the silent radio never answers, counted as "lost <name>".
  template <class T>
  boost::asio::awaitable<cat::CatResult<T>> lost(std::string_view name) {
    ++calls["lost " + std::string(name)];
    co_await clock_->sleep_for(std::chrono::milliseconds(500));
    if (answers_late) link.answered_late(clock_->now(), *answers_late);
    co_return cat::CatResult<T>(std::unexpected(cat::CatError::timeout()));
  }

  const cat::CatCapabilities* caps_;
  base::Clock* clock_;
};

}  // namespace corvat::radio::fake_transceiver
