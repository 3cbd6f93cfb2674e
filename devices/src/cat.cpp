/*
 * Opens the configured CAT radio and returns it as a transceiver, or returns the text the operator
 * reads when it cannot. Control picks one of three ways in order: network settings, then an
 * installed host serial provider, then the device file, and a later way is never a fallback for an
 * earlier one that failed. Only the device-file way retries; each attempt opens the port anew and
 * builds the driver that fits the model. The helpers take the port name and options by reference
 * and are awaited at once, so the outermost coroutine's frame keeps those alive for them.
 */
#include "corvat/devices/cat.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/cat/civ_transport.hpp"
#include "corvat/cat/icom_net_open.hpp"
#include "corvat/cat/kenwood_transport.hpp"
#include "corvat/cat/radios/fx4cr.hpp"
#include "corvat/cat/radios/icom.hpp"
#include "corvat/cat/radios/newcat.hpp"
#include "corvat/cat/radios/qmx.hpp"
#include "corvat/cat/radios/xiegu.hpp"
#include "corvat/cat/radios/yaesu.hpp"
#include "corvat/cat/serial.hpp"
#include "corvat/devices/serial_host.hpp"

namespace corvat::devices {
namespace {

namespace asio = boost::asio;
using config::CatModel;
using Attempt = std::expected<std::shared_ptr<cat::Transceiver>, std::string>;

constexpr std::string_view cat_log_target = "corvat_devices::cat";
// Why a configured port can stop matching, in the words of the host's own device names.
#if defined(__APPLE__)
constexpr std::string_view renamed_port_hint = "the usbmodem name can change";
#else
constexpr std::string_view renamed_port_hint =
    "a /dev/ttyUSB or /dev/ttyACM number can change when devices are plugged in another order; a "
    "/dev/serial/by-id/ path stays the same";
#endif

// Only the text survives from here on: the retry loop keeps it as the last error, and the final
// message is chosen by examining that text. Pass it on unaltered.
std::string serial_text(const cat::SerialError& error) { return error.description; }

// Works for a driver that can be built from an executor and a CI-V transport. The driver is
// constructed only once the port has opened, and it runs on the executor of the coroutine that
// opened it.
template <class Driver>
asio::awaitable<Attempt> civ_attempt(const std::string& port, std::uint32_t baud, std::uint8_t address,
                                     const CatOpenOptions& options) {
  auto civ = co_await cat::CivTransport::open(port, baud, address, true, true, options.lines, *options.clock);
  if (!civ) co_return std::unexpected(serial_text(civ.error()));
  auto executor = co_await asio::this_coro::executor;
  co_return std::make_shared<Driver>(executor, std::move(*civ));
}

// Here the stock driver opens its own transport, so one class serves several models: the
// capability record and the name passed in are what tell them apart.
asio::awaitable<Attempt> icom_attempt(const std::string& port, std::uint32_t baud, std::uint8_t address,
                                      const cat::CatCapabilities& record, std::string name,
                                      const CatOpenOptions& options) {
  auto rig = co_await cat::IcomStock::open(port, baud, address, record, std::move(name), options.lines, *options.clock);
  if (!rig) co_return std::unexpected(serial_text(rig.error()));
  co_return std::shared_ptr<cat::Transceiver>(std::move(*rig));
}

// The NewCAT models stop the radio's own auto-information first: its reports would arrive
// as replies to nothing.
template <class Driver>
asio::awaitable<Attempt> newcat_attempt(const std::string& port, std::uint32_t baud, const CatOpenOptions& options) {
  auto transport = co_await cat::KenwoodTransport::open(port, baud, options.lines, *options.clock);
  if (!transport) co_return std::unexpected(transport.error().text());
  auto executor = co_await asio::this_coro::executor;
  auto rig = std::make_shared<Driver>(
      Driver::newcat(executor, std::move(*transport), *options.clock));
  // The command needs a working driver, so it goes out after construction but before anyone else
  // gets the radio. If it fails the whole attempt fails, and the next one starts again from
  // opening the port.
  auto quiet = co_await cat::yaesu_newcat::disable_auto_info(rig->state());
  if (!quiet) co_return std::unexpected(quiet.error().text());
  co_return std::shared_ptr<cat::Transceiver>(std::move(rig));
}

// Expects one of the three models that the switch in `attempt` sends here: whatever is not a QMX
// is built as an FX4CR, with the flag true only for the V2.
asio::awaitable<Attempt> kenwood_attempt(CatModel model, const std::string& port, std::uint32_t baud,
                                         const CatOpenOptions& options) {
  auto transport = co_await cat::KenwoodTransport::open(port, baud, options.lines, *options.clock);
  if (!transport) co_return std::unexpected(transport.error().text());
  // The QMX has an opening step of its own that can fail after the port is open, so its error is
  // passed on like a port error.
  if (model == CatModel::Qmx) {
    auto executor = co_await asio::this_coro::executor;
    auto rig = co_await cat::Qmx::open(executor, std::move(*transport));
    if (!rig) co_return std::unexpected(rig.error().text());
    co_return std::shared_ptr<cat::Transceiver>(std::move(*rig));
  }
  co_return std::make_shared<cat::Fx4cr>(std::move(*transport), model == CatModel::Fx4crV2);
}

asio::awaitable<Attempt> attempt(CatModel model, const std::string& port, std::uint32_t baud,
                                 const CatOpenOptions& options) {
  // The model picks both driver and CI-V address. The address alone would not do: the X6100 and
  // the IC-705 both use 0xA4. The provider path repeats these addresses, so change both places
  // together.
  switch (model) {
    case CatModel::X6100: co_return co_await civ_attempt<cat::X6100>(port, baud, 0xA4, options);
    case CatModel::G90: co_return co_await civ_attempt<cat::G90>(port, baud, 0x70, options);
    case CatModel::Ic7300:
      co_return co_await icom_attempt(port, baud, 0x94, cat::capabilities::ic7300, "IC-7300", options);
    case CatModel::Ic705:
      co_return co_await icom_attempt(port, baud, 0xA4, cat::capabilities::ic705, "IC-705", options);
    case CatModel::Ft991a: co_return co_await newcat_attempt<cat::Ft991a>(port, baud, options);
    case CatModel::Ftdx10: co_return co_await newcat_attempt<cat::Ftdx10>(port, baud, options);
    case CatModel::Ftdx3000: co_return co_await newcat_attempt<cat::Ftdx3000>(port, baud, options);
    case CatModel::Qmx:
    case CatModel::Fx4cr:
    case CatModel::Fx4crV2: co_return co_await kenwood_attempt(model, port, baud, options);
    case CatModel::IcomNet: break;
  }
  // Reached for a network model whose entry carries no network settings; with them,
  // `open_transceiver` never gets as far as an attempt.
  co_return std::unexpected(std::string("Icom network radio is missing its `host` setting"));
}

// Only the CI-V radios have a transport over a byte stream a host hands in.
asio::awaitable<CatOpenResult> open_via_provider(const config::TraditionalCfg& entry,
                                                                     const std::string& port, std::uint32_t baud,
                                                                     const CatOpenOptions& options) {
  const auto label = entry.model.label();
  CORVAT_INFO(cat_log_target, "CAT: opening {} via the host serial provider on '{}' @ {} baud", label, port, baud);
  // This copy keeps the provider alive through both the open and the port listing, even if another
  // one is installed meanwhile. The slot is read anew here, so it can be empty although the caller
  // found a provider a moment ago; that case becomes an ordinary open error.
  auto provider = serial_host::provider();
  auto opened = provider ? provider->open_port(port, baud, 0, 0)
                         : std::expected<std::shared_ptr<cat::SerialPort>, cat::SerialError>(std::unexpected(
                               cat::SerialError{cat::SerialError::Kind::NoDevice,
                                                "this app has no serial provider installed, so a CAT rig on a "
                                                "cable can't be opened here"}));
  if (!opened) {
    std::vector<std::string> visible;
    if (provider)
      for (auto& [_, name] : provider->list_ports()) visible.push_back(name);
    const auto listing =
        visible.empty() ? std::string("(none — is the rig powered on, and the OTG cable seated?)") : fmt::format("{}", fmt::join(visible, ", "));
    CORVAT_ERROR(cat_log_target, "CAT: can't open {} on '{}': {}. Devices visible now: {}", label, port,
                 opened.error().description, listing);
    co_return std::unexpected(fmt::format("{}. Devices visible now: {}", opened.error().description, listing));
  }
  const auto executor = co_await asio::this_coro::executor;
  // Captures by reference, so it must not outlive this frame. One switch case runs, so the opened
  // port gets a single transport.
  auto civ = [&](std::uint8_t address) { return cat::CivTransport::from_port(executor, *opened, address, *options.clock); };
  switch (entry.model) {
    case CatModel::X6100: co_return std::make_shared<cat::X6100>(executor, civ(0xA4));
    case CatModel::G90: co_return std::make_shared<cat::G90>(executor, civ(0x70));
    case CatModel::Ic705:
      co_return std::make_shared<cat::IcomStock>(executor, civ(0xA4), cat::capabilities::ic705, "IC-705");
    case CatModel::Ic7300:
      co_return std::make_shared<cat::IcomStock>(executor, civ(0x94), cat::capabilities::ic7300, "IC-7300");
    default: break;
  }
  // The port is already open when the model turns out to have no byte-stream driver, so it is
  // closed before the refusal goes back.
  const std::string why =
      "it can't be driven through a host serial provider yet — only the CI-V radios (IC-7300, IC-705, X6100, G90) "
      "have a byte-stream transport. Connect this rig through a proxy instead.";
  CORVAT_ERROR(cat_log_target, "CAT: {} can't be driven through a host serial provider yet — only the CI-V radios "
               "(IC-7300, IC-705, X6100, G90) have a byte-stream transport. Connect this rig through a proxy instead.",
               label);
  (*opened)->close();
  co_return std::unexpected(why);
}

}  // namespace

// `entry` is held by reference across every suspension, so the caller must keep it alive until the
// result arrives. `options.clock` must point to a clock and `options.list_ports` must be callable,
// as both are used unchecked.
asio::awaitable<CatOpenResult> open_transceiver(const config::TraditionalCfg& entry, CatOpenOptions options) {
  // Network settings decide alone: port, baud and any serial provider are then ignored.
  if (entry.net) {
    auto rig = co_await cat::open_icom_net(*entry.net, *options.clock);
    if (!rig) co_return std::unexpected(fmt::format("the Icom network radio at {} did not answer", entry.net->host));
    co_return rig;
  }
  const std::string port = entry.port.string();
  // A configured baud wins over the model's default.
  const std::uint32_t baud = entry.baud.value_or(entry.model.default_baud());
  if (serial_host::provider()) co_return co_await open_via_provider(entry, port, baud, options);

  const auto label = entry.model.label();
  CORVAT_INFO(cat_log_target, "CAT: opening {} on {} @ {} baud", label, port, baud);
  std::string last_error;
  for (int n = 1; n <= cat_open_attempts; ++n) {
    auto rig = co_await attempt(entry.model, port, baud, options);
    if (rig) co_return std::move(*rig);
    last_error = std::move(rig.error());
    // Leaves before the wait, since nothing follows the last attempt: five attempts make four
    // pauses.
    if (n == cat_open_attempts) break;
    CORVAT_DEBUG(cat_log_target, "CAT: open attempt {} on {} failed ({}); retrying in {}", n, port, last_error,
                 cat_open_retry);
    co_await options.clock->sleep_for(cat_open_retry);
  }
  std::vector<std::string> present;
  // A failed enumeration is treated like an empty one, so the operator still gets the open error.
  if (auto ports = options.list_ports())
    for (const auto& p : *ports) present.push_back(p.path);
  const auto listing = present.empty() ? std::string("(none detected — is the radio connected and powered on?)")
                                       : fmt::format("{}", fmt::join(present, ", "));
  std::string cause;
  // Judged by the last attempt's text alone; earlier failures appear only in the debug log.
  if (cat::port_in_use(last_error)) {
    // The device is there: someone holds it, and the operator needs to know who.
    cause = fmt::format(
        "{}. The port is in use {}.", last_error,
        cat::held_by_this_process(port)
            ? "by another session of this proxy on that radio, asked to let it go and not done yet — connect again "
              "in a few seconds"
            : "by another program — close the program that holds the rig's CAT port, then connect again");
  } else {
    cause = fmt::format(
        "{}. That serial device isn't present — check the rig is powered on and plugged in, and that the configured "
        "port still matches ({}). Serial ports available now: {}",
        last_error, renamed_port_hint, listing);
  }
  CORVAT_ERROR(cat_log_target, "CAT: can't open {} port {}: {}", label, port, cause);
  co_return std::unexpected(std::move(cause));
}

}  // namespace corvat::devices
