/*
 * Joins paired sources into one for the radio: the keyboard paddle with an optional serial or MIDI
 * paddle, and the discovery answers of the two protocols. Both discovery functions run the
 * protocol searches side by side under the same timeout and clock, then merge and log what came
 * back. They differ only in that one asks a single address.
 */
#include "hermes/run_support.hpp"

#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "corvat/base/log.hpp"
#include "corvat/radio/discovery.hpp"
#include "corvat/radio/radio.hpp"

namespace corvat::radio {

namespace {
constexpr std::string_view run_support_log_target = "corvat_radio::radio";
}

KeyerInput build_keyer_input(const radio_messages::KeyerConfig& config) {
  auto [keyboard, handle] = keyer::KeyboardPaddle::create();
  // With neither device configured the keyboard paddle is handed over directly, with no merging
  // layer, and the receiver stays empty.
  if (!config.serial_port && !config.midi_device) return KeyerInput{std::move(handle), std::move(keyboard), {}};
  // The channel is made for a serial paddle as well, so the receiver is present whichever of the
  // two is configured.
  auto [midi_tx, midi_rx] = base::unbounded_channel<keyer::MidiMessage>();
  std::vector<std::unique_ptr<keyer::PaddleInput>> sources;
  sources.push_back(std::move(keyboard));
  sources.push_back(std::make_unique<keyer::LazyExternalPaddle>(config, std::move(midi_tx)));
  return KeyerInput{std::move(handle), std::make_unique<keyer::MergedInput>(std::move(sources)), std::move(midi_rx)};
}

// Both halves run inside one future and each runs to its end: a radio answering only one
// protocol is still found when the other half fails or finds nothing.
boost::asio::awaitable<std::vector<protocol::DiscoveredDevice>> discover_all(protocol::Timeout timeout,
                                                                             base::Clock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The two halves wait concurrently, so the search takes as long as the slower one, not the sum
  // of both.
  auto [p1, p2] = co_await (protocol::protocol1::discover(timeout, clock) &&
                            protocol::protocol2::discover(timeout, clock));
  auto merged = merge_discovery_results(p1, p2);
  CORVAT_DEBUG(run_support_log_target, "Discovery complete: {} device(s) found", merged.size());
  co_return merged;
}

boost::asio::awaitable<std::vector<protocol::DiscoveredDevice>> discover_targeted(boost::asio::ip::address_v4 address,
                                                                                  protocol::Timeout timeout,
                                                                                  base::Clock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [p1, p2] = co_await (protocol::protocol1::discover_at(address, timeout, clock) &&
                            protocol::protocol2::discover_at(address, timeout, clock));
  auto merged = merge_discovery_results(p1, p2);
  CORVAT_DEBUG(run_support_log_target, "Targeted discovery at {}: {} device(s) found", address.to_string(), merged.size());
  co_return merged;
}

}  // namespace corvat::radio
