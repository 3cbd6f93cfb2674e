// MIDI paddles through the ALSA sequencer: client "corvat-keyer", port "corvat-paddle".
#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <vector>

#include "corvat/base/last_words.hpp"
#include "corvat/keyer/paddle.hpp"
#include "corvat/keyer/thread_priority.hpp"
#include "sequencer_message.hpp"

namespace corvat::keyer {

// Turns one raw MIDI message into the form the bindings are compared with. A note's press and
// release both come out as NoteOn and differ only in the on flag, so one binding matches both. The
// bytes 0x91, 60, 0 give NoteOn, off, channel 2, number 60, because velocity 0 counts as a
// release.
std::optional<MidiMessage> decode_midi(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  std::uint8_t status = bytes[0];
  // MIDI carries channels as 0 to 15 on the wire; messages and bindings here use 1 to 16.
  std::uint8_t channel = static_cast<std::uint8_t>((status & 0x0F) + 1);
  std::uint8_t type = status >> 4;
  if (bytes.size() == 1) {
    // Running-status shorthands some controllers send for a bare note.
    if (type == 0x9) return MidiMessage{MidiMessageKind::NoteOn, true, channel, 0, 127};
    if (type == 0x8) return MidiMessage{MidiMessageKind::NoteOn, false, channel, 0, 0};
    return std::nullopt;
  }
  // Two-byte messages, and longer ones cut short, are dropped here, so both data bytes can be read
  // below.
  if (bytes.size() < 3) return std::nullopt;
  std::uint8_t d1 = bytes[1];
  std::uint8_t d2 = bytes[2];
  switch (type) {
    case 0xB: return MidiMessage{MidiMessageKind::ControlChange, d2 != 0, channel, d1, d2};
    case 0x9: return MidiMessage{MidiMessageKind::NoteOn, d2 != 0, channel, d1, d2};
    case 0x8: return MidiMessage{MidiMessageKind::NoteOn, false, channel, d1, d2};
    default: return std::nullopt;
  }
}

// Both bindings are optional; an empty one matches nothing, so its contact keeps the level it has
// in the shared state.
MidiCallback::MidiCallback(base::Sender<MidiMessage> out, std::shared_ptr<detail::SharedPaddle> shared,
                           std::optional<MidiBinding> dit, std::optional<MidiBinding> dah)
    : out_(std::move(out)), shared_(std::move(shared)), dit_(dit), dah_(dah) {}

// Runs for each decoded sequencer event on the connection's thread. Every readable message is
// forwarded first, bound or not, and only then compared with the bindings to update the paddle
// state.
void MidiCallback::operator()(std::span<const std::uint8_t> bytes, std::uint64_t timestamp_us) {
  // Raised on the first call and not in the constructor, because the constructor runs on the
  // thread that opens the device while the calls come from the reader thread.
  if (!priority_raised_) {
    priority_raised_ = true;
    thread_priority::raise_current();
  }
  auto message = decode_midi(bytes);
  if (!message) return;
  (void)out_.try_send(*message);
  auto matches = [&](const std::optional<MidiBinding>& b) {
    return b && b->kind == message->kind && b->channel == message->channel && b->number == message->number;
  };
  // Held from reading the old levels to publishing the new ones, since MidiPaddle reads the same
  // state from another thread.
  std::lock_guard lock(shared_->mutex);
  bool dit = shared_->state.dit;
  bool dash = shared_->state.dash;
  // Not an else chain: if both contacts are bound to the same control, one message moves both.
  if (matches(dit_)) dit = message->on;
  if (matches(dah_)) dash = message->on;
  // Messages that leave both contacts as they were, such as a repeated NoteOn, neither wake the
  // waiter nor move changed_at.
  if (dit == shared_->state.dit && dash == shared_->state.dash) return;
  auto now = std::chrono::steady_clock::now();
  Instant at = now;
  // A zero timestamp means the event carried no usable time, and the arrival time stands.
  if (timestamp_us != 0) {
    // The smallest delivery delay seen maps the device's clock onto ours: the keyer then
    // sees the spacing of the events, not the jitter of their delivery.
    Instant stamped{std::chrono::microseconds(timestamp_us)};
    if (now >= stamped) {
      auto d = now - stamped;
      time_offset_ = time_offset_ ? std::min(*time_offset_, d) : d;
    }
    // Suppose events stamped 1000 and 2000 us arrive 700 and 300 us after their stamps. The offset
    // goes from 700 to 300, and the second change is placed at 2300 us. A third stamped 3000 that
    // arrives at 3900 is placed at 3300, its extra 600 us of delay removed.
    if (time_offset_) at = stamped + *time_offset_;
  }
  shared_->state = PaddleState{at, dit, dash};
  // The counter changes under the lock and before the notify, because a waiter woken by it
  // compares generations to tell a real change from a spurious wake.
  ++shared_->generation;
  shared_->cv.notify_one();
}

// Rebuilds wire-format bytes from an ALSA event so that decode_midi has a single input form. The
// masks keep the channel within four bits and each data byte within seven. Event types other than
// notes and controllers yield nothing.
std::optional<SequencerMessage> sequencer_message(const snd_seq_event_t& ev) noexcept {
  SequencerMessage m;
  switch (ev.type) {
    case SND_SEQ_EVENT_NOTEON:
    case SND_SEQ_EVENT_NOTEOFF:
      m.data = {static_cast<std::uint8_t>((ev.type == SND_SEQ_EVENT_NOTEON ? 0x90 : 0x80) | (ev.data.note.channel & 0x0F)),
                static_cast<std::uint8_t>(ev.data.note.note & 0x7F),
                static_cast<std::uint8_t>(ev.data.note.velocity & 0x7F)};
      break;
    case SND_SEQ_EVENT_CONTROLLER:
      m.data = {static_cast<std::uint8_t>(0xB0 | (ev.data.control.channel & 0x0F)),
                static_cast<std::uint8_t>(ev.data.control.param & 0x7F),
                static_cast<std::uint8_t>(ev.data.control.value & 0x7F)};
      break;
    default: return std::nullopt;
  }
  m.size = 3;
  // Tick stamps count musical time, so only real-time stamps are converted. A stamp of 2 s and
  // 500,000 ns becomes 2,000,500 us.
  if ((ev.flags & SND_SEQ_TIME_STAMP_MASK) == SND_SEQ_TIME_STAMP_REAL)
    m.timestamp_us = std::uint64_t{ev.time.time.tv_sec} * 1'000'000 + ev.time.time.tv_nsec / 1000;
  return m;
}

namespace {

// Owns the sequencer handle and the thread that reads it; the handle must not be used or closed
// elsewhere once it is passed in.
class SeqConnection final : public MidiPaddle::Connection {
 public:
  SeqConnection(snd_seq_t* seq, MidiCallback callback) : seq_(seq) {
    // Started in the body, not the initialiser list, so that stop_ is already constructed when run
    // first reads it.
    thread_ = std::thread([this, callback = std::move(callback)]() mutable { run(callback); });
  }
  ~SeqConnection() override {
    stop_.store(true);
    // The join has to come before the close, since the thread may still be reading from the
    // handle. It can take about 100 ms, the poll timeout in run.
    if (thread_.joinable()) thread_.join();
    snd_seq_close(seq_);
  }

 private:
  void run(MidiCallback& callback) {
    pthread_setname_np(pthread_self(), "keyer-midi");
    base::install_signal_stack();
    int count = snd_seq_poll_descriptors_count(seq_, POLLIN);
    // At least one slot, so that data() points at real storage even if the count is zero or an
    // error.
    std::vector<pollfd> fds(static_cast<std::size_t>(std::max(count, 1)));
    count = snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(fds.size()), POLLIN);
    while (!stop_.load()) {
      if (::poll(fds.data(), static_cast<nfds_t>(count), 100) <= 0) continue;
      snd_seq_event_t* ev = nullptr;
      // Empties what has arrived before polling again. The handle is non-blocking, so a read with
      // nothing waiting returns an error and ends the loop instead of stalling it.
      while (snd_seq_event_input(seq_, &ev) >= 0 && ev) {
        if (auto message = sequencer_message(*ev)) callback(message->bytes(), message->timestamp_us);
        // With 0 as its second argument this counts just the events already in the library's
        // buffer. Any still in the kernel make the next poll return at once.
        if (snd_seq_event_input_pending(seq_, 0) <= 0) break;
      }
    }
  }

  snd_seq_t* seq_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

namespace {

// Connects the controller's port to ours through a queue of our own that stamps every event
// with the real time it was sent, so the paddle callback can place each change where the
// controller made it rather than where the thread happened to read it.
int subscribe_stamped(snd_seq_t* seq, int local, int client, int port) {
  const int queue = snd_seq_alloc_queue(seq);
  if (queue < 0) return queue;
  snd_seq_port_subscribe_t* subscription = nullptr;
  snd_seq_port_subscribe_alloca(&subscription);
  snd_seq_addr_t sender{static_cast<unsigned char>(client), static_cast<unsigned char>(port)};
  snd_seq_addr_t dest{static_cast<unsigned char>(snd_seq_client_id(seq)), static_cast<unsigned char>(local)};
  snd_seq_port_subscribe_set_sender(subscription, &sender);
  snd_seq_port_subscribe_set_dest(subscription, &dest);
  snd_seq_port_subscribe_set_queue(subscription, queue);
  // Has the sequencer write the queue's time into each event it delivers; the next call selects
  // real time over ticks, the only form sequencer_message converts.
  snd_seq_port_subscribe_set_time_update(subscription, 1);
  snd_seq_port_subscribe_set_time_real(subscription, 1);
  if (int rc = snd_seq_subscribe_port(seq, subscription); rc < 0) return rc;
  if (int rc = snd_seq_start_queue(seq, queue, nullptr); rc < 0) return rc;
  return snd_seq_drain_output(seq);
}

}  // namespace

// Finds the named port, subscribes to it and starts the reader. Up to the construction of
// SeqConnection this function owns the handle, so each failure after the open closes it before
// returning.
std::expected<OpenedMidi, std::string> open_midi(const std::string& device, std::optional<MidiBinding> dit,
                                                 std::optional<MidiBinding> dah) {
  snd_seq_t* seq = nullptr;
  if (int rc = snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK); rc < 0)
    return std::unexpected(fmt::format("MIDI init failed: {}", snd_strerror(rc)));
  snd_seq_set_client_name(seq, "corvat-keyer");

  std::optional<std::pair<int, int>> found;
  snd_seq_client_info_t* client = nullptr;
  snd_seq_port_info_t* port = nullptr;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&port);
  // Minus one makes the query start at the first client; ports are walked the same way within each
  // client.
  snd_seq_client_info_set_client(client, -1);
  while (!found && snd_seq_query_next_client(seq, client) >= 0) {
    int c = snd_seq_client_info_get_client(client);
    snd_seq_port_info_set_client(port, c);
    snd_seq_port_info_set_port(port, -1);
    while (snd_seq_query_next_port(seq, port) >= 0) {
      unsigned caps = snd_seq_port_info_get_capability(port);
      // Both bits are required: the port must be readable and must also accept subscriptions.
      if ((caps & (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ)) !=
          (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ))
        continue;
      int p = snd_seq_port_info_get_port(port);
      // The numeric address is part of the name, as in "Pad:Out 24:0", so a device that returns
      // under another client number no longer matches.
      auto name = fmt::format("{}:{} {}:{}", snd_seq_client_info_get_name(client), snd_seq_port_info_get_name(port),
                              c, p);
      if (name == device) {
        found = {c, p};
        break;
      }
    }
  }
  if (!found) {
    snd_seq_close(seq);
    return std::unexpected(fmt::format("MIDI port not found: {}", device));
  }
  int local = snd_seq_create_simple_port(seq, "corvat-paddle", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                         SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  // A failed port creation passes its code on, so both failures share one cleanup path.
  int rc = local < 0 ? local : subscribe_stamped(seq, local, found->first, found->second);
  if (rc < 0) {
    snd_seq_close(seq);
    return std::unexpected(fmt::format("MIDI connect failed: {}", snd_strerror(rc)));
  }
  auto shared = std::make_shared<detail::SharedPaddle>(std::chrono::steady_clock::now());
  auto [tx, rx] = base::unbounded_channel<MidiMessage>();
  // Built last because the reader thread starts inside it. From here the connection owns the
  // handle, and the callback and the paddle share one state object.
  auto connection = std::make_unique<SeqConnection>(seq, MidiCallback(std::move(tx), shared, dit, dah));
  return OpenedMidi{std::make_unique<MidiPaddle>(std::move(connection), shared), std::move(rx)};
}

}  // namespace corvat::keyer
