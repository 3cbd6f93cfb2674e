#include "dtls_transport.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "corvat/base/log.hpp"
#include "glib_loop.hpp"

namespace corvat::webrtc {
namespace {

constexpr std::string_view dtls_log_target = "corvat_webrtc::dtls";
// Records fit a 1200-byte path: the usual floor that survives tunnels and TURN.
constexpr long dtls_mtu = 1200;
// WebRTC's data-channel suites: ECDHE with AES-GCM or ChaCha20 (ECDSA or RSA peers).
constexpr const char* ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::string openssl_error() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    text += text.empty() ? "" : "; ";
    text += buffer;
  }
  return text.empty() ? std::string("no detail") : text;
}

// SSL_get_error reads this thread's error queue, which must hold nothing older than the call
// it explains. The queue is emptied after every failure, so on the per-record path it is
// already empty: a look is cheaper than clearing it each time.
void clear_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

[[noreturn]] void fatal(std::string_view what) {
  fmt::print(stderr, "webrtc: {}: {}\n", what, openssl_error());
  std::abort();
}

std::string digest_text(std::span<const std::uint8_t> digest) {
  std::string out;
  for (const auto b : digest) out += fmt::format("{}{:02X}", out.empty() ? "" : ":", b);
  return out;
}

struct Identity {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  std::string fingerprint;
  SSL_CTX* context = nullptr;
  BIO_METHOD* method = nullptr;
  int ex_index = -1;
};

const Identity& identity();

}  // namespace

struct DtlsTransport::Pending {
  bool report = false;
  State state = State::connecting;
  std::string why;
};

struct DtlsGlue {
  // A lost flight is sent again after 100 ms, then after twice as long each time up to a minute.
  // OpenSSL's own first wait is a whole second, which every connect pays when the peer drops
  // our first flight: a peer that starts listening for DTLS only once its own ICE check has
  // succeeded drops the ClientHello we send the moment ours has.
  static unsigned int retransmission_timeout(SSL*, unsigned int previous_us) {
    constexpr unsigned int first_us = 100'000;
    constexpr unsigned int longest_us = 60'000'000;
    return previous_us == 0 ? first_us : std::min(previous_us * 2, longest_us);
  }

  // The peer's certificate must hash to the announced fingerprint; the chain is not
  // examined (WebRTC certificates are self-signed).
  static int verify(int, X509_STORE_CTX* store) {
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, identity().ex_index));
    X509* peer = X509_STORE_CTX_get_current_cert(store);
    std::string name = self->expected_.algorithm;
    std::erase(name, '-');
    const EVP_MD* md = EVP_get_digestbyname(name.c_str());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (md == nullptr || peer == nullptr || X509_digest(peer, md, digest, &length) != 1) {
      self->failure_ = "cannot hash the peer certificate";
      return 0;
    }
    if (!std::ranges::equal(std::span(digest, length), self->expected_.digest)) {
      self->failure_ = fmt::format("peer certificate fingerprint {} does not match the announced {}",
                                   digest_text({digest, length}), digest_text(self->expected_.digest));
      return 0;
    }
    return 1;
  }

  // OpenSSL reads the datagram being received in one piece, straight from the caller's buffer.
  static int read(BIO* bio, char* data, int length) {
    auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (self->incoming_.empty()) {
      BIO_set_retry_read(bio);
      return -1;
    }
    // A datagram longer than the read is cut, as a UDP socket would cut it.
    const int n = static_cast<int>(std::min(self->incoming_.size(), static_cast<std::size_t>(length)));
    std::memcpy(data, self->incoming_.data(), static_cast<std::size_t>(n));
    self->incoming_ = {};
    return n;
  }

  // Every record flight OpenSSL writes is one datagram on the wire.
  static int write(BIO* bio, const char* data, int length) {
    auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
    if (self->callbacks_.send)
      self->callbacks_.send({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)});
    return length;
  }

  static long control(BIO* bio, int command, long, void*) {
    switch (command) {
      case BIO_CTRL_FLUSH: return 1;
      case BIO_CTRL_DGRAM_QUERY_MTU: return dtls_mtu;
      case BIO_CTRL_PENDING:
        return static_cast<long>(static_cast<DtlsTransport*>(BIO_get_data(bio))->incoming_.size());
      case BIO_CTRL_WPENDING: return 0;
      default: return 0;
    }
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }
};

namespace {

Identity make_identity() {
  Identity id;
  id.key = EVP_EC_gen("P-256");
  if (!id.key) fatal("cannot make an ECDSA P-256 key");
  X509* x = X509_new();
  X509_set_version(x, 2);
  std::uint8_t serial_bytes[8];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  serial_bytes[0] &= 0x7f;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x));
  BN_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("corvat-proxy"), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, id.key);
  if (X509_sign(x, id.key, EVP_sha256()) == 0) fatal("cannot sign the DTLS certificate");
  id.certificate = x;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(x, EVP_sha256(), md, &length);
  id.fingerprint = "sha-256 " + digest_text({md, length});

  id.context = SSL_CTX_new(DTLS_method());
  if (!id.context) fatal("cannot make a DTLS context");
  // Registered after OpenSSL's own exit handler, so it runs first: the GLib thread decrypts
  // records and must end while OpenSSL can still free what it keeps for that thread.
  std::atexit(&stop_glib_thread);
  SSL_CTX_set_min_proto_version(id.context, DTLS1_2_VERSION);
  SSL_CTX_set_cipher_list(id.context, ciphers);
  SSL_CTX_set1_groups_list(id.context, "X25519:P-256:P-384");
  SSL_CTX_use_certificate(id.context, id.certificate);
  SSL_CTX_use_PrivateKey(id.context, id.key);
  SSL_CTX_set_verify(id.context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &DtlsGlue::verify);
  SSL_CTX_set_options(id.context, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  // No media flows here, but browsers always negotiate SRTP keys and some stacks fail a
  // handshake that offers none; the keys are simply never used.
  if (SSL_CTX_set_tlsext_use_srtp(id.context, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0)
    fatal("cannot offer SRTP profiles");
  SSL_CTX_set_read_ahead(id.context, 1);
  id.ex_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);

  id.method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvat-dtls");
  BIO_meth_set_read(id.method, &DtlsGlue::read);
  BIO_meth_set_write(id.method, &DtlsGlue::write);
  BIO_meth_set_ctrl(id.method, &DtlsGlue::control);
  BIO_meth_set_create(id.method, &DtlsGlue::create);
  return id;
}

const Identity& identity() {
  static const Identity id = make_identity();
  return id;
}

}  // namespace

const std::string& local_fingerprint() { return identity().fingerprint; }

std::shared_ptr<DtlsTransport> DtlsTransport::create(std::shared_ptr<StrandGate> gate, Role role,
                                                     sdp::Fingerprint expected, Callbacks callbacks) {
  return std::shared_ptr<DtlsTransport>(
      new DtlsTransport(std::move(gate), role, std::move(expected), std::move(callbacks)));
}

DtlsTransport::DtlsTransport(std::shared_ptr<StrandGate> gate, Role role, sdp::Fingerprint expected,
                             Callbacks callbacks)
    : role_(role),
      expected_(std::move(expected)),
      callbacks_(std::move(callbacks)),
      gate_(std::move(gate)),
      timer_(std::make_unique<boost::asio::steady_timer>(gate_->strand())) {
  const auto& id = identity();
  ssl_ = SSL_new(id.context);
  if (!ssl_) fatal("cannot make a DTLS session");
  SSL_set_ex_data(ssl_, id.ex_index, this);
  // One BIO both ways: records in from the datagram being received, out through callbacks_.send.
  BIO* bio = BIO_new(id.method);
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_mtu(ssl_, dtls_mtu);
  DTLS_set_link_mtu(ssl_, dtls_mtu);
  DTLS_set_timer_cb(ssl_, &DtlsGlue::retransmission_timeout);
  if (role == Role::client)
    SSL_set_connect_state(ssl_);
  else
    SSL_set_accept_state(ssl_);
}

DtlsTransport::~DtlsTransport() {
  SSL_free(ssl_);
  gate_->let_go(std::move(timer_));
}

DtlsTransport::State DtlsTransport::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void DtlsTransport::start() {
  Pending out;
  {
    std::lock_guard lock(mutex_);
    handshake_locked(out);
  }
  finish(out);
  arm_timer();
}

void DtlsTransport::receive(std::span<const std::uint8_t> datagram) {
  if (!is_dtls(datagram)) return;
  // Each record's plaintext goes up from a buffer of this thread, with the lock released (the
  // association answers through send() at once): no copy on the heap per record.
  thread_local std::vector<std::uint8_t> plain(std::size_t{1} << 16);
  Pending out;
  bool handshaking = false;
  std::optional<std::size_t> repeated;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::failed || state_ == State::closed) return;
    handshaking = state_ == State::connecting;
    if (handshaking) {
      repeated_.note_handshake(datagram);
      incoming_ = datagram;
      handshake_locked(out);
      if (state_ == State::connected) repeated_.arm(ssl_, role_ == Role::client);
    } else if (!(repeated = repeated_.open(datagram, plain))) {
      incoming_ = datagram;
    }
  }
  if (repeated) {
    opened_.fetch_add(1, std::memory_order_relaxed);
    CORVAT_DEBUG(dtls_log_target, "a record under the number of the peer's Finished opened ({} bytes)", *repeated);
    if (callbacks_.on_data) callbacks_.on_data(std::span(plain.data(), *repeated));
    return;
  }
  // Connected is reported before the data that came with the final flight.
  if (out.report && out.state == State::connected) {
    out.report = false;
    if (callbacks_.on_state) callbacks_.on_state(State::connected, {});
  }
  for (bool more = true; more;) {
    int n = 0;
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::connected) break;
      n = read_locked(plain, out);
      // Another record only when the datagram is not used up: most carry one, and asking
      // OpenSSL again costs nearly as much as the record itself.
      more = n > 0 && (!incoming_.empty() || SSL_has_pending(ssl_) == 1 || SSL_pending(ssl_) > 0);
    }
    if (n <= 0) break;
    opened_.fetch_add(1, std::memory_order_relaxed);
    if (callbacks_.on_data) callbacks_.on_data(std::span(plain.data(), static_cast<std::size_t>(n)));
  }
  {
    // Whatever a stray datagram left unread must not join the next one.
    std::lock_guard lock(mutex_);
    incoming_ = {};
  }
  finish(out);
  if (handshaking) arm_timer();
}

void DtlsTransport::handshake_locked(Pending& out) {
  if (state_ != State::connecting) return;
  clear_errors();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    state_ = State::connected;
    out.report = true;
    out.state = State::connected;
    CORVAT_DEBUG(dtls_log_target, "handshake done ({})", SSL_get_cipher_name(ssl_));
    return;
  }
  const int error = SSL_get_error(ssl_, r);
  if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
    state_ = State::failed;
    out.report = true;
    out.state = State::failed;
    out.why = failure_.empty() ? "DTLS handshake failed: " + openssl_error() : failure_;
  }
  clear_errors();
}

int DtlsTransport::read_locked(std::span<std::uint8_t> into, Pending& out) {
  clear_errors();
  const int n = SSL_read(ssl_, into.data(), static_cast<int>(into.size()));
  if (n > 0) return n;
  const int error = SSL_get_error(ssl_, n);
  if (error == SSL_ERROR_ZERO_RETURN) {
    state_ = State::closed;
    out.report = true;
    out.state = State::closed;
    out.why = "peer sent close_notify";
  } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
    state_ = State::failed;
    out.report = true;
    out.state = State::failed;
    out.why = "DTLS error: " + openssl_error();
  }
  clear_errors();
  return 0;
}

void DtlsTransport::finish(Pending& out) {
  if (!out.report) return;
  if (out.state == State::connected) {
    if (callbacks_.on_state) callbacks_.on_state(out.state, {});
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (reported_) return;
    reported_ = true;
  }
  if (out.state == State::failed) CORVAT_WARN(dtls_log_target, "{}", out.why);
  if (callbacks_.on_state) callbacks_.on_state(out.state, out.why);
}

bool DtlsTransport::send(std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (state_ != State::connected) return false;
  if (SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size())) return true;
  clear_errors();
  return false;
}

void DtlsTransport::close() {
  Pending out;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::connected) SSL_shutdown(ssl_);
    if (state_ == State::connected || state_ == State::connecting) {
      state_ = State::closed;
      out.report = true;
      out.state = State::closed;
      out.why = "closed";
    }
  }
  finish(out);
  gate_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->timer_->cancel();
  });
}

void DtlsTransport::arm_timer() {
  gate_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    timeval tv{};
    {
      std::lock_guard lock(self->mutex_);
      if (self->state_ != State::connecting || DTLSv1_get_timeout(self->ssl_, &tv) != 1) return;
    }
    self->timer_->expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    self->timer_->async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto me = weak.lock()) me->on_timer();
    });
  });
}

void DtlsTransport::on_timer() {
  Pending out;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::connecting) return;
    clear_errors();
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      state_ = State::failed;
      out.report = true;
      out.state = State::failed;
      out.why = "DTLS handshake timed out";
    }
  }
  finish(out);
  arm_timer();
}

}  // namespace corvat::webrtc
