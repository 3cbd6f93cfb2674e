// One SCTP association (RFC 4960, with stream reconfiguration RFC 6525 and partial reliability
// RFC 3758) over DTLS, by usrsctp in its AF_CONN mode: we carry its packets ourselves.
//
//   auto sctp = SctpAssociation::create(5000, remote_port, {
//       .output = [&](auto packet) { dtls->send(packet); },   // any thread
//       .on_readable = [&] { readable.notify_waiters(); },    // any thread
//       .on_writable = [&] { writable.notify_waiters(); }});
//   sctp->connect();
//   dtls.on_data = [&](auto packet) { sctp->receive(packet); };
//   while (auto event = sctp->read()) …                      // one reader, any thread
//
// usrsctp calls back from its own threads, possibly after an association is gone, so its
// callbacks find the association by a number in a process-wide table, never by a pointer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <atomic>
#include <span>
#include <string>
#include <vector>

#include "sctp_loss_signs.hpp"

struct socket;

namespace corvat::webrtc {

class SctpAssociation : public std::enable_shared_from_this<SctpAssociation> {
 public:
  struct Callbacks {
    std::function<void(std::span<const std::uint8_t>)> output;
    std::function<void()> on_readable;
    std::function<void()> on_writable;
    // A queued message that usrsctp refused when the GLib thread handed it on (its sender had
    // been told it was sent): its stream can no longer keep its promise. On the GLib thread.
    std::function<void(std::uint16_t stream)> on_refused;
  };

  struct Event {
    enum class Kind : std::uint8_t { message, connected, closed, streams_reset };
    Kind kind = Kind::message;
    std::uint16_t stream = 0;
    std::uint32_t ppid = 0;
    std::string data;
    std::vector<std::uint16_t> streams;  // streams_reset: the peer reset these (incoming side)
  };

  enum class SendResult : std::uint8_t { sent, would_block, too_large, failed };

  static std::shared_ptr<SctpAssociation> create(std::uint16_t local_port, std::uint16_t remote_port,
                                                 std::size_t max_message_size, Callbacks callbacks);
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // Starts the association (once; later calls do nothing). A packet from the peer connects too.
  bool connect();
  // A packet from the peer (the DTLS layer's plaintext).
  void receive(std::span<const std::uint8_t> packet);
  // The next whole message or event; nullopt when there is nothing now. One reader only.
  // The GLib thread reads usrsctp after each burst of packets (so that reader and packets
  // never contend for its locks) and on_readable says when there is more here.
  std::optional<Event> read();
  // From any thread. While the GLib thread is busy with the association, the message waits
  // in a queue (sent: taken, and on its way in order) that the thread hands on afterwards;
  // would_block when usrsctp's buffer, or that queue, is full. What usrsctp would refuse
  // whatever its state (a stream the association does not have, a message longer than its
  // send buffer) is refused here on either way; anything else it refuses later is reported
  // through on_refused.
  SendResult send(std::uint16_t stream, std::uint32_t ppid, bool unordered, std::optional<std::uint16_t> max_rtx,
                  std::optional<std::uint32_t> lifetime_ms, std::span<const std::uint8_t> data);
  // Resets our outgoing side of `stream`; the peer answers by resetting its own.
  bool reset_stream(std::uint16_t stream);
  // Aborts the association and unregisters it; later usrsctp callbacks find nothing.
  void close();

  // Whether the peer's data has come in that waits for a chunk lost on the way (behind it on
  // its ordered stream, or a message's later parts): it is late, not missing. Any thread.
  bool holds_data_behind_a_gap() const;
  // Signs so far that the path to the peer loses packets (see SctpLossSigns); only grows. Any
  // thread.
  std::uint64_t loss_signs() const { return loss_signs_.count(); }
  // Read from the same packets (see SctpLossSigns); each only grows. Any thread.
  std::uint64_t acknowledged() const { return loss_signs_.acknowledged(); }
  std::uint64_t fresh_data() const { return loss_signs_.fresh(); }
  std::uint64_t repeated_data() const { return loss_signs_.repeated(); }

  // Each association's usrsctp address is this number.
  std::uintptr_t id() const { return id_; }

  // How many bytes of messages may wait for the GLib thread (see send); a message longer than
  // this still goes when nothing waits.
  static constexpr std::size_t queue_limit = 128 * 1024;
  // How many bytes of messages read from usrsctp may wait for the reader.
  static constexpr std::size_t inbox_limit = 128 * 1024;

 private:
  SctpAssociation(std::uintptr_t id, std::size_t max_message_size, Callbacks callbacks);
  friend struct SctpGlue;

  struct Queued;  // a message's header in the queue
  struct Record;  // an event's header in the inbox
  // What the GLib thread is doing with the association: nothing; working on it (reading a
  // burst of packets, or about to hand queued messages on); or waiting for room in usrsctp's
  // send buffer, with queued messages that did not fit.
  enum class Owner : std::uint8_t { idle, busy, blocked };

  SendResult send_now(const Queued& header, std::span<const std::uint8_t> data);
  // What usrsctp refuses at once whatever its buffers hold; nullopt when it would take it.
  std::optional<SendResult> refusal(std::uint16_t stream, std::size_t size) const;
  // GLib thread: hands the queued messages to usrsctp, in order, until they are gone or
  // its send buffer is full.
  void drain();
  void room_made();
  // Runs `step` on the GLib thread soon, never at once: usrsctp reports data and room from
  // inside its own calls, holding its locks. On the GLib thread, after the burst of packets
  // being handled.
  void later(void (SctpAssociation::*step)());
  // GLib thread: reads what usrsctp holds into the inbox, up to its limit.
  void fill();
  void schedule_fill();
  // Appends the next message or event from usrsctp to `out`; false when there is none now.
  bool read_one(std::vector<std::uint8_t>& out);

  const std::uintptr_t id_;
  const std::size_t max_message_size_;
  Callbacks callbacks_;
  struct socket* socket_ = nullptr;
  std::uint16_t remote_port_ = 5000;
  // GLib thread only: reading usrsctp.
  std::vector<std::uint8_t> buffer_;
  struct Partial {
    std::vector<std::uint8_t> data;
    bool dropping = false;  // longer than we accept: dropped whole
  };
  std::map<std::uint16_t, Partial> partial_;  // messages delivered in parts, by stream
  bool up_ = false;  // the association came up
  // Our outgoing streams, as the association came up with them (0 until then).
  std::atomic<std::uint16_t> outgoing_streams_{0};

  // What the GLib thread read, for the reader; bounded, so that a reader that falls behind
  // leaves the rest in usrsctp and the peer's window closes.
  std::mutex inbox_mutex_;
  std::vector<std::uint8_t> inbox_;     // Records
  std::vector<std::uint8_t> spare_;     // an empty buffer with room, for the next fill
  bool inbox_full_ = false;  // fill() stopped at the limit: read() asks for more once it is empty
  std::atomic<bool> fill_scheduled_{false};
  // The reader's own: taken from the inbox in one piece.
  std::vector<std::uint8_t> taken_;
  std::size_t taken_at_ = 0;
  // Sends come from any thread; close waits for them to leave the socket.
  mutable std::shared_mutex socket_mutex_;
  std::atomic<bool> closed_{false};
  SctpLossSigns loss_signs_;
  std::atomic<bool> connecting_{false};

  // Sends that would meet the GLib thread inside usrsctp wait here instead, and that thread
  // hands them on when it is done: the two threads never contend for usrsctp's locks (a
  // sleep and a wake-up per message, dearer than the message's own work), and the chunks
  // are allocated and freed on one thread.
  std::mutex queue_mutex_;
  std::vector<std::uint8_t> queue_;  // Queued headers, each followed by its bytes
  std::size_t queued_bytes_ = 0;     // in queue_ and pending_, not yet taken by usrsctp
  Owner owner_ = Owner::idle;
  bool writer_waiting_ = false;  // a send was refused for a full queue
  std::uint64_t room_epoch_ = 0;  // counts usrsctp's writable events
  // GLib thread only: the messages being handed on, from pending_at_.
  std::vector<std::uint8_t> pending_;
  std::size_t pending_at_ = 0;
};

}  // namespace corvat::webrtc
