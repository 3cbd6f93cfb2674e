#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

extern char** environ;

namespace corvat::proxy::test {

namespace fs = std::filesystem;

LiveServer::LiveServer(http::Router router, std::shared_ptr<boost::asio::ssl::context> tls,
                       http::ListenerOptions options)
    : tls_(tls != nullptr) {
  auto listener = http::Listener::bind(context_.get_executor(),
                                       {boost::asio::ip::make_address_v4("127.0.0.1"), 0},
                                       std::make_shared<const http::Router>(std::move(router)), std::move(tls), options);
  if (!listener) throw std::runtime_error("bind failed: " + listener.error().message());
  listener_ = std::move(*listener);
  port_ = listener_->local_endpoint().port();
  boost::asio::co_spawn(
      context_, [this]() -> boost::asio::awaitable<void> { co_await listener_->run(); }, boost::asio::detached);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
}

LiveServer::~LiveServer() {
  context_.stop();
  threads_.clear();
}

std::string LiveServer::url(std::string_view path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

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

std::optional<RawResponse> raw_http(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string data;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) data.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);

  auto header_end = data.find("\r\n\r\n");
  if (header_end == std::string::npos) return std::nullopt;
  RawResponse response;
  std::istringstream head(data.substr(0, header_end));
  std::string line;
  std::getline(head, line);
  if (line.size() < 12) return std::nullopt;
  response.status = static_cast<unsigned>(std::stoi(line.substr(9, 3)));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers[name] = value;
  }
  response.body = data.substr(header_end + 4);
  return response;
}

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

fs::path proxy_executable() { return fs::read_symlink("/proc/self/exe").parent_path() / "corvat-proxy"; }

ProxyProcess::ProxyProcess(const fs::path& executable, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const fs::path& stderr_file)
    : stderr_file_(stderr_file) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    std::erase_if(environment, [&](const std::string& existing) { return existing.starts_with(name + "="); });
    if (eq != std::string::npos) environment.push_back(entry);
  }
  std::vector<std::string> argv_strings{executable.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());

  pid_ = ::fork();
  if (pid_ == 0) {
    FILE* err = std::freopen(stderr_file.c_str(), "w", stderr);
    (void)err;
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : environment) envp.push_back(s.data());
    envp.push_back(nullptr);
    ::execve(executable.c_str(), argv.data(), envp.data());
    std::_Exit(127);
  }
}

ProxyProcess::~ProxyProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

std::string ProxyProcess::log() const { return read_file(stderr_file_); }

bool ProxyProcess::wait_for_log(std::string_view text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    int status;
    if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return log().find(text) != std::string::npos;
    }
    if (status_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> ProxyProcess::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_ && std::chrono::steady_clock::now() < deadline) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

}  // namespace corvat::proxy::test
