// Server-side DSP sessions: a client session in DSP mode holds one `DspSession` while it is
// connected to a radio. The connect opens the radio, starts its radio task and the session's
// senders; control lines and microphone frames work on the running session; the shutdown
// stops the radio task (never leaving it running, so the device is never opened twice) and
// releases the radio's hook lease.
//
//   auto session = co_await dsp::connect_hermes(address, sink, peer->media, clock);
//   co_await dsp::handle_text_command(*session, peer, "rx:freq:0:7100000");
//   co_await dsp::shutdown(std::move(*session));
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/config/composite.hpp"
#include "corvat/config/device_entries.hpp"
#include "corvat/config/ids.hpp"
#include "corvat/devices/open.hpp"
#include "corvat/radio-messages/radio_command.hpp"
#include "corvat/protocol/stream_release.hpp"
#include "corvat/radio/radio_state.hpp"
#include "hooks/hooks.hpp"
#include "dsp_cw_scheduler.hpp"
#include "dsp_media.hpp"
#include "registry_radio.hpp"

namespace corvat::radio {
class Radio;
}

namespace corvat::proxy {

struct PeerSession;

namespace dsp {
struct SessionTasks;
}

// The server-side DSP state of one session.
struct DspSession {
  std::string label;                    // the radio, for log lines
  // The lane the radio task and the senders share; none off a runtime with lanes (tests on a
  // plain io_context), where they run on the connecting task's executor.
  std::optional<base::LaneLease> lane;
  std::optional<HookLease> hook_lease;  // held while the session uses the radio
  std::shared_ptr<dsp::SessionTasks> tasks;  // owned alone: dropping it aborts the senders
  base::JoinHandle<void> radio_handle;
  base::Clock* clock = &base::default_clock();  // times the radio task's grace at shutdown
  // The openHPSDR radio it runs, as its discovery answered; none for a registry radio.
  std::optional<dsp::HermesRadio> hermes;
  // A composite's transmitting openHPSDR radio, as its opener found it; none otherwise.
  std::optional<dsp::HermesRadio> transmitter;
};

namespace dsp {

// How long a stopped radio task may take to end before it is aborted.
inline constexpr base::Clock::duration radio_task_grace = std::chrono::seconds(3);

// What a client session set on each openHPSDR radio it used, as the radio's task left it (its
// keyer's settings too): a connect to the same radio again (taking it back from another tab,
// switching radios and back) starts where the operator left it, not at a fresh radio's
// defaults. A CAT radio keeps its
// settings in the radio itself. Shared by the session's connects and the radio tasks' ends.
//
//   kept->keep(address, radio);                          // a radio task's end
//   if (auto settings = kept->find(address)) settings->apply_to(radio);  // the next connect
class KeptSettings {
 public:
  // The latest radios a session used; a client may name many addresses, each of them kept.
  static constexpr std::size_t kept_radios = 8;

  struct Settings {
    radio::RadioState state;
    double volume = 0.5;
    radio::KeyerSettings keyer;
    // Onto a radio object built for the same radio: nothing when the radio reports another
    // board or receiver count than the one the settings were made on.
    void apply_to(radio::Radio& radio) const;
  };

  // What the radio at `address` held as its task ended; nothing of what keyed it (PTT, TUNE
  // with the mode and drive it stood in for) is kept.
  void keep(const config::Ipv4Address& address, const radio::Radio& radio);
  std::optional<Settings> find(const config::Ipv4Address& address) const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<config::Ipv4Address, Settings>> kept_;  // oldest first
};

// Whether the running DSP session took the control line.
boost::asio::awaitable<bool> handle_text_command(DspSession& session, const std::shared_ptr<PeerSession>& peer,
                                                 const std::string& line);

// One binary media message in DSP mode (a microphone frame).
boost::asio::awaitable<void> handle_mic_frame(DspSession& session, const std::string& frame);

// The running DSP session's command queue, kept beside the session's lock rather than under
// it: a handler that holds the lock may wait on the client (its path cut, its laptop asleep)
// for as long as that lasts, and the transmitter's release and the Stop at the session's end
// must reach the radio regardless. Set when a DSP session is stored, cleared when it is taken
// out; both under the session's lock, so the queue is the stored session's.
//
//   peer->radio_line.attach(*peer->dsp);
//   co_await peer->radio_line.release_transmitter(clock);   // no lock waited for
class RadioLine {
 public:
  void attach(const DspSession& session);
  void detach();
  // Unkeys the radio's transmit stream at once where the radio offers it (`StreamRelease`: an
  // openHPSDR radio), then asks the radio task to release the transmitter the session keyed
  // (`ReleaseTransmitter`); the session goes on. The CW scheduler forgets the characters it
  // still holds (a reset), so none keys the radio again after the release. Nothing when no
  // session is attached.
  boost::asio::awaitable<void> release_transmitter(base::Clock& clock) const;
  // Unkeys the stream at once as above, then asks the radio task to stop (it unkeys first), as
  // the session's shutdown does. Nothing when no session is attached.
  boost::asio::awaitable<void> stop(base::Clock& clock) const;

 private:
  base::Sender<radio_messages::RadioCommand> current() const;
  void release_stream() const;

  mutable std::mutex mutex_;
  base::Sender<radio_messages::RadioCommand> commands_;
  base::Sender<dsp::CwEvent> cw_;
  std::shared_ptr<protocol::StreamRelease> stream_release_;
};

// Stops the radio task (aborted after its grace), wakes the session's tasks and releases the
// hook lease when the session still holds one.
boost::asio::awaitable<void> shutdown(DspSession session);

// Opens the Hermes-class radio at `address` (targeted discovery, 2 s) and starts a session on
// it; "no device found at <address>" when nothing answers, and a refusal for a radio hidden in
// the settings. The radio starts from what `kept`
// holds for it, and its task leaves its settings there when it ends (none: a fresh radio).
boost::asio::awaitable<std::expected<DspSession, std::string>> connect_hermes(boost::asio::ip::address_v4 address,
                                                                 std::shared_ptr<MediaSink> sink,
                                                                 std::shared_ptr<MediaStateCell> media,
                                                                 base::Clock& clock,
                                                                 std::shared_ptr<KeptSettings> kept = nullptr);

// Starts the session's tasks on an opened radio; the session owns the radio task from here.
// The radio task should already run on `lane` when there is one; the senders join it there.
boost::asio::awaitable<std::optional<DspSession>> start_session(devices::OpenedRadio opened,
                                                                std::optional<base::LaneLease> lane,
                                                                std::shared_ptr<MediaSink> sink,
                                                                std::shared_ptr<MediaStateCell> media,
                                                                base::Clock& clock, bool radio_places_keys = false);

// Opens a registry radio with the opener of its kind and starts a session on it; the opener's
// text (also logged) when it could not be opened.
boost::asio::awaitable<std::expected<DspSession, std::string>> connect_registry(RegistryEntry entry, std::shared_ptr<MediaSink> sink,
                                                                   std::shared_ptr<MediaStateCell> media,
                                                                   base::Clock& clock);

}  // namespace dsp

namespace relay {

// A "connect:" line in DSP mode (the whole line, "connect:" included).
boost::asio::awaitable<void> dsp_connect(std::shared_ptr<PeerSession> session, std::string line);

// The connect past the media check, writing to `sink`; `sink_open` tells whether the media
// channel is still open once the radio is up.
boost::asio::awaitable<void> dsp_connect_to(std::shared_ptr<PeerSession> session, std::string line,
                                            std::shared_ptr<dsp::MediaSink> sink,
                                            std::function<bool()> sink_open);

}  // namespace relay
}  // namespace corvat::proxy
