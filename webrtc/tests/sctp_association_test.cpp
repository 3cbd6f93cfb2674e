// Two associations wired back to back through the GLib thread (no DTLS, no sockets): what a
// sender hears about a message that waited in the queue while the GLib thread was busy, and a
// lost packet sent again by the association's timer.
#include "sctp_association.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "glib_loop.hpp"

namespace corvat::webrtc::sctp_association_test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// One end: what it sends goes to the other end's receive on the GLib thread, as a datagram
// would, unless it is held.
struct End {
  std::shared_ptr<SctpAssociation> association;
  std::weak_ptr<SctpAssociation> peer;
  std::mutex mutex;
  bool holding = false;
  std::vector<Bytes> held;
  Bytes last_sent;
  std::vector<std::uint16_t> refused;
};

void wire(End& self) {
  self.association = SctpAssociation::create(
      5000, 5000, 65536,
      {.output =
           [&self](std::span<const std::uint8_t> packet) {
             std::lock_guard lock(self.mutex);
             self.last_sent.assign(packet.begin(), packet.end());
             if (self.holding) {
               self.held.push_back(self.last_sent);
               return;
             }
             soon_on_glib_thread([peer = self.peer, copy = self.last_sent] {
               if (auto p = peer.lock()) p->receive(copy);
             });
           },
       .on_readable = {},
       .on_writable = {},
       .on_refused =
           [&self](std::uint16_t stream) {
             std::lock_guard lock(self.mutex);
             self.refused.push_back(stream);
           }});
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool connected(SctpAssociation& association) {
  while (auto event = association.read())
    if (event->kind == SctpAssociation::Event::Kind::connected) return true;
  return false;
}

// Wires `a` and `b` to each other and connects them; false when they do not come up.
bool connect_pair(End& a, End& b) {
  wire(a);
  wire(b);
  a.peer = b.association;
  b.peer = a.association;
  if (!a.association || !b.association || !a.association->connect()) return false;
  bool a_up = false, b_up = false;
  return eventually([&] { return (a_up = a_up || connected(*a.association)) && (b_up = b_up || connected(*b.association)); });
}

// Keeps the GLib thread busy until released: what is posted to it meanwhile waits.
struct GlibLatch {
  std::promise<void> entered;
  std::promise<void> release;

  GlibLatch() {
    soon_on_glib_thread([this, go = release.get_future().share()] {
      entered.set_value();
      go.wait();
    });
    entered.get_future().wait();
  }
  void open() { release.set_value(); }
};

TEST(SctpAssociation, QueuedMessageUsrsctpWouldRefuseIsRefusedToItsSenderOrReported) {
  End a, b;
  ASSERT_TRUE(connect_pair(a, b));
  const Bytes message{'h', 'i'};

  // While the GLib thread handles a packet from the peer, other threads' messages wait in the
  // queue: a packet of b's again (a duplicate, harmless) makes it busy with a.
  GlibLatch latch;
  Bytes from_b;
  {
    std::lock_guard lock(b.mutex);
    from_b = b.last_sent;
  }
  a.association->receive(from_b);
  // A stream beyond those the association has: usrsctp would refuse it, so the sender hears it
  // now rather than "sent" and a silent drop later.
  EXPECT_EQ(a.association->send(1500, 51, false, std::nullopt, std::nullopt, message),
            SctpAssociation::SendResult::failed);
  // A message usrsctp can take only while the association lives: queued ...
  EXPECT_EQ(a.association->send(3, 51, false, std::nullopt, std::nullopt, message), SctpAssociation::SendResult::sent);
  // ... and the peer aborts the association before the GLib thread hands it on.
  {
    std::lock_guard lock(b.mutex);
    b.holding = true;
  }
  b.association->close();
  std::vector<Bytes> abort;
  {
    std::lock_guard lock(b.mutex);
    abort = b.held;
  }
  ASSERT_FALSE(abort.empty()) << "closing b sent no ABORT";
  for (const auto& packet : abort) a.association->receive(packet);
  latch.open();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(a.mutex);
    return a.refused == std::vector<std::uint16_t>{3};
  })) << "the refused message's stream is reported";
  a.association->close();
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// The retransmission timer still runs, on the GLib thread: usrsctp has no thread of its own
// waking the process a hundred times a second, with sessions or without.
TEST(SctpAssociation, ALostPacketIsSentAgainByTheTimerWithoutAThreadOfUsrsctps) {
  End a, b;
  ASSERT_TRUE(connect_pair(a, b));

  // The message's packet is lost on the way.
  {
    std::lock_guard lock(a.mutex);
    a.holding = true;
  }
  const Bytes message{'a', 'g', 'a', 'i', 'n'};
  ASSERT_EQ(a.association->send(1, 51, false, std::nullopt, std::nullopt, message), SctpAssociation::SendResult::sent);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(a.mutex);
    return !a.held.empty();
  }));
  {
    std::lock_guard lock(a.mutex);
    a.held.clear();
    a.holding = false;
  }
  std::optional<SctpAssociation::Event> arrived;
  EXPECT_TRUE(eventually([&] {
    while (auto event = b.association->read())
      if (event->kind == SctpAssociation::Event::Kind::message) arrived = std::move(event);
    return arrived.has_value();
  })) << "the lost message was never sent again";
  if (arrived) {
    EXPECT_EQ(arrived->stream, 1);
    EXPECT_EQ(arrived->data, "again");
  }
  // Its timer thread and its raw-socket readers; its iterator thread sleeps until asked.
  for (const auto& name : thread_names())
    EXPECT_TRUE(name != "SCTP timer" && !name.ends_with(" rcv")) << name;
  a.association->close();
  b.association->close();
}

// A message sent into a path that then loses everything for seconds (a WLAN hiccup, a
// saturated uplink) reaches the other end soon after the path comes back. Judged by order
// against a timer armed when the path comes back.
TEST(SctpAssociation, AMessageLostInAnOutageArrivesSoonAfterThePathComesBack) {
  End a, b;
  ASSERT_TRUE(connect_pair(a, b));
  {
    std::lock_guard lock(a.mutex);
    a.holding = true;
  }
  const Bytes message{'p', 't', 't', ' ', '0'};
  ASSERT_EQ(a.association->send(0, 51, true, std::nullopt, std::nullopt, message), SctpAssociation::SendResult::sent);
  // 6.5 s of outage: with usrsctp's defaults five timeouts (0.2 … 3.2 s) put the path out of
  // use and the message waited for a heartbeat, about 6 s after the path came back.
  std::this_thread::sleep_for(6500ms);
  {
    std::lock_guard lock(a.mutex);
    a.held.clear();
    a.holding = false;
  }
  const auto back = std::chrono::steady_clock::now();
  std::optional<SctpAssociation::Event> arrived;
  const auto came = [&] {
    while (auto event = b.association->read())
      if (event->kind == SctpAssociation::Event::Kind::message) arrived = std::move(event);
    return arrived.has_value();
  };
  if (!eventually(came, 4s)) {
    eventually(came, 15s);
    ADD_FAILURE() << "not there 4 s after the path came back; it came after "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count() << " s";
  }
  if (arrived) {
    EXPECT_EQ(arrived->data, "ptt 0");
  }
  a.association->close();
  b.association->close();
}

}  // namespace
}  // namespace corvat::webrtc::sctp_association_test
