#include "corvat/testing/silent_flood.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace corvat::testing {

SilentFlood::SilentFlood(int connections, std::function<int(int)> connect) {
  thread_ = std::thread([this, connections, connect = std::move(connect)] {
    std::vector<pollfd> fds(static_cast<std::size_t>(connections));
    for (int i = 0; i < connections; ++i) fds[i] = {connect(i), POLLIN, 0};
    while (!stop_.load()) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (int i = 0; i < connections && !stop_.load(); ++i) {
        char byte;
        if (fds[i].revents == 0 || ::recv(fds[i].fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
        ::close(fds[i].fd);  // closed by the server: open another at once
        fds[i] = {connect(i), POLLIN, 0};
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

}  // namespace corvat::testing
