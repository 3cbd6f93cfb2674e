// The Yaesu NewCAT transceivers: FT-991A, FTDX10 and FTDX3000, each a Transceiver over
// the shared NewCAT layer with its model's frequency field, S-meter table and filters.
//
//   auto rig = std::make_shared<Ftdx10>(Ftdx10::newcat(executor, transport));
//   co_await yaesu_newcat::disable_auto_info(rig->state());   // before handing it out
//
// The FT-991A has no CAT command that selects the active VFO: it always works on VFO A.
// The FTDX10 and FTDX3000 track the active VFO ("VS") and tune it with "FA" or "FB".
#pragma once

#include <mutex>

#include "corvat/cat/radios/newcat.hpp"

namespace corvat::cat {

// Everything the three models do alike; the VFO and split operations are the models' own.
class NewcatDriver : public Transceiver {
 public:
  Newcat& state() noexcept { return cat_; }

  CatTask<std::pair<CatMode, bool>> read_mode() override { return cat_.read_mode(); }
  CatTask<void> set_mode(CatMode mode, bool data) override { return cat_.set_mode(mode, data); }
  CatTask<void> set_vfo_frequency(Vfo vfo, std::uint64_t hz) override;
  CatTask<std::uint64_t> read_vfo_frequency(Vfo vfo) override;
  CatTask<void> vfo_swap() override { return cat_.vfo_swap(); }
  CatTask<bool> read_ptt() override { return cat_.read_ptt(); }
  CatTask<void> set_ptt(bool on) override { return cat_.set_ptt(on); }
  void release_at_let_go(bool armed) override { cat_.release_at_let_go(armed); }
  CatTask<float> read_meter(MeterKind kind) override { return cat_.read_meter(kind); }
  CatTask<float> read_smeter() override { return cat_.read_smeter(); }
  CatTask<float> read_level(LevelKind kind) override { return cat_.read_level(kind); }
  CatTask<void> set_level(LevelKind kind, float level) override;
  CatTask<std::uint8_t> read_function(FunctionKind kind) override { return cat_.read_function(kind); }
  CatTask<void> set_function(FunctionKind kind, std::uint8_t value) override {
    return cat_.set_function(kind, value);
  }
  CatTask<std::uint32_t> read_filter_bw_hz() override { return cat_.read_filter_bw_hz(); }
  CatTask<void> send_cw_text(std::string text) override { return cat_.send_cw_text(std::move(text)); }
  std::span<const std::uint32_t> filter_bw_ladder(CatMode mode, bool data) const override {
    return cat_.filter_bw_ladder(mode, data);
  }
  CatTask<void> set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz) override {
    return cat_.set_filter_bw_hz(mode, data, hz);
  }
  base::BroadcastReceiver<CatEvent> subscribe_events() override { return cat_.subscribe_events(); }
  LinkLoss link_loss() const override { return cat_.link_loss(); }

 protected:
  explicit NewcatDriver(Newcat cat) : cat_(std::move(cat)) {}
  Newcat cat_;
};

class Ft991a final : public NewcatDriver {
 public:
  // The NewCAT state with the FT-991A's values.
  static Newcat newcat(const boost::asio::any_io_executor& executor, KenwoodTransport transport,
                       base::Clock& clock = base::default_clock());
  explicit Ft991a(Newcat cat) : NewcatDriver(std::move(cat)) {}

  const CatCapabilities& capabilities() const override { return capabilities::ft991a; }
  CatTask<std::uint64_t> read_frequency() override { return cat_.read_frequency("FA"); }
  CatTask<void> set_frequency(std::uint64_t hz) override { return cat_.set_frequency("FA", hz); }
  CatTask<Vfo> read_vfo() override;
  CatTask<void> set_vfo(Vfo vfo) override;
  CatTask<bool> read_split() override;
  CatTask<void> set_split(bool on) override;
};

// The FTDX10 and FTDX3000: the active VFO is tracked; they differ in their split commands.
class NewcatVfoDriver : public NewcatDriver {
 public:
  CatTask<std::uint64_t> read_frequency() override;
  CatTask<void> set_frequency(std::uint64_t hz) override;
  CatTask<Vfo> read_vfo() override;
  CatTask<void> set_vfo(Vfo vfo) override;

 protected:
  using NewcatDriver::NewcatDriver;
  Vfo active() const;

 private:
  mutable std::mutex mutex_;
  Vfo active_vfo_ = Vfo::A;
};

class Ftdx10 final : public NewcatVfoDriver {
 public:
  static Newcat newcat(const boost::asio::any_io_executor& executor, KenwoodTransport transport,
                       base::Clock& clock = base::default_clock());
  explicit Ftdx10(Newcat cat) : NewcatVfoDriver(std::move(cat)) {}

  const CatCapabilities& capabilities() const override { return capabilities::ftdx10; }
  CatTask<bool> read_split() override;  // "ST": any digit but 0 is on
  CatTask<void> set_split(bool on) override;
};

class Ftdx3000 final : public NewcatVfoDriver {
 public:
  static Newcat newcat(const boost::asio::any_io_executor& executor, KenwoodTransport transport,
                       base::Clock& clock = base::default_clock());
  explicit Ftdx3000(Newcat cat) : NewcatVfoDriver(std::move(cat)) {}

  const CatCapabilities& capabilities() const override { return capabilities::ftdx3000; }
  CatTask<bool> read_split() override;  // "FT": odd digits are on
  CatTask<void> set_split(bool on) override;
};

}  // namespace corvat::cat
