#include "corvat/testing/tls_client.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace corvat::testing {
namespace {

SSL* new_client() {
  // One context for every client: what it holds (settings, no certificates) never changes.
  static SSL_CTX* const context = [] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    static constexpr unsigned char protocols[] = "\x08http/1.1";
    if (made != nullptr) SSL_CTX_set_alpn_protos(made, protocols, sizeof protocols - 1);
    return made;
  }();
  return context != nullptr ? SSL_new(context) : nullptr;
}

// OpenSSL reads and writes a socket with read() and write(), and a write to a connection the
// server has closed raises SIGPIPE: blocked while this lives, and taken if raised, it ends no test.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~SigpipeHeld() {
    const timespec now{};
    ::sigtimedwait(&pipe_, nullptr, &now);
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t before_;
};

}  // namespace

TlsClient::TlsClient(int fd) : fd_(fd), tls_(new_client(), &SSL_free) {
  if (fd_ < 0 || !tls_) return;
  SSL_set_tlsext_host_name(tls_.get(), "localhost");
  SigpipeHeld held;
  connected_ = SSL_set_fd(tls_.get(), fd_) == 1 && SSL_connect(tls_.get()) == 1;
}

TlsClient::~TlsClient() {
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
}

bool TlsClient::send_all(std::string_view bytes) {
  if (!connected_) return false;
  SigpipeHeld held;
  return SSL_write(tls_.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

std::string TlsClient::read_until_closed() {
  std::string data;
  if (!connected_) return data;
  SigpipeHeld held;
  char buffer[4096];
  int n;
  while ((n = SSL_read(tls_.get(), buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<std::size_t>(n));
  return data;
}

}  // namespace corvat::testing
