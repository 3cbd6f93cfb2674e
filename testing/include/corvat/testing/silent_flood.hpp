// A flood of TCP connections that connect and never send a byte (or send their first bytes, a
// TLS hello, and then nothing), each opened again as soon as the server closes it, as a hostile
// host keeps them coming. What the server sends is read and dropped. Sources are the caller's:
// many loopback addresses, or addresses of an IPv6 /64 routed locally inside a test's namespace.
//
//   SilentFlood flood(1024, [&](int i) { return connect_loopback(port, 1, address_of(i).c_str()); });
//   SilentFlood stalled(1024, connect, tls_client_hello());  // handshakes left where they began
//   ...  // the server meets the flood; flood.reopened() counts the connections it closed
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace corvat::testing {

class SilentFlood {
 public:
  // `connect(i)` opens connection `i` (a descriptor, or -1, which is not tried again); each
  // connection, reopened ones too, sends `first_bytes` as soon as it is open.
  SilentFlood(int connections, std::function<int(int)> connect, std::string first_bytes = {});
  ~SilentFlood();
  SilentFlood(const SilentFlood&) = delete;
  SilentFlood& operator=(const SilentFlood&) = delete;

  // Connections the server has closed (each opened again).
  int reopened() const { return reopened_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

// A TCP connection to [::1]:`port` from `source`, an IPv6 address no link holds (one of a /64
// routed locally, `ip -6 route add local PREFIX/64 dev lo`, in a test's namespace): any address
// of it may be bound. Reads give up after the timeout; -1 when it cannot be made.
int connect_loopback6_from(std::uint16_t port, int receive_timeout_seconds, const char* source);

// A TLS client's first flight, made by OpenSSL's client as a browser's is (TLS 1.2 and 1.3, a
// key share, server name "localhost", ALPN h2 and http/1.1): a hello the server takes for a
// client's, after which the flood sends nothing more.
std::string tls_client_hello();

}  // namespace corvat::testing
