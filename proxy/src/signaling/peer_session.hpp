// The record of one client session (one WebRTC peer connection), shared by everything that
// serves the client: channel handlers, the passthrough relay, the DSP connect, watchdogs.
//
//   auto session = std::make_shared<PeerSession>(executor, clock);
//   session->compact_iq.store(false);        // every holder sees it
//
// Holders keep a `std::shared_ptr<PeerSession>`; the values live as long as any holder. The
// record refers to its peer connection only weakly: whatever owns the connection decides
// when it goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "corvat/base/async_mutex.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/log_repeats.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/webrtc/data_channel.hpp"
#include "corvat/webrtc/peer_connection.hpp"
#include "dsp/dsp_session.hpp"
#include "relay/passthrough_stream.hpp"

namespace corvat::proxy {

// A value stored at most once and read without a lock once stored. A store while another
// store is in progress is refused without waiting.
template <class T>
class WriteOnce {
 public:
  bool set(T value) {
    int expected = empty;
    if (!state_.compare_exchange_strong(expected, storing)) return false;
    value_.emplace(std::move(value));
    state_.store(stored, std::memory_order_release);
    return true;
  }
  const T* get() const { return state_.load(std::memory_order_acquire) == stored ? &*value_ : nullptr; }

 private:
  static constexpr int empty = 0, storing = 1, stored = 2;
  std::atomic<int> state_{empty};
  std::optional<T> value_;
};

// Errors that come and go with the radio, such as the "port unreachable" of a radio that is
// restarting: counted, and logged the first time and then at most once a second.
class TransientErrorLog {
 public:
  // Logs "{what}: {error}" when a second has passed since the last line, with the number of
  // errors left unlogged meanwhile.
  void note(std::string_view what, std::string_view error, base::Clock::time_point now);
  // The errors since the last clear (the radio answers again); the count starts over.
  std::uint64_t clear();

 private:
  std::mutex mutex_;
  std::optional<base::Clock::time_point> logged_;
  std::uint64_t unlogged_ = 0;
  std::uint64_t count_ = 0;
};

// Errors of a connected UDP socket that say the radio is not there right now (ICMP
// unreachable and the like), not that the socket failed.
bool is_transient_udp_error(int error) noexcept;

// A passthrough session's socket to its radio.
struct RadioLink {
  explicit RadioLink(std::shared_ptr<boost::asio::ip::udp::socket> s) : socket(std::move(s)) {}
  std::shared_ptr<boost::asio::ip::udp::socket> socket;
  // A relay reads the socket: set when one starts, cleared when it ends.
  std::atomic<bool> relayed{false};
  TransientErrorLog send_errors;
  // Client packets held back since another session took the radio (logged once).
  std::atomic<std::uint64_t> taken_drops{0};
};

// The receive audio codec a client asks for; also the codec byte of its microphone frames.
using dsp::AudioCodec;

struct PeerSession {
  PeerSession(boost::asio::any_io_executor session_executor, base::Clock& session_clock);
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  // The socket client data goes to: the first one while a relay reads it, then the next
  // connect's (a relay that ended for good is replaced).
  std::atomic<std::shared_ptr<RadioLink>> radio_link;
  // What the passthrough client asked of the radio, undone at the session's end.
  PassthroughStream passthrough;
  base::Notify close_notify;
  std::atomic<bool> compact_iq{true};
  std::atomic<std::uint8_t> nddc{1};
  std::atomic<bool> dsp_mode{false};
  base::AsyncMutex dsp_lock;  // guards `dsp`
  std::optional<DspSession> dsp;
  // The stored DSP session's radio, reached without `dsp_lock` (set and cleared under it).
  dsp::RadioLine radio_line;
  WriteOnce<webrtc::DataChannel> media_dc;
  // The stream settings and receive mode the DSP session's senders read, one value per
  // change; the session's DSP sessions share it.
  const std::shared_ptr<dsp::MediaStateCell> media = std::make_shared<dsp::MediaStateCell>();
  // What the session set on each openHPSDR radio it used, for its next connect to the radio.
  const std::shared_ptr<dsp::KeptSettings> kept_settings = std::make_shared<dsp::KeptSettings>();
  base::AsyncMutex connect_lock;
  std::atomic<std::uint64_t> last_keepalive_ms;
  std::atomic<bool> closed{false};
  std::atomic<bool> watchdog_started{false};
  WriteOnce<std::weak_ptr<webrtc::PeerConnection>> peer_connection;
  std::atomic<bool> read_only{false};
  std::atomic<bool> broker_relayed{false};
  // Shared with the session registry: the device-registry radio a DSP session runs, so that a
  // configuration change ends the session only when it changed that radio.
  const std::shared_ptr<dsp::HeldRadio> registry_radio = std::make_shared<dsp::HeldRadio>();

  // Where the session's own tasks run: the session's own strand, inside which its peer
  // connection's callbacks run too, so they and the tasks take turns. The clock of every
  // time limit of the session (keepalive, watchdogs, hooks).
  boost::asio::any_io_executor executor;
  base::Clock& clock;
  // Lines its client can make the session write at will, each kind summarised on its own
  // (log_repeats.hpp): a control line no one takes, a channel of an unknown label.
  base::log::Repeats unexpected_lines;
  base::log::Repeats unknown_channels;

  // The live peer connection, or none once it is gone.
  std::shared_ptr<webrtc::PeerConnection> live_peer_connection() const {
    const auto* weak = peer_connection.get();
    return weak ? weak->lock() : nullptr;
  }
};

using Session = std::shared_ptr<PeerSession>;

}  // namespace corvat::proxy
