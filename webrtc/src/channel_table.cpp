/*
 * Keeps a connection's channel records from creation to close. A channel of ours waits in hold()
 * until the association is up and then gets its stream id from assign(); one the peer opened
 * enters through adopt(). Lookups share the record, while the take calls hand it over and drop it
 * from the table. Reporting open or closed changes the record alone, so removing it from the table
 * is a separate step.
 */
#include "channel_table.hpp"

#include <utility>

namespace corvat::webrtc {

Channel make_channel(std::weak_ptr<PeerConnection::Impl> owner, std::string label, DataChannelInit init, bool ours) {
  auto channel = std::make_shared<detail::ChannelCore>();
  channel->owner = std::move(owner);
  channel->label = std::move(label);
  channel->init = std::move(init);
  channel->ours = ours;
  auto [tx, rx] = base::channel<Message>(64);
  channel->inbound = std::move(tx);
  channel->inbound_rx.emplace(std::move(rx));
  return channel;
}

Channel ChannelTable::find(std::uint16_t stream) const {
  const auto it = by_stream_.find(stream);
  return it == by_stream_.end() ? nullptr : it->second;
}

Channel ChannelTable::take(std::uint16_t stream) {
  const auto it = by_stream_.find(stream);
  if (it == by_stream_.end()) return nullptr;
  Channel channel = std::move(it->second);
  by_stream_.erase(it);
  return channel;
}

bool ChannelTable::adopt(std::uint16_t stream, Channel channel) {
  return by_stream_.try_emplace(stream, std::move(channel)).second;
}

// With next_id_ at 0 and streams 0 and 2 in use, this returns 4 and leaves next_id_ at 6.
std::uint16_t ChannelTable::assign(const Channel& channel) {
  // Skips the ids the peer's opens took; ours advance by two to stay on our side.
  while (by_stream_.contains(next_id_)) next_id_ += 2;
  const std::uint16_t id = next_id_;
  next_id_ += 2;
  by_stream_[id] = channel;
  return id;
}

bool ChannelTable::hold(const Channel& channel) {
  if (association_up_) return false;
  waiting_.push_back(channel);
  return true;
}

std::vector<Channel> ChannelTable::association_up() {
  association_up_ = true;
  return std::exchange(waiting_, {});
}

std::vector<Channel> ChannelTable::take_all() {
  std::vector<Channel> all;
  all.reserve(by_stream_.size() + waiting_.size());
  for (auto& [id, channel] : by_stream_) all.push_back(std::move(channel));
  for (auto& channel : waiting_) all.push_back(std::move(channel));
  // The moves above left null pointers behind, so both containers must be emptied before the next
  // lookup.
  by_stream_.clear();
  waiting_.clear();
  return all;
}

void report_open(const Channel& channel) {
  channel->state = ChannelState::open;
  channel->opened.stop();
  if (auto callback = std::exchange(channel->on_open, {})) callback();
}

// May take two calls: while a handler task is delivering, the first marks the channel closed and
// returns without reporting. Once `delivering` is false, another call is needed to run on_close.
void report_closed(const Channel& channel) {
  if (channel->state == ChannelState::closed && channel->close_reported) return;
  channel->state = ChannelState::closed;
  channel->closed.stop();
  // Also wakes those waiting for an open that will not come; they have to look at the state, set
  // to closed beforehand.
  channel->opened.stop();
  // Messages already queued are still handed to the handler; the close is reported after.
  channel->inbound = base::Sender<Message>();
  if (channel->delivering) return;
  if (channel->close_reported) return;
  // Set before the callback runs, so a nested call from within it returns at once.
  channel->close_reported = true;
  if (auto callback = std::exchange(channel->on_close, {})) callback();
}

}  // namespace corvat::webrtc
