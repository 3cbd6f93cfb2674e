// The listening socket: accepts connections and serves each in its own task, plain
// (HTTP/1.1, or HTTP/2 with prior knowledge) or TLS (ALPN "h2" / "http/1.1").
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvat/http/http.hpp"

namespace boost::asio::ssl {
class context;
}

namespace corvat::base {
class Clock;
}

namespace corvat::http {

struct ListenerOptions {
  // The clock of every time limit of the listener and its connections; null: the real clock.
  base::Clock* clock = nullptr;
  // A TLS connection whose handshake has not completed this long after the accept is dropped.
  std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(10);
  // A connection that has sent no complete request header this long after the accept (or
  // after the TLS handshake) is closed: a silent connection only holds a descriptor.
  std::chrono::steady_clock::duration first_request_limit = std::chrono::seconds(10);
  // Bytes of request bodies that all connections together may hold, counted as they arrive
  // (not as declared) until the body's handler has answered (an HTTP/2 connection's bodies
  // still coming in at most one body's worth); a request past it is answered 503 at once.
  // Besides it, bodies of up to 64 KiB (offers, settings writes) have a reserve of an eighth
  // of it that larger ones never take, one address a sixteenth of that: large uploads that
  // fill the bound leave every other address its small POSTs.
  std::size_t max_held_body_bytes = 32 * 1024 * 1024;
  // What the connections of one client address may hold of that: a station's browser
  // sends one body at a time, a few kilobytes (an offer) up to a configuration document.
  // 0: a quarter of the whole (8 MiB by default, four bodies of the largest size).
  std::size_t max_held_body_bytes_per_address = 0;
  // Bytes of answers (those held whole in memory) that all connections together may hold
  // until their clients have read them, one client address a quarter of it: a client that
  // asks and never reads holds no more, and its answers past it are 503. The pieces of
  // files being sent count here too, each no larger than its client's window lets out: a
  // stream past the bound waits until some are read. Besides it, answers of up to 64 KiB
  // and file pieces have a reserve of an eighth of it, one address a sixteenth of that: a
  // few addresses that never read leave every other address its POSTs and its files.
  std::size_t max_held_answer_bytes = 32 * 1024 * 1024;
  // An HTTP/1.1 request body must have come whole this long after its header; an HTTP/2
  // request whose body makes no progress this long is answered 408 and its bytes let go
  // (PINGs and other streams do not keep it).
  std::chrono::steady_clock::duration body_limit = std::chrono::seconds(20);
  // Connections served at once. At the cap a new connection takes the place of one not at
  // work: first one that has sent nothing since it connected, then the one whose answers its
  // client has let nothing of out for longest (a zero window, a socket never read), then the
  // one idle longest (no request in progress, no answer going out; PINGs are no work), and
  // only for a newcomer that has sent something, one whose request waits on a result others
  // share (it is answered 503 and told when to ask again). A newcomer that has sent nothing
  // for longer than a client takes to is closed instead; one that has waits until one ends.
  // 0: derived from the process's descriptor limit (see Listener::bind).
  std::size_t max_connections = 0;
  // Connections one client address (an IPv6 address's /64, the network of one line) may
  // hold, as a share of the cap: at its share, the
  // address's new connection takes the place of its own connection idle longest, or is
  // closed when all of them are at work, so one address cannot take the whole cap.
  // 0: a quarter of the cap, at least 4 (and at most the cap).
  std::size_t max_connections_per_address = 0;
  // Requests one client address may start: a burst, refilled at a steady rate; past it a
  // request is answered 429 with Retry-After before its handler runs, so that cheap
  // requests from one address cannot take a core. 0: 200, and 50 a second.
  double request_burst = 0;
  double requests_per_second = 0;
  // Whether loopback clients are bounded too. They are the host's own programs, or a
  // reverse proxy that puts all of its clients behind one address, where one of them
  // reaching the bound would have every other one refused.
  bool bound_loopback = false;
};

class Listener {
 public:
  // Opens, binds and listens (an IPv6 address also takes mapped IPv4 where the system allows).
  // `tls` null: plain HTTP. Without a set connection cap, the cap is 512 or the descriptor
  // limit less 128 (kept for radios, sessions and files), whichever is lower.
  static std::expected<std::unique_ptr<Listener>, std::error_code> bind(
      const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint,
      std::shared_ptr<const Router> router, std::shared_ptr<boost::asio::ssl::context> tls,
      ListenerOptions options = {});

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts until the listener is closed (then no error) or accepting fails for good. The
  // connections are tasks of the listener: destroying it cancels them.
  boost::asio::awaitable<std::error_code> run();
  void close();

  // Connections being served right now.
  std::size_t connection_count() const;
  // Bytes of request bodies held right now: arriving, or with their handler.
  std::size_t held_body_bytes() const;
  // Bytes of answers held right now, until their clients have read them.
  std::size_t held_answer_bytes() const;

 private:
  struct State;
  explicit Listener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Makes the TLS library ready for the whole process (idempotent).
void init_tls_library();

// A server context over a PEM certificate chain and a PEM private key (PKCS#8, PKCS#1 RSA or
// SEC1 EC): TLS 1.2 and 1.3 with ECDHE AES-GCM and ChaCha20-Poly1305 suites only, groups
// X25519, P-256, P-384, ALPN "h2" before "http/1.1", no client certificates. The error
// names the file and the library's reason.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_context(
    const std::filesystem::path& cert, const std::filesystem::path& key);

// "192.168.1.20:8080", "[::1]:8080".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace corvat::http
