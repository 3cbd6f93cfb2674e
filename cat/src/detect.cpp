/*
 * Finds out which radio answers on a serial path by opening it at one baud rate after another and
 * asking for an identity. probe_port owns the port and its reader for one rate, and identify runs
 * up to three exchanges over them: "ID;", sometimes "VN;", then a CI-V probe. The text answers go
 * through kenwood_model and the sender address of a CI-V reply through civ_model. The first
 * recognised model ends the search, and its rate is returned with it.
 */
#include "corvat/cat/detect.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/this_coro.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/cat/civ_frame.hpp"
#include "detect_exchange.hpp"

namespace asio = boost::asio;

namespace corvat::cat::detect {

namespace {

constexpr std::string_view detect_log_target = "corvat_cat::detect";

// The reply wait's select sources, in order.
struct ReplySource {
  // Unscoped, so the names compare directly with the select's index() and serve as std::get
  // arguments; their order must match the branches passed to select.
  enum : std::size_t { read, quiet };
};
constexpr std::uint8_t civ_probe[] = {0xFE, 0xFE, 0x00, 0xE0, 0x19, 0x00, 0xFD};

bool contains_qmx(std::string_view text) {
  // Written as i + 3 <= size because size - 3 would wrap around for texts shorter than three
  // characters.
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) == 'q' &&
        std::tolower(static_cast<unsigned char>(text[i + 1])) == 'm' &&
        std::tolower(static_cast<unsigned char>(text[i + 2])) == 'x')
      return true;
  }
  return false;
}

// The rest of the first ";"-terminated frame of at least 2 bytes that starts with `prefix`.
std::optional<std::string> frame_text(Bytes answer, std::string_view prefix) {
  for (const auto& frame : split_frames(answer)) {
    const std::string_view text = as_text(frame);
    // "ID020" with prefix "ID" gives "020"; a bare "ID" gives an empty string, not nullopt.
    if (text.size() >= 2 && text.starts_with(prefix)) return std::string(text.substr(prefix.size()));
  }
  return std::nullopt;
}

}  // namespace

using config::CatModel;

std::optional<CatModel> kenwood_model(std::string_view id, std::string_view version) {
  if (id == "0462") return CatModel::Ftdx3000;
  if (id == "0670") return CatModel::Ft991a;
  if (id == "0761") return CatModel::Ftdx10;
  if (id == "021") return CatModel::Fx4cr;
  // The QMX and QMX+ share their identity with other kits; only the version names them.
  if (id == "020" && contains_qmx(version)) return CatModel::Qmx;
  return std::nullopt;
}

std::optional<CatModel> civ_model(std::uint8_t sender) {
  switch (sender) {
    case 0x70: return CatModel::G90;
    case 0xA4: return CatModel::X6100;  // an IC-705 uses the same address
    case 0x94: return CatModel::Ic7300;
    default: return std::nullopt;
  }
}

asio::awaitable<Bytes> exchange(SerialPort& port, PortReader& reader, std::span<const std::uint8_t> probe,
                                base::Clock& clock) {
  Bytes received;
  auto written = co_await port.write(probe);
  if (!written) co_return received;
  const auto deadline = clock.now() + reply_window;
  for (;;) {
    const auto now = clock.now();
    if (now >= deadline) break;
    // Once bytes have arrived the gap applies, but never past the deadline: a read at 250 ms waits
    // until 300 ms, not 370 ms.
    const auto limit = received.empty() ? deadline : std::min(deadline, now + quiet_gap);
    auto next = co_await base::select(reader.branch(), base::Deadline(clock, limit));
    if (next.index() == ReplySource::quiet) break;
    auto& read = std::get<ReplySource::read>(next);
    if (!read || *read == 0) break;
    const auto bytes = reader.bytes(*read);
    received.insert(received.end(), bytes.begin(), bytes.end());
  }
  co_return received;
}

namespace {

asio::awaitable<std::optional<CatModel>> identify(SerialPort& port, PortReader& reader, base::Clock& clock) {
  const Bytes id_answer = co_await exchange(port, reader, as_bytes("ID;"), clock);
  if (auto id = frame_text(id_answer, "ID")) {
    std::string version;
    // The version is asked for only with this id, the one case where kenwood_model looks at it.
    if (*id == "020") {
      const Bytes vn_answer = co_await exchange(port, reader, as_bytes("VN;"), clock);
      version = frame_text(vn_answer, "VN").value_or("");
    }
    if (auto model = kenwood_model(*id, version)) co_return model;
  }
  Bytes answer = co_await exchange(port, reader, civ_probe, clock);
  // The first reply that is not the echo decides: an address civ_model does not know gives nullopt
  // without looking at later frames.
  for (const auto& frame : civ::decode_frames(answer)) {
    // The probe's own echo on a shared bus comes from our address.
    if (frame.cmd == 0x19 && frame.from != civ::controller_address) co_return civ_model(frame.from);
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<AutodetectResult>> probe_port(std::string path, ProbeEnv env) {
  base::Clock& clock = env.clock ? *env.clock : base::default_clock();
  const auto executor = co_await asio::this_coro::executor;
  for (const std::uint32_t baud : baud_rates) {
    SerialOptions options;
    options.baud = baud;
    auto port = env.open ? env.open(executor, path, baud) : open_serial(executor, path, options);
    // A failed open skips only this rate; the remaining ones are still tried.
    if (!port) {
      CORVAT_DEBUG(detect_log_target, "detect: open {}@{} failed: {}", path, baud, port.error().description);
      continue;
    }
    // A radio keyed by a control line must not be put into transmit by the probe.
    (void)(*port)->set_dtr(false);
    (void)(*port)->set_rts(false);
    PortReader reader(*port, executor, read_chunk);
    auto model = co_await identify(**port, reader, clock);
    (*port)->close();
    // The port is already closed here, so the caller can open the path itself with the returned
    // rate.
    if (model) co_return AutodetectResult{model->config_name(), baud};
  }
  co_return std::nullopt;
}

}  // namespace corvat::cat::detect
