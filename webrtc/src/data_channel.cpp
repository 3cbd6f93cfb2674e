/*
 * Lets callers register handlers on a data channel, send through it and close it. The state lives
 * in a shared core that refers weakly to its connection, so each operation locks the owner first
 * or copes without one. Handler registration and closing go through the connection's strand, while
 * sends run where they are called and check the channel's state themselves. Messages are handed
 * over by one coroutine, and a close that is still unreported when its queue ends is reported from
 * there, after the last message.
 */
#include "corvat/webrtc/data_channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "dcep.hpp"
#include "peer_impl.hpp"

namespace corvat::webrtc {
namespace {

constexpr std::string_view channel_log_target = "corvat_webrtc::channel";

using Core = std::shared_ptr<detail::ChannelCore>;

// One channel's messages, one at a time: the next waits until the handler is done.
boost::asio::awaitable<void> deliver(Core core, base::Receiver<Message> inbound, DataChannel::MessageHandler handler) {
  for (;;) {
    auto message = co_await inbound.recv();
    if (!message) break;
    // A handler that throws a standard exception loses only its own message: the loop goes on with
    // the next.
    try {
      co_await handler(std::move(*message));
    } catch (const std::exception& e) {
      CORVAT_WARN(channel_log_target, "message handler of '{}' failed: {}", core->label, e.what());
    }
  }
  // The queue has ended. If the channel closed meanwhile without a report, the report is made now;
  // the flag is set before the callback runs, and the exchange empties on_close, so it cannot run
  // twice.
  core->delivering = false;
  if (core->state == ChannelState::closed && !core->close_reported) {
    core->close_reported = true;
    if (auto callback = std::exchange(core->on_close, {})) callback();
  }
}

// Runs `f` on the channel's strand (at once when already there); nothing when the connection is gone.
template <class F>
void on_strand(const Core& core, F f) {
  // With no owner there is no strand left, and `f` runs right here in the caller's thread. One
  // that is dispatched may run later, so an `f` that needs the owner locks it again.
  auto owner = core->owner.lock();
  if (!owner) {
    f();
    return;
  }
  boost::asio::dispatch(owner->strand, std::move(f));
}

}  // namespace

std::string_view to_string(ChannelState state) {
  switch (state) {
    case ChannelState::connecting: return "connecting";
    case ChannelState::open: return "open";
    case ChannelState::closing: return "closing";
    case ChannelState::closed: return "closed";
  }
  return "closed";
}

const std::string& DataChannel::label() const { return core_->label; }
std::uint16_t DataChannel::id() const { return core_->id; }
const DataChannelInit& DataChannel::options() const { return core_->init; }
ChannelState DataChannel::state() const { return core_->state; }

void DataChannel::on_message(MessageHandler handler) {
  on_strand(core_, [core = core_, handler = std::move(handler)]() mutable {
    auto owner = core->owner.lock();
    // The receiver can be taken once: a second handler, or one set after the connection is gone,
    // is dropped without a call.
    if (!owner || core->delivering || !core->inbound_rx) return;
    core->delivering = true;
    auto inbound = std::move(*core->inbound_rx);
    core->inbound_rx.reset();
    boost::asio::co_spawn(owner->strand, deliver(core, std::move(inbound), std::move(handler)), boost::asio::detached);
  });
}

void DataChannel::on_open(std::function<void()> callback) {
  on_strand(core_, [core = core_, callback = std::move(callback)]() mutable {
    // On a channel already closing or closed the callback is dropped, as it will not open any
    // more. While connecting, a later callback replaces an earlier one.
    if (core->state == ChannelState::open)
      callback();
    else if (core->state == ChannelState::connecting)
      core->on_open = std::move(callback);
  });
}

void DataChannel::on_close(std::function<void()> callback) {
  on_strand(core_, [core = core_, callback = std::move(callback)]() mutable {
    // Judged by the report, not by the state: a callback set while the last messages are still
    // being handled waits for them.
    if (core->close_reported)
      callback();
    else
      core->on_close = std::move(callback);
  });
}

namespace {

Error closed_error(const Core& core) {
  return Error{Error::Kind::closed, fmt::format("data channel '{}' is closed", core->label)};
}

// One attempt to hand a message to the association: true when sent, false when its send
// buffer is full. From any thread.
std::expected<bool, Error> send_now(const Core& core, std::uint32_t ppid, std::span<const std::uint8_t> data) {
  auto owner = core->owner.lock();
  if (!owner || core->state != ChannelState::open) return std::unexpected(closed_error(core));
  const auto [association, limit] = owner->association_and_limit();
  // The limit is held against the message's own length, so an empty one counts as 0 although it
  // travels as one byte.
  if (data.size() > limit)
    return std::unexpected(Error{Error::Kind::too_large, fmt::format("message of {} bytes is longer than the peer's limit of {}",
                                                                 data.size(), limit)});
  if (!association) return std::unexpected(closed_error(core));
  static constexpr std::uint8_t empty_payload = 0;
  const auto payload = data.empty() ? std::span<const std::uint8_t>(&empty_payload, 1) : data;
  // Until the peer acknowledges our open, messages go ordered so none overtakes it.
  const bool unordered = !core->init.ordered && core->acked;
  switch (association->send(core->id, ppid, unordered, core->init.max_retransmits, core->init.max_lifetime_ms,
                            payload)) {
    case SctpAssociation::SendResult::sent: return true;
    case SctpAssociation::SendResult::too_large:
      return std::unexpected(Error{Error::Kind::too_large, "message too long for the association"});
    case SctpAssociation::SendResult::failed: return std::unexpected(closed_error(core));
    case SctpAssociation::SendResult::would_block: break;
  }
  // The channel may have left the open state during the attempt; saying so here spares the caller
  // a wait for room it could not use.
  if (core->state != ChannelState::open) return std::unexpected(closed_error(core));
  return false;
}

// A full send's wait, in the order of its sources: room made, or the channel closed.
struct RoomOrClosed {
  // The values are the positions of the sources in the select of send(), 0 and 1, and must change
  // with their order there.
  enum : std::size_t { room, closed };
};

}  // namespace

boost::asio::awaitable<std::expected<void, Error>> DataChannel::send(Message message) {
  // Our own reference keeps the core alive across the waits, even if the DataChannel object goes
  // away.
  const Core core = core_;
  // Which of the two woke us does not matter: send_now() looks at the state again.
  if (core->state == ChannelState::connecting) co_await base::select(core->opened, core->closed);
  auto owner = core->owner.lock();
  if (!owner) co_return std::unexpected(closed_error(core));
  const auto ppid = dcep::ppid_of(message);
  const std::span data(reinterpret_cast<const std::uint8_t*>(message.data.data()), message.data.size());
  // Room made is no promise of a place: another sender may take it first, so the whole message is
  // tried again until it is sent or fails.
  for (;;) {
    // Armed before the attempt: room made while it fails still wakes the wait.
    auto armed = owner->writable.select_branch();
    auto sent = send_now(core, ppid, data);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    if (*sent) co_return std::expected<void, Error>{};
    const auto woken = co_await base::select(std::move(armed), core->closed);
    if (woken.index() == RoomOrClosed::closed) co_return std::unexpected(closed_error(core));
  }
}

std::expected<bool, Error> DataChannel::try_send(std::span<const std::uint8_t> bytes) {
  // A channel still connecting looks like a full buffer: false, and the caller may try again.
  if (core_->state == ChannelState::connecting) return false;
  return send_now(core_, bytes.empty() ? dcep::ppid_binary_empty : dcep::ppid_binary, bytes);
}

void DataChannel::close() {
  on_strand(core_, [core = core_] {
    auto owner = core->owner.lock();
    if (core->state == ChannelState::closed || core->state == ChannelState::closing) return;
    // Without a connection, or before the channel opened, there is no reset exchange to wait for,
    // so the close is reported at once.
    if (!owner || core->state == ChannelState::connecting) {
      report_closed(core);
      return;
    }
    // The state changes before the waiting sends are woken, so that an attempt made from then on
    // is refused.
    core->state = ChannelState::closing;
    core->closed.stop();  // no more sends
    auto association = owner->association();
    core->reset_sent = true;
    // Our reset; the peer answers with its own, which reports the close.
    if (!association || !association->reset_stream(core->id)) report_closed(core);
  });
}

}  // namespace corvat::webrtc
