#include "corvat/testing/silent_flood.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace corvat::testing {

SilentFlood::SilentFlood(int connections, std::function<int(int)> connect, std::string first_bytes) {
  thread_ = std::thread([this, connections, connect = std::move(connect), first_bytes = std::move(first_bytes)] {
    const auto open = [&](int i) {
      const int fd = connect(i);
      if (fd >= 0 && !first_bytes.empty()) ::send(fd, first_bytes.data(), first_bytes.size(), MSG_NOSIGNAL);
      return pollfd{fd, POLLIN, 0};
    };
    std::vector<pollfd> fds(static_cast<std::size_t>(connections));
    for (int i = 0; i < connections; ++i) fds[i] = open(i);
    std::array<char, 4096> dropped;
    while (!stop_.load()) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (int i = 0; i < connections && !stop_.load(); ++i) {
        if (fds[i].revents == 0 || ::recv(fds[i].fd, dropped.data(), dropped.size(), MSG_DONTWAIT) > 0) continue;
        ::close(fds[i].fd);  // closed by the server: open another at once
        fds[i] = open(i);
        ++reopened_;
      }
    }
    for (const auto& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
  });
}

SilentFlood::~SilentFlood() {
  stop_ = true;
  thread_.join();
}

int connect_loopback6_from(std::uint16_t port, int receive_timeout_seconds, const char* source) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
  timeval timeout{receive_timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  sockaddr_in6 server{};
  server.sin6_family = AF_INET6;
  server.sin6_port = htons(port);
  server.sin6_addr = in6addr_loopback;
  if (::inet_pton(AF_INET6, source, &local.sin6_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string tls_client_hello() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!context) return {};
  std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), &SSL_free);
  if (!tls) return {};
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(tls.get(), in, out);  // the connection owns both now
  static constexpr unsigned char protocols[] = "\x02h2\x08http/1.1";
  SSL_set_alpn_protos(tls.get(), protocols, sizeof protocols - 1);
  SSL_set_tlsext_host_name(tls.get(), "localhost");
  SSL_set_connect_state(tls.get());
  SSL_do_handshake(tls.get());  // writes the hello, then wants the server's answer
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace corvat::testing
