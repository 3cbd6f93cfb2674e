// corvat-radio-sim: a simulated openHPSDR radio to run beside the proxy by hand.
//
//   corvat-radio-sim --addr 127.0.0.2:1024 --board HermesLite --mac 00:1C:C0:A2:13:5F
//
// The proxy finds it with a targeted discovery (GET /api/devices?ip=127.0.0.2).
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "corvat/testing/radio_sim.hpp"

namespace {

std::optional<boost::asio::ip::udp::endpoint> parse_addr(const std::string& text) {
  const auto colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  unsigned port = 1024;
  if (colon != std::string::npos) {
    try {
      std::size_t used = 0;
      port = static_cast<unsigned>(std::stoul(text.substr(colon + 1), &used));
      // stoul stops quietly at the first character that isn't a digit, so "80x" yields 80 with
      // `used` at 2 of 3 characters and is refused here. Past this line `port` fits 16 bits, which
      // the cast at the end relies on.
      if (used != text.size() - colon - 1 || port > 65535) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  boost::system::error_code ec;
  // Accepts numeric IPv4 only: a host name is not looked up but sets `ec`.
  const auto address = boost::asio::ip::make_address_v4(host, ec);
  if (ec) return std::nullopt;
  return boost::asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(port));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A simulated openHPSDR radio (Protocol 1 streaming, Protocol 1 and 2 discovery)."};
  std::string addr = "127.0.0.2:1024";
  std::string board = "HermesLite";
  std::string mac = "00:1C:C0:A2:13:5F";
  unsigned firmware = 31;
  unsigned receivers = 4;
  bool busy = false;
  app.add_option("--addr", addr, "IPv4 address and port to listen on")->capture_default_str();
  app.add_option("--board", board, "board name (Hermes, HermesLite, Angelia, Orion, Saturn, ...) or board id")
      ->capture_default_str();
  app.add_option("--mac", mac, "MAC address the radio reports")->capture_default_str();
  app.add_option("--firmware", firmware, "firmware version byte")->capture_default_str()->check(CLI::Range(0, 255));
  app.add_option("--receivers", receivers, "number of receivers reported")->capture_default_str()->check(CLI::Range(0, 255));
  app.add_flag("--busy", busy, "report the radio as busy (streaming to another client)");
  // Returns from main here on --help or a bad option, so nothing below runs in those cases.
  CLI11_PARSE(app, argc, argv);

  corvat::testing::RadioSimConfig config;
  const auto bind = parse_addr(addr);
  if (!bind) {
    fmt::print(stderr, "invalid --addr {}: expected IPv4[:port]\n", addr);
    return 2;
  }
  const auto chosen = corvat::testing::sim_board(board);
  if (!chosen) {
    fmt::print(stderr, "unknown --board {}\n", board);
    return 2;
  }
  const auto mac_bytes = corvat::testing::parse_sim_mac(mac);
  if (!mac_bytes) {
    fmt::print(stderr, "invalid --mac {}\n", mac);
    return 2;
  }
  config.bind = *bind;
  config.board = *chosen;
  config.mac = *mac_bytes;
  // The Range(0, 255) checks on both options keep these narrowing casts from losing bits.
  config.firmware = static_cast<std::uint8_t>(firmware);
  config.receivers = static_cast<std::uint8_t>(receivers);
  config.busy = busy;
  // Nobody reads the record here; keep the memory of a long run small.
  config.record_limit = 1'000;

  // Block the stop signals before any thread starts, then wait for one here.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // New threads inherit this mask. A thread started earlier would leave the signals unblocked, and
  // Ctrl-C could then end the process before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto sim = corvat::testing::RadioSim::start(config);
  if (!sim) {
    fmt::print(stderr, "{}\n", sim.error());
    // Exit status 1 means the simulator didn't start; 2 is kept for bad arguments.
    return 1;
  }
  const auto at = (*sim)->endpoint();
  fmt::print("corvat-radio-sim: {} (Protocol 1 board id {}, Protocol 2 board id {}) MAC {} firmware {} receivers {}{} "
             "on {}:{}\n",
             chosen->name, chosen->p1_id, chosen->p2_id, mac, firmware, receivers, busy ? " busy" : "",
             at.address().to_string(), at.port());
  // Stdout is fully buffered when piped, so without the flush a reader would not see this line
  // while the simulator runs.
  std::fflush(stdout);

  // Holds `sim` by reference, so this thread must end before `sim` is destroyed.
  std::jthread reporter([&sim](std::stop_token stop) {
    bool was_streaming = false;
    while (!stop.stop_requested()) {
      const bool streaming = (*sim)->streaming();
      // Prints on changes only; a stream that starts and stops between two polls goes unreported.
      if (streaming != was_streaming) {
        const auto client = (*sim)->client();
        if (streaming && client)
          fmt::print("streaming to {}:{}\n", client->address().to_string(), client->port());
        else
          fmt::print("stopped after {} packets\n", (*sim)->packets_sent());
        std::fflush(stdout);
        was_streaming = streaming;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  int signal = 0;
  sigwait(&stop_signals, &signal);
  // The loop tests for the stop between sleeps, so the join can take about 200 ms.
  reporter.request_stop();
  reporter.join();
  return 0;
}
