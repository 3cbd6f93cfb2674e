// In-process datagram sockets for the Icom network tests: the client's streams talk through
// them to a radio played by a task on the same io_context, so a manual clock can jump over
// the protocol's long limits (nothing is ever in flight on a real descriptor).
//
//   FakeNetwork net(3);                                   // CI-V, audio, control, in that order
//   spawn(serve(net.radio(2), model, clock));             // the radio's control port
//   auto client = co_await IcomNetClient::connect(address, 50001, "u", "p", clock, net.factory());
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/cat/icom_net_socket.hpp"
#include "corvat/cat/icom_net_stream.hpp"
#include "corvat/testing/icom_net_sim.hpp"

namespace corvat::cat::icom_net::test {

// One path between a client socket and the radio's side.
struct FakeWire {
  std::mutex mutex;
  boost::asio::any_io_executor executor;
  std::deque<Bytes> inbox;  // for the client, oldest first
  std::span<std::uint8_t> buffer;
  DatagramSocket::ReceiveHandler pending;
  DatagramEndpoint peer{boost::asio::ip::make_address_v4("127.0.0.1"), 50001};
  bool closed = false;
  base::Sender<Bytes> to_radio;

  // Under the lock: hands the oldest datagram to a waiting receive.
  void deliver() {
    if (!pending || inbox.empty()) return;
    const Bytes d = std::move(inbox.front());
    inbox.pop_front();
    const std::size_t n = std::min(d.size(), buffer.size());
    std::copy_n(d.begin(), n, buffer.begin());
    boost::asio::post(executor, [done = std::move(pending), n, from = peer]() mutable { done({}, n, from); });
    pending = nullptr;
  }
};

class FakeSocket final : public DatagramSocket {
 public:
  FakeSocket(std::shared_ptr<FakeWire> wire, std::uint16_t port) : wire_(std::move(wire)), port_(port) {}
  std::error_code local_endpoint(DatagramEndpoint& out) const override {
    out = {boost::asio::ip::address_v4::any(), port_};
    return {};
  }
  std::error_code connect(DatagramEndpoint peer) override {
    std::lock_guard lock(wire_->mutex);
    wire_->peer = peer;
    return {};
  }
  boost::asio::awaitable<std::error_code> send(std::span<const std::uint8_t> datagram) override {
    Bytes copy(datagram.begin(), datagram.end());
    std::lock_guard lock(wire_->mutex);
    (void)wire_->to_radio.try_send(std::move(copy));  // a radio gone away loses it, as UDP would
    co_return std::error_code{};
  }
  void async_receive(std::span<std::uint8_t> buffer, ReceiveHandler done) override {
    std::lock_guard lock(wire_->mutex);
    if (wire_->closed) {
      boost::asio::post(wire_->executor, [done = std::move(done)]() mutable {
        done(std::make_error_code(std::errc::operation_canceled), 0, {});
      });
      return;
    }
    wire_->buffer = buffer;
    wire_->pending = std::move(done);
    wire_->deliver();
  }
  void close() override {
    std::lock_guard lock(wire_->mutex);
    wire_->closed = true;
    wire_->to_radio = base::Sender<Bytes>();  // the radio's side sees the end
    if (wire_->pending) {
      boost::asio::post(wire_->executor, [done = std::move(wire_->pending)]() mutable {
        done(std::make_error_code(std::errc::operation_canceled), 0, {});
      });
      wire_->pending = nullptr;
    }
  }

 private:
  std::shared_ptr<FakeWire> wire_;
  std::uint16_t port_;
};

// The radio's side of one fake socket.
struct FakeRadio {
  std::shared_ptr<FakeWire> wire = std::make_shared<FakeWire>();
  base::Receiver<Bytes> from_client;

  FakeRadio() {
    auto [tx, rx] = base::channel<Bytes>(4096);
    wire->to_radio = std::move(tx);
    from_client = std::move(rx);
  }
  // Sends to the client socket (from the address it connected to).
  void send(Bytes d) {
    std::lock_guard lock(wire->mutex);
    if (wire->closed) return;
    wire->inbox.push_back(std::move(d));
    wire->deliver();
  }
};

// Sockets made in order, each with its radio side made in advance.
class FakeNetwork {
 public:
  explicit FakeNetwork(std::size_t sockets) {
    for (std::size_t i = 0; i < sockets; ++i) radios_.push_back(std::make_shared<FakeRadio>());
  }
  FakeRadio& radio(std::size_t i) { return *radios_.at(i); }
  std::unique_ptr<DatagramSocket> make(const boost::asio::any_io_executor& executor, std::error_code& error) {
    if (made_ >= radios_.size()) {
      error = std::make_error_code(std::errc::too_many_files_open);
      return nullptr;
    }
    auto& radio = radios_[made_];
    radio->wire->executor = executor;
    return std::make_unique<FakeSocket>(radio->wire, static_cast<std::uint16_t>(40001 + made_++));
  }
  SocketFactory factory() {
    return [this](const boost::asio::any_io_executor& executor, std::error_code& error) { return make(executor, error); };
  }

 private:
  std::vector<std::shared_ptr<FakeRadio>> radios_;
  std::size_t made_ = 0;
};

// Plays one port of the radio with `model` until the client closes its socket; `seen` is told
// of every datagram from the client, with the time it arrived.
template <class Model>
boost::asio::awaitable<void> serve(FakeRadio& radio, Model& model, base::Clock& clock,
                                   std::function<void(const Bytes&, base::Clock::time_point)> seen = {}) {
  for (;;) {
    auto d = co_await radio.from_client.recv();
    if (!d) break;
    if (seen) seen(*d, clock.now());
    for (auto& reply : model.answer(*d)) radio.send(std::move(reply));
  }
}

}  // namespace corvat::cat::icom_net::test
