/*
 * Runs a real HTTP server inside a test process and gives tests a plain socket client to probe it
 * with. LiveServer binds a port the system picks, then serves from its own threads until it is
 * destroyed. On the client side, connect_loopback(), send_all() and recv_some() are the blocking
 * steps from which raw_http() puts together one whole exchange. The descriptor that
 * connect_loopback() returns belongs to the caller, who has to close it.
 */
#include "corvat/testing/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "corvat/base/text.hpp"

namespace corvat::testing {

LiveServer::LiveServer(http::Router router, std::shared_ptr<boost::asio::ssl::context> tls,
                       http::ListenerOptions options, const char* bind_address)
    : tls_(tls != nullptr) {
  auto listener = http::Listener::bind(context_.get_executor(), {boost::asio::ip::make_address(bind_address), 0},
                                       std::make_shared<const http::Router>(std::move(router)), std::move(tls), options);
  if (!listener) throw std::runtime_error("bind failed: " + listener.error().message());
  listener_ = std::move(*listener);
  // Port 0 was asked for, so the real number is known only after the bind.
  port_ = listener_->local_endpoint().port();
  // Spawned before the threads start: run() returns at once on a context that has no work.
  boost::asio::co_spawn(
      context_, [this]() -> boost::asio::awaitable<void> { co_await listener_->run(); }, boost::asio::detached);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
}

LiveServer::~LiveServer() {
  // Stopping first makes both run() calls return, so that the threads can end while the listener
  // they use still exists.
  context_.stop();
  threads_.clear();
}

TlsFiles::TlsFiles() {
  if (auto made = http::tls::generate_self_signed(pair, {}); !made) throw std::runtime_error(made.error());
}

std::shared_ptr<boost::asio::ssl::context> TlsFiles::context() const {
  auto context = http::make_tls_context(pair.cert, pair.key);
  if (!context) throw std::runtime_error(context.error());
  return *context;
}

std::string LiveServer::url(std::string_view path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

// Collects standard output only. The status is the shell's exit code, for example 3 after "exit
// 3", and -1 if the shell was ended by a signal.
CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

namespace {

// connect(), carried on when a signal interrupts it: the connection then completes on its own,
// and the socket turns writable once it has (or has failed).
bool connected(int fd, const sockaddr_in& addr) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return true;
  if (errno != EINTR) return false;
  pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, -1);
  } while (ready < 0 && errno == EINTR);
  // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
  int error = 0;
  socklen_t length = sizeof(error);
  return ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

int connect_loopback(std::uint16_t port, int receive_timeout_seconds, const char* from) {
  // Not inherited by the commands a test runs meanwhile, so closing it here ends it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{receive_timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  const bool bound = from == nullptr || (::inet_pton(AF_INET, from, &local.sin_addr) == 1 &&
                                         ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0);
  if (!bound || !connected(fd, addr)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a peer that has closed would end the whole test process by SIGPIPE
    // instead of giving an error here. A send may also take only part of the bytes; the rest goes
    // round again.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns 0 once the peer has closed and -1 on an error, which includes the receive timeout.
long recv_some(int fd, char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

// A timeout or error ends the loop just as a close does, and what came until then is returned. On
// a connection the server keeps open, this takes the full receive timeout.
std::string read_until_closed(int fd) {
  std::string data;
  char buffer[4096];
  long n;
  while ((n = recv_some(fd, buffer, sizeof(buffer))) > 0) data.append(buffer, static_cast<std::size_t>(n));
  return data;
}

std::optional<RawResponse> raw_http(std::uint16_t port, const std::string& request, int receive_timeout_seconds) {
  int fd = connect_loopback(port, receive_timeout_seconds);
  if (fd < 0) return std::nullopt;
  send_all(fd, request);
  const std::string data = read_until_closed(fd);
  ::close(fd);

  auto header_end = data.find("\r\n\r\n");
  if (header_end == std::string::npos) return std::nullopt;
  RawResponse response;
  std::istringstream head(data.substr(0, header_end));
  std::string line;
  std::getline(head, line);
  if (line.size() < 12) return std::nullopt;
  // In "HTTP/1.1 200 OK" the code is the three characters from position 9, hence the minimum of 12
  // above.
  response.status = static_cast<unsigned>(std::stoi(line.substr(9, 3)));
  while (std::getline(head, line)) {
    // getline() splits at the line feed, so the carriage return is still there.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name = base::ascii_lower(name);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Names are stored in lower case, and a repeated header keeps only its last value.
    response.headers[name] = value;
  }
  // The body is kept as it came on the wire: a chunked one still has its chunk sizes.
  response.body = data.substr(header_end + 4);
  return response;
}

bool wait_until_listening(std::uint16_t port, int limit_ms) {
  // Only the sleeps count towards the limit: 100 gives three tries, at 0, 50 and 100, and 0 still
  // gives one.
  for (int waited = 0; waited <= limit_ms; waited += 50) {
    const int fd = connect_loopback(port, 1);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The kernel picks the port at the bind to port 0. It is released again before the return, so it
// is not reserved for the caller.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t length = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace corvat::testing
