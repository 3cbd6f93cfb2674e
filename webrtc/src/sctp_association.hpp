// One SCTP association (RFC 4960, with stream reconfiguration RFC 6525 and partial reliability
// RFC 3758) over DTLS, by usrsctp in its AF_CONN mode: we carry its packets ourselves.
//
//   auto sctp = SctpAssociation::create(5000, remote_port, {
//       .output = [&](auto packet) { dtls->send(packet); },   // any thread
//       .on_readable = [&] { readable.notify_waiters(); },    // any thread
//       .on_writable = [&] { writable.notify_waiters(); }});
//   sctp->connect();
//   dtls.on_data = [&](auto packet) { sctp->receive(packet); };
//   while (auto event = sctp->read()) …                      // one reader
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

struct socket;

namespace corvat::webrtc {

class SctpAssociation : public std::enable_shared_from_this<SctpAssociation> {
 public:
  struct Callbacks {
    std::function<void(std::span<const std::uint8_t>)> output;
    std::function<void()> on_readable;
    std::function<void()> on_writable;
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
  std::optional<Event> read();
  SendResult send(std::uint16_t stream, std::uint32_t ppid, bool unordered, std::optional<std::uint16_t> max_rtx,
                  std::optional<std::uint32_t> lifetime_ms, std::span<const std::uint8_t> data);
  // Resets our outgoing side of `stream`; the peer answers by resetting its own.
  bool reset_stream(std::uint16_t stream);
  // Aborts the association and unregisters it; later usrsctp callbacks find nothing.
  void close();

  // Each association's usrsctp address is this number.
  std::uintptr_t id() const { return id_; }

 private:
  SctpAssociation(std::uintptr_t id, std::size_t max_message_size, Callbacks callbacks);
  friend struct SctpGlue;

  const std::uintptr_t id_;
  const std::size_t max_message_size_;
  Callbacks callbacks_;
  struct socket* socket_ = nullptr;
  std::uint16_t remote_port_ = 5000;
  std::vector<std::uint8_t> buffer_;
  std::map<std::uint16_t, std::string> partial_;  // messages delivered in parts, by stream
  std::map<std::uint16_t, bool> oversized_;       // streams whose current message is being dropped
  // Sends come from any thread; close waits for them to leave the socket.
  std::shared_mutex socket_mutex_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> connecting_{false};
  bool up_ = false;  // the reader saw the association come up
};

}  // namespace corvat::webrtc
