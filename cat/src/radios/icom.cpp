/*
 * Turns the calls of a radio object into CI-V frames and decodes the replies. Methods share one
 * transport, civ_, and either delegate to the civ_ops helpers or build the data bytes here;
 * transport errors go back to the caller. Objects come from open, which sets the wake count after
 * construction, while the constructor starts the background work that feeds events_. The selected
 * VFO and the network audio are kept in the object behind their own mutexes, and record_ decides
 * which levels, functions and scope commands are accepted.
 */
#include "corvat/cat/radios/icom.hpp"

#include <algorithm>
#include <string_view>

#include "corvat/base/log.hpp"

#include "corvat/cat/civ_events.hpp"
#include "corvat/cat/radios/newcat.hpp"
#include "civ_common.hpp"

namespace asio = boost::asio;

namespace corvat::cat {

namespace {

using namespace civ_ops;

constexpr std::string_view icom_log_target = "corvat_cat::radios::icom";

constexpr std::uint32_t icom_ssb_ladder[] = {1800, 2100, 2400, 2700, 3000, 3600};
constexpr std::uint32_t icom_cw_ladder[] = {50, 100, 250, 500, 1200, 2400};
constexpr std::uint32_t icom_am_ladder[] = {3000, 6000, 9000};

// The modes that share one filter index scale in filter_index_hz and filter_index_of; AM has its
// own, and other modes have none.
bool ssb_or_cw(CatMode mode) {
  return mode.kind == CatMode::Lsb || mode.kind == CatMode::Usb || mode.kind == CatMode::Cw ||
         mode.kind == CatMode::CwR;
}

}  // namespace

namespace icom {

// Sideband and CW widths rise in 50 Hz steps up to index 9 (500 Hz), then in 100 Hz steps from
// index 10 (600 Hz), so index 28 is 2400 Hz. AM is linear: index 29 is 6000 Hz. The index is not
// range checked here.
std::optional<std::uint32_t> filter_index_hz(CatMode mode, std::uint32_t index) {
  if (ssb_or_cw(mode)) return index < 10 ? 50 + 50 * index : 600 + 100 * (index - 10);
  if (mode.kind == CatMode::Am) return 200 + 200 * index;
  return std::nullopt;
}

// Inverse of filter_index_hz, rounding to the nearest step and capping at index 40 (3600 Hz) for
// sideband and CW and 49 (10000 Hz) for AM. The early returns for small widths also keep the
// unsigned subtractions below from wrapping.
std::optional<std::uint8_t> filter_index_of(CatMode mode, std::uint32_t hz) {
  if (ssb_or_cw(mode)) {
    if (hz < 51) return 0;
    // Adding half a step before dividing gives the rounding: 75 Hz becomes (75 - 25) / 50 = 1,
    // which is 100 Hz. The cap of 9 matters for 525 to 549 Hz, where the division already yields
    // 10.
    if (hz < 550) return static_cast<std::uint8_t>(std::min<std::uint32_t>((hz - 25) / 50, 9));
    if (hz <= 600) return 10;
    // For 2400 Hz this is 10 + 1850 / 100 = 28, which filter_index_hz turns back into 2400.
    return static_cast<std::uint8_t>(10 + std::min<std::uint32_t>((hz - 550) / 100, 30));
  }
  if (mode.kind == CatMode::Am) return static_cast<std::uint8_t>(hz < 201 ? 0 : std::min<std::uint32_t>((hz - 100) / 200, 49));
  return std::nullopt;
}

}  // namespace icom

asio::awaitable<std::expected<std::shared_ptr<IcomStock>, SerialError>> IcomStock::open(
    std::string path, std::uint32_t baud, std::uint8_t address, const CatCapabilities& record, std::string name,
    LineControl lines, base::Clock& clock) {
  auto transport = co_await CivTransport::open(std::move(path), baud, address, record, std::move(lines), clock);
  if (!transport) co_return std::unexpected(transport.error());
  auto executor = co_await asio::this_coro::executor;
  auto rig = std::make_shared<IcomStock>(executor, std::move(*transport), record, std::move(name));
  // Division rounded up, so the preamble that set_power sends grows with the line speed: 9600 baud
  // gives 13, 19200 gives 25.
  rig->wake_count_ = (baud + 767) / 768;
  co_return rig;
}

IcomStock::IcomStock(const asio::any_io_executor& executor, CivTransport transport, const CatCapabilities& record,
                     std::string name)
    : civ_(std::move(transport)), events_(base::broadcast<CatEvent>(cat_event_capacity).first), record_(record) {
  icom::spawn_event_task(executor, civ_, events_, name);
  // The assembler gets its own subscription to the transport, and runs only for models whose
  // record lists a scope.
  if (record_.has_scope) scope::spawn_assembler(executor, civ_.subscribe(), events_, name);
}

// Audio and session are replaced under one lock, so take_network_audio cannot run between the two
// assignments.
void IcomStock::set_network(NetworkAudio audio, std::shared_ptr<void> session) {
  std::lock_guard lock(audio_mutex_);
  network_audio_ = std::move(audio);
  net_session_ = std::move(session);
}

std::optional<NetworkAudio> IcomStock::take_network_audio() {
  std::lock_guard lock(audio_mutex_);
  // The exchange leaves nullopt behind, so the audio is handed out once and a second call gets
  // nothing until set_network runs again. A plain move would leave the optional engaged. The
  // session stays held here.
  return std::exchange(network_audio_, std::nullopt);
}

// Answers from the cached value without asking the radio. It changes when set_vfo succeeds, so a
// VFO changed at the radio's front panel does not show here or in read_vfo.
Vfo IcomStock::active() const {
  std::lock_guard lock(vfo_mutex_);
  return active_vfo_;
}

CatTask<std::uint64_t> IcomStock::read_frequency() { return civ_ops::read_frequency(civ_); }

CatTask<void> IcomStock::set_frequency(std::uint64_t hz) { return civ_ops::set_frequency(civ_, hz); }

CatTask<std::pair<CatMode, bool>> IcomStock::read_mode() {
  auto reply = co_await civ_.query(0x04);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->cmd != 0x04 || reply->data.empty())
    co_return std::unexpected(CatError::unexpected_reply(reply->cmd, 0));
  const CatMode mode = mode_of(reply->data[0]);
  // The data flag is a second exchange: the mode read is reported even when that one is lost
  // or refused, without the flag, rather than no mode at all.
  auto data_mode = co_await civ_.query(0x1A, 0x06);
  if (!data_mode) {
    CORVAT_DEBUG(icom_log_target, "read_mode: data mode not read ({}); mode reported without it", data_mode.error());
    co_return std::pair{mode, false};
  }
  if (data_mode->cmd != 0x1A || data_mode->data.empty() || data_mode->data[0] != 0x06) {
    CORVAT_DEBUG(icom_log_target, "read_mode: data mode reply {:#04x}; mode reported without it", data_mode->cmd);
    co_return std::pair{mode, false};
  }
  // The reply repeats the sub-command in byte 0 and carries the flag in byte 1. A reply that ends
  // after the sub-command counts as no data mode.
  const bool data = data_mode->data.size() > 1 && data_mode->data[1] != 0;
  co_return std::pair{mode, data};
}

// Sends the mode first and touches the data setting only once the radio has accepted it. If the
// second command fails, the error is returned although the mode has already changed.
CatTask<void> IcomStock::set_mode(CatMode mode, bool data) {
  Data code{mode_code(mode)};
  auto set = co_await civ_.command(0x06, std::move(code));
  if (!set) co_return set;
  if (!data) {
    Data off{0x06, 0x00};
    co_return co_await civ_.command(0x1A, std::move(off));
  }
  // Data mode D1 with the data-mode filter the radio already uses.
  std::uint8_t filter = 0x01;
  auto current = co_await civ_.query(0x1A, 0x06);
  // Byte 2 is the filter in use. If the query fails or the reply is shorter, filter 0x01 is sent
  // instead, so a lost read does not stop the mode change.
  if (current && current->cmd == 0x1A && current->data.size() >= 3 && current->data[0] == 0x06)
    filter = current->data[2];
  Data on{0x06, 0x01, filter};
  co_return co_await civ_.command(0x1A, std::move(on));
}

CatTask<Vfo> IcomStock::read_vfo() { co_return active(); }

CatTask<void> IcomStock::set_vfo(Vfo vfo) {
  auto selected = co_await select_vfo(civ_, vfo);
  if (!selected) co_return selected;
  // Locked only after the exchange has finished, so the mutex is not held while the coroutine is
  // suspended, and a failed selection leaves the cached VFO as it was.
  std::lock_guard lock(vfo_mutex_);
  active_vfo_ = vfo;
  co_return selected;
}

CatTask<bool> IcomStock::read_split() { return civ_ops::read_split(civ_); }

CatTask<void> IcomStock::set_split(bool on) { return civ_ops::set_split(civ_, on); }

CatTask<void> IcomStock::set_vfo_frequency(Vfo vfo, std::uint64_t hz) {
  return civ_ops::set_vfo_frequency(civ_, selector(vfo), hz);
}

CatTask<std::uint64_t> IcomStock::read_vfo_frequency(Vfo vfo) {
  return civ_ops::read_vfo_frequency(civ_, selector(vfo));
}

CatTask<void> IcomStock::vfo_swap() { return civ_ops::vfo_swap(civ_); }

CatTask<void> IcomStock::set_power(bool on) {
  Data data{static_cast<std::uint8_t>(on ? 0x01 : 0x00)};
  // Only switching on needs the wake-up preamble; switching off passes a count of zero.
  co_return co_await civ_.command_with_preamble(0x18, std::move(data), on ? wake_count_ : 0);
}

CatTask<bool> IcomStock::read_ptt() { return civ_ops::read_ptt(civ_); }

CatTask<void> IcomStock::set_ptt(bool on) { return civ_ops::set_ptt(civ_, on); }
void IcomStock::release_at_let_go(bool armed) { civ_ops::release_at_let_go(civ_, armed); }

CatTask<float> IcomStock::read_meter(MeterKind kind) { return read_fraction(civ_, 0x15, meter_sub(kind)); }

CatTask<float> IcomStock::read_smeter() { return civ_ops::read_smeter(civ_, icom_smeter); }

CatTask<float> IcomStock::read_level(LevelKind kind) { return read_fraction(civ_, 0x14, level_sub(kind)); }

CatTask<void> IcomStock::set_level(LevelKind kind, float level) {
  if (!CatCapabilities::lists(record_.settable_levels, kind))
    co_return std::unexpected(CatError::unsupported("set_level (this kind)"));
  // The 0 to 1 level is scaled to 0 to 255 and rounded, so 0.5 is sent as 128.
  co_return co_await set_level_raw(civ_, kind, scaled_level(level, 255));
}

CatTask<std::uint8_t> IcomStock::read_function(FunctionKind kind) {
  co_return co_await civ_.read_sub_byte(0x16, function_sub(kind));
}

CatTask<void> IcomStock::set_function(FunctionKind kind, std::uint8_t value) {
  if (!CatCapabilities::lists(record_.settable_functions, kind))
    co_return std::unexpected(CatError::unsupported("set_function (this kind)"));
  co_return co_await civ_ops::set_function(civ_, kind, value);
}

// The index alone does not give a width, so the mode is read as well: index 9 is 500 Hz in USB but
// 2000 Hz in AM. Modes without an index scale, such as FM, end as unsupported.
CatTask<std::uint32_t> IcomStock::read_filter_bw_hz() {
  auto byte = co_await civ_.read_sub_byte(0x1A, 0x03);
  if (!byte) co_return std::unexpected(byte.error());
  auto index = civ::frame::bcd_byte_decode(*byte);
  if (!index) co_return std::unexpected(index.error());
  auto mode = co_await read_mode();
  if (!mode) co_return std::unexpected(mode.error());
  auto hz = icom::filter_index_hz(mode->first, *index);
  if (!hz) co_return std::unexpected(CatError::unsupported("read_filter_bw_hz (mode)"));
  co_return *hz;
}

// Uses the mode the caller passes and does not ask the radio, so it must be the mode the radio is
// in for the index to mean the width wanted. The data flag has no effect.
CatTask<void> IcomStock::set_filter_bw_hz(CatMode mode, bool, std::uint32_t hz) {
  auto index = icom::filter_index_of(mode, hz);
  if (!index) co_return std::unexpected(CatError::unsupported("set_filter_bw_hz (mode)"));
  Data data{0x03};
  // The index travels as decimal digits, not binary: 2400 Hz is index 28 and goes out as 0x28.
  const auto digits = civ::frame::bcd_be_encode(*index, 1);
  data.insert(data.end(), digits.begin(), digits.end());
  co_return co_await civ_.command(0x1A, std::move(data));
}

std::span<const std::uint32_t> IcomStock::filter_bw_ladder(CatMode mode, bool) const {
  switch (mode.kind) {
    case CatMode::Lsb:
    case CatMode::Usb: return icom_ssb_ladder;
    case CatMode::Cw:
    case CatMode::CwR: return icom_cw_ladder;
    case CatMode::Am: return icom_am_ladder;
    default: return {};
  }
}

CatTask<void> IcomStock::send_cw_text(std::string text) {
  // The keyer buffer takes at most 30 characters per frame.
  constexpr std::size_t piece = 30;
  // A text of 65 characters goes out as 30, 30 and 5, each piece waiting for its answer. A failure
  // stops the loop, but pieces already accepted stay with the radio. An empty text sends nothing.
  for (std::size_t at = 0; at < text.size(); at += piece) {
    Data data;
    for (char c : std::string_view(text).substr(at, piece))
      data.push_back(static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    auto sent = co_await civ_.command(0x17, std::move(data));
    if (!sent) co_return sent;
  }
  co_return CatResult<void>{};
}

CatTask<void> IcomStock::set_cw_key(ControlLine line, bool down) { return civ_.set_line(line, down); }

CatTask<void> IcomStock::set_scope(bool on) {
  if (!record_.has_scope) co_return std::unexpected(CatError::unsupported("set_scope"));
  // On: the display first, then its data output; off in the reverse order.
  const std::uint8_t level = on ? 0x01 : 0x00;
  Data first{static_cast<std::uint8_t>(on ? 0x10 : 0x11), level};
  Data second{static_cast<std::uint8_t>(on ? 0x11 : 0x10), level};
  auto done = co_await civ_.command(0x27, std::move(first));
  if (!done) co_return done;
  co_return co_await civ_.command(0x27, std::move(second));
}

// Picks the listed span nearest to the request. Zero entries are skipped and a tie goes to the
// narrower span: with 10000 and 20000 listed, a request for 15000 picks 10000.
CatTask<void> IcomStock::set_scope_span(std::uint32_t hz) {
  std::optional<std::uint32_t> best;
  for (std::uint32_t span : record_.scope_spans_hz) {
    if (span == 0) continue;
    // Subtracts the smaller from the larger because the values are unsigned and would wrap
    // otherwise.
    const auto distance = [hz](std::uint32_t s) { return s > hz ? s - hz : hz - s; };
    if (!best || distance(span) < distance(*best) || (distance(span) == distance(*best) && span < *best))
      best = span;
  }
  if (!best) co_return std::unexpected(CatError::unsupported("set_scope_span"));
  // The radio is sent half the span, so a 10000 Hz span goes out as 5000.
  Data data = with_freq(std::uint8_t{0x15}, *best / 2);
  co_return co_await civ_.command(0x27, std::move(data));
}

}  // namespace corvat::cat
