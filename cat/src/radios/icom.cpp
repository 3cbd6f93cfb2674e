#include "corvat/cat/radios/icom.hpp"

#include <algorithm>

#include "corvat/cat/civ_events.hpp"
#include "corvat/cat/radios/newcat.hpp"
#include "corvat/cat/smeter.hpp"

namespace asio = boost::asio;

namespace corvat::cat {

namespace {

using Data = std::vector<std::uint8_t>;

constexpr smeter::Point icom_smeter[] = {{0, -54}, {10, -48}, {30, -36}, {60, -24}, {90, -12}, {120, 0}, {241, 64}};
constexpr std::uint32_t ssb_ladder[] = {1800, 2100, 2400, 2700, 3000, 3600};
constexpr std::uint32_t cw_ladder[] = {50, 100, 250, 500, 1200, 2400};
constexpr std::uint32_t am_ladder[] = {3000, 6000, 9000};
constexpr std::uint64_t max_bcd_hz = 9'999'999'999;

std::uint8_t mode_code(CatMode mode) {
  switch (mode.kind) {
    case CatMode::Lsb: return 0x00;
    case CatMode::Usb: return 0x01;
    case CatMode::Am: return 0x02;
    case CatMode::Fm: return 0x05;
    case CatMode::Cw: return 0x03;
    case CatMode::CwR: return 0x07;
    case CatMode::Other: break;
  }
  return mode.raw;
}

CatMode mode_of(std::uint8_t code) {
  switch (code) {
    case 0x00: return CatMode::Lsb;
    case 0x01: return CatMode::Usb;
    case 0x02: return CatMode::Am;
    case 0x05: return CatMode::Fm;
    case 0x03: return CatMode::Cw;
    case 0x07: return CatMode::CwR;
    default: return CatMode::other(code);
  }
}

std::uint8_t level_sub(LevelKind kind) {
  switch (kind) {
    case LevelKind::AfGain: return 0x01;
    case LevelKind::RfGain: return 0x02;
    case LevelKind::Squelch: return 0x03;
    case LevelKind::Power: return 0x0A;
    case LevelKind::Monitor: break;
  }
  return 0x15;
}

std::uint8_t meter_sub(MeterKind kind) {
  switch (kind) {
    case MeterKind::Signal: return 0x02;
    case MeterKind::Power: return 0x11;
    case MeterKind::Swr: return 0x12;
    case MeterKind::Alc: break;
  }
  return 0x13;
}

std::uint8_t function_sub(FunctionKind kind) {
  switch (kind) {
    case FunctionKind::Preamp: return 0x02;
    case FunctionKind::NoiseBlanker: return 0x22;
    case FunctionKind::NoiseReduction: return 0x40;
    case FunctionKind::SpeechProcessor: return 0x44;
    case FunctionKind::Vox: break;
  }
  return 0x46;
}

Data with_freq(std::optional<std::uint8_t> selector, std::uint64_t hz) {
  Data data;
  if (selector) data.push_back(*selector);
  const auto bcd = civ::frame::bcd_le_freq_encode(hz);
  data.insert(data.end(), bcd.begin(), bcd.end());
  return data;
}

float fraction(std::uint16_t raw) { return std::min(static_cast<float>(raw) / 255.0f, 1.0f); }

bool ssb_or_cw(CatMode mode) {
  return mode.kind == CatMode::Lsb || mode.kind == CatMode::Usb || mode.kind == CatMode::Cw ||
         mode.kind == CatMode::CwR;
}

}  // namespace

namespace icom {

std::optional<std::uint32_t> filter_index_hz(CatMode mode, std::uint32_t index) {
  if (ssb_or_cw(mode)) return index < 10 ? 50 + 50 * index : 600 + 100 * (index - 10);
  if (mode.kind == CatMode::Am) return 200 + 200 * index;
  return std::nullopt;
}

std::optional<std::uint8_t> filter_index_of(CatMode mode, std::uint32_t hz) {
  if (ssb_or_cw(mode)) {
    if (hz < 51) return 0;
    if (hz < 550) return static_cast<std::uint8_t>(std::min<std::uint32_t>((hz - 25) / 50, 9));
    if (hz <= 600) return 10;
    return static_cast<std::uint8_t>(10 + std::min<std::uint32_t>((hz - 550) / 100, 30));
  }
  if (mode.kind == CatMode::Am) return static_cast<std::uint8_t>(hz < 201 ? 0 : std::min<std::uint32_t>((hz - 100) / 200, 49));
  return std::nullopt;
}

}  // namespace icom

asio::awaitable<std::expected<std::shared_ptr<IcomStock>, SerialError>> IcomStock::open(
    std::string path, std::uint32_t baud, std::uint8_t address, const CatCapabilities& record, std::string name,
    LineControl lines, base::Clock& clock) {
  auto transport = co_await CivTransport::open(std::move(path), baud, address, false, false, std::move(lines), clock);
  if (!transport) co_return std::unexpected(transport.error());
  auto executor = co_await asio::this_coro::executor;
  auto rig = std::make_shared<IcomStock>(executor, std::move(*transport), record, std::move(name));
  rig->wake_count_ = (baud + 767) / 768;
  co_return rig;
}

IcomStock::IcomStock(const asio::any_io_executor& executor, CivTransport transport, const CatCapabilities& record,
                     std::string name)
    : civ_(std::move(transport)), events_(base::broadcast<CatEvent>(cat_event_capacity).first), record_(record) {
  icom::spawn_event_task(executor, civ_, events_, name);
  if (record_.has_scope) scope::spawn_assembler(executor, civ_.subscribe(), events_, name);
}

void IcomStock::set_network(NetworkAudio audio, std::shared_ptr<void> session) {
  std::lock_guard lock(audio_mutex_);
  network_audio_ = std::move(audio);
  net_session_ = std::move(session);
}

std::optional<NetworkAudio> IcomStock::take_network_audio() {
  std::lock_guard lock(audio_mutex_);
  return std::exchange(network_audio_, std::nullopt);
}

Vfo IcomStock::active() const {
  std::lock_guard lock(vfo_mutex_);
  return active_vfo_;
}

CatTask<std::uint64_t> IcomStock::read_frequency() {
  auto reply = co_await civ_.query(0x03);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->cmd != 0x03) co_return std::unexpected(CatError::unexpected_reply(reply->cmd, 0));
  if (reply->data.size() != 5) co_return std::unexpected(CatError::malformed_frame("freq reply not 5 bytes"));
  co_return civ::frame::bcd_le_freq_decode(reply->data);
}

CatTask<void> IcomStock::set_frequency(std::uint64_t hz) {
  if (hz > max_bcd_hz) co_return std::unexpected(CatError::out_of_range("frequency exceeds 10-digit BCD"));
  Data data = with_freq(std::nullopt, hz);
  co_return co_await civ_.command(0x05, std::move(data));
}

CatTask<std::pair<CatMode, bool>> IcomStock::read_mode() {
  auto reply = co_await civ_.query(0x04);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->cmd != 0x04 || reply->data.empty())
    co_return std::unexpected(CatError::unexpected_reply(reply->cmd, 0));
  const CatMode mode = mode_of(reply->data[0]);
  auto data_mode = co_await civ_.query(0x1A, 0x06);
  if (!data_mode) co_return std::unexpected(data_mode.error());
  if (data_mode->cmd != 0x1A || data_mode->data.empty() || data_mode->data[0] != 0x06)
    co_return std::unexpected(CatError::unexpected_reply(data_mode->cmd, 0x06));
  const bool data = data_mode->data.size() > 1 && data_mode->data[1] != 0;
  co_return std::pair{mode, data};
}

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
  if (current && current->cmd == 0x1A && current->data.size() >= 3 && current->data[0] == 0x06)
    filter = current->data[2];
  Data on{0x06, 0x01, filter};
  co_return co_await civ_.command(0x1A, std::move(on));
}

CatTask<Vfo> IcomStock::read_vfo() { co_return active(); }

CatTask<void> IcomStock::set_vfo(Vfo vfo) {
  Data data{static_cast<std::uint8_t>(vfo == Vfo::B ? 0x01 : 0x00)};
  auto selected = co_await civ_.command(0x07, std::move(data));
  if (!selected) co_return selected;
  std::lock_guard lock(vfo_mutex_);
  active_vfo_ = vfo;
  co_return selected;
}

CatTask<bool> IcomStock::read_split() {
  auto reply = co_await civ_.query(0x0F);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->cmd != 0x0F) co_return std::unexpected(CatError::unexpected_reply(reply->cmd, 0));
  if (reply->data.empty()) co_return std::unexpected(CatError::malformed_frame("split reply empty"));
  co_return reply->data[0] != 0;
}

CatTask<void> IcomStock::set_split(bool on) {
  Data data{static_cast<std::uint8_t>(on ? 0x01 : 0x00)};
  co_return co_await civ_.command(0x0F, std::move(data));
}

CatTask<void> IcomStock::set_vfo_frequency(Vfo vfo, std::uint64_t hz) {
  if (hz > max_bcd_hz) co_return std::unexpected(CatError::out_of_range("frequency exceeds 10-digit BCD"));
  Data data = with_freq(selector(vfo), hz);
  co_return co_await civ_.command(0x25, std::move(data));
}

CatTask<std::uint64_t> IcomStock::read_vfo_frequency(Vfo vfo) {
  const std::uint8_t sel = selector(vfo);
  auto reply = co_await civ_.query(0x25, sel);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->cmd != 0x25) co_return std::unexpected(CatError::unexpected_reply(reply->cmd, sel));
  if (reply->data.size() != 6 || reply->data[0] != sel)
    co_return std::unexpected(CatError::malformed_frame("cmd 0x25 freq reply layout"));
  co_return civ::frame::bcd_le_freq_decode(std::span(reply->data).subspan(1));
}

CatTask<void> IcomStock::vfo_swap() {
  Data data{0xB0};
  co_return co_await civ_.command(0x07, std::move(data));
}

CatTask<void> IcomStock::set_power(bool on) {
  Data data{static_cast<std::uint8_t>(on ? 0x01 : 0x00)};
  co_return co_await civ_.command_with_preamble(0x18, std::move(data), on ? wake_count_ : 0);
}

CatTask<bool> IcomStock::read_ptt() {
  auto byte = co_await civ_.read_sub_byte(0x1C, 0x00);
  if (!byte) co_return std::unexpected(byte.error());
  co_return *byte != 0;
}

CatTask<void> IcomStock::set_ptt(bool on) {
  Data data{0x00, static_cast<std::uint8_t>(on ? 0x01 : 0x00)};
  co_return co_await civ_.command(0x1C, std::move(data));
}

CatTask<float> IcomStock::read_meter(MeterKind kind) {
  auto raw = co_await civ_.read_pair_bcd(0x15, meter_sub(kind));
  if (!raw) co_return std::unexpected(raw.error());
  co_return fraction(*raw);
}

CatTask<float> IcomStock::read_smeter() {
  auto raw = co_await civ_.read_pair_bcd(0x15, 0x02);
  if (!raw) co_return std::unexpected(raw.error());
  co_return smeter::interpolate(icom_smeter, static_cast<float>(*raw)) - 73.0f;
}

CatTask<float> IcomStock::read_level(LevelKind kind) {
  auto raw = co_await civ_.read_pair_bcd(0x14, level_sub(kind));
  if (!raw) co_return std::unexpected(raw.error());
  co_return fraction(*raw);
}

CatTask<void> IcomStock::set_level(LevelKind kind, float level) {
  if (!CatCapabilities::lists(record_.settable_levels, kind))
    co_return std::unexpected(CatError::unsupported("set_level (this kind)"));
  Data data{level_sub(kind)};
  const auto digits = civ::frame::bcd_be_encode(std::min<std::uint32_t>(scaled_level(level, 255), 255), 2);
  data.insert(data.end(), digits.begin(), digits.end());
  co_return co_await civ_.command(0x14, std::move(data));
}

CatTask<std::uint8_t> IcomStock::read_function(FunctionKind kind) {
  co_return co_await civ_.read_sub_byte(0x16, function_sub(kind));
}

CatTask<void> IcomStock::set_function(FunctionKind kind, std::uint8_t value) {
  if (!CatCapabilities::lists(record_.settable_functions, kind))
    co_return std::unexpected(CatError::unsupported("set_function (this kind)"));
  Data data{function_sub(kind), value};
  co_return co_await civ_.command(0x16, std::move(data));
}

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

CatTask<void> IcomStock::set_filter_bw_hz(CatMode mode, bool, std::uint32_t hz) {
  auto index = icom::filter_index_of(mode, hz);
  if (!index) co_return std::unexpected(CatError::unsupported("set_filter_bw_hz (mode)"));
  Data data{0x03};
  const auto digits = civ::frame::bcd_be_encode(*index, 1);
  data.insert(data.end(), digits.begin(), digits.end());
  co_return co_await civ_.command(0x1A, std::move(data));
}

std::span<const std::uint32_t> IcomStock::filter_bw_ladder(CatMode mode, bool) const {
  switch (mode.kind) {
    case CatMode::Lsb:
    case CatMode::Usb: return ssb_ladder;
    case CatMode::Cw:
    case CatMode::CwR: return cw_ladder;
    case CatMode::Am: return am_ladder;
    default: return {};
  }
}

CatTask<void> IcomStock::send_cw_text(std::string text) {
  // The keyer buffer takes at most 30 characters per frame.
  constexpr std::size_t piece = 30;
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

CatTask<void> IcomStock::set_scope_span(std::uint32_t hz) {
  std::optional<std::uint32_t> best;
  for (std::uint32_t span : record_.scope_spans_hz) {
    if (span == 0) continue;
    const auto distance = [hz](std::uint32_t s) { return s > hz ? s - hz : hz - s; };
    if (!best || distance(span) < distance(*best) || (distance(span) == distance(*best) && span < *best))
      best = span;
  }
  if (!best) co_return std::unexpected(CatError::unsupported("set_scope_span"));
  Data data = with_freq(std::uint8_t{0x15}, *best / 2);
  co_return co_await civ_.command(0x27, std::move(data));
}

}  // namespace corvat::cat
