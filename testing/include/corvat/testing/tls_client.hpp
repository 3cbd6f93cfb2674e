// A blocking TLS client over a connected socket, as a browser's HTTPS connection is (OpenSSL's
// client, ALPN http/1.1, no certificate check): for tests that write a request piece by piece
// and judge the bytes an HTTPS client reads back.
//
//   TlsClient client(connect_loopback(port, 10, "127.0.0.2"));
//   ASSERT_TRUE(client.connected());
//   client.send_all("GET / HTTP/1.1\r\nHost: t\r\n");
//   auto answer = client.read_until_closed();
#pragma once

#include <memory>
#include <string>
#include <string_view>

using SSL = struct ssl_st;

namespace corvat::testing {

class TlsClient {
 public:
  // Takes `fd` (closed with the client) and completes the handshake on it.
  explicit TlsClient(int fd);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Sends all of `bytes` (in records of their own); false once the connection takes no more.
  bool send_all(std::string_view bytes);
  // What the server sends until it closes (or an error, or the socket's receive timeout).
  std::string read_until_closed();

 private:
  int fd_;
  std::unique_ptr<SSL, void (*)(SSL*)> tls_;
  bool connected_ = false;
};

}  // namespace corvat::testing
