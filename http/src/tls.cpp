/*
 * Provides the certificate and key files the proxy serves TLS with, and reads back the names a
 * certificate is for. `ensure_cert_pair` settles on the two paths, returns them if both files are
 * there, and otherwise has `generate_self_signed` write a new pair. That one collects the
 * alternative names, builds and signs the certificate in memory, and turns both parts into PEM
 * before it touches the disk. Failures come back as text, which for OpenSSL calls is taken from
 * the thread's error queue.
 */
#include "corvat/http/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "corvat/http/address.hpp"
#include "corvat/http/openssl_error.hpp"
#include "corvat/base/files.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"

namespace corvat::http::tls {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view tls_log_target = "corvat_proxy::tls";

// Takes the free function as a template argument, so the deleter has no state and the pointers
// below need nothing but the object they own.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

std::string os_error(const std::error_code& ec) { return base::os_error_text(ec.value()); }

// Reading the queue empties it, so call this once per failure, straight after the call that
// failed.
std::string openssl_error(std::string_view what) { return std::string(what) + ": " + openssl_error_text(); }

// Creates a real file instead of looking at permission bits, which would not show a read-only
// mount. A file already there under the probe's name is truncated and removed.
bool probe_writable(const fs::path& dir) {
  fs::path probe = dir / ".corvat-writable-probe";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::unlink(probe.c_str());
  ::close(fd);
  return true;
}

// Prefers the directory of the executable and falls back to ".corvat" under the home directory,
// created if need be. An executable path that cannot be found is an error at once, without trying
// the home directory.
std::expected<fs::path, std::string> default_directory(const Locations& locations) {
  auto exe = locations.executable();
  if (!exe) return std::unexpected(exe.error());
  if (exe->has_parent_path() && probe_writable(exe->parent_path())) return exe->parent_path();
  auto home = locations.home();
  if (!home) return std::unexpected("HOME not set and exe dir not writable");
  fs::path dir = fs::path(*home) / ".corvat";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error(ec));
  return dir;
}

// Neither a crash nor a reader ever sees a half-written file, and the key is created
// private rather than made private afterwards.
std::expected<void, std::string> write_file(const fs::path& target, std::string_view bytes, mode_t mode) {
  if (auto written = base::write_file_atomically(target, bytes, mode); !written) {
    return std::unexpected(os_error(written.error()));
  }
  return {};
}

// Appends one DNS name to the list. Until `GENERAL_NAME_set0_value` the two objects are separate,
// so the failure path frees both, and the free functions accept null. After that call `name` owns
// `text`, and freeing `text` as well would free it twice.
bool add_dns(GENERAL_NAMES* names, std::string_view dns) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (name == nullptr || text == nullptr ||
      ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
    GENERAL_NAME_free(name);
    ASN1_IA5STRING_free(text);
    return false;
  }
  GENERAL_NAME_set0_value(name, GEN_DNS, text);
  return sk_GENERAL_NAME_push(names, name) > 0;
}

// `bytes` is the raw address in network order, 4 bytes for IPv4 or 16 for IPv6, not its text form.
// Ownership passes as in `add_dns`.
bool add_ip(GENERAL_NAMES* names, std::span<const unsigned char> bytes) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  if (name == nullptr || octets == nullptr ||
      ASN1_OCTET_STRING_set(octets, bytes.data(), static_cast<int>(bytes.size())) != 1) {
    GENERAL_NAME_free(name);
    ASN1_OCTET_STRING_free(octets);
    return false;
  }
  GENERAL_NAME_set0_value(name, GEN_IPADD, octets);
  return sk_GENERAL_NAME_push(names, name) > 0;
}

std::expected<void, std::string> add_san(GENERAL_NAMES* names, const std::string& entry) {
  bool ok;
  if (auto v4 = parse_ipv4(entry)) {
    auto bytes = v4->to_bytes();
    ok = add_ip(names, bytes);
  } else if (auto v6 = parse_ipv6(entry)) {
    auto bytes = v6->to_bytes();
    ok = add_ip(names, bytes);
  } else {
    // The bytes are taken as unsigned: where char is signed, 0xC3 would be -61 and slip past the
    // test. An IA5String holds ASCII, so an internationalised name has to be given in its "xn--"
    // form.
    for (unsigned char c : entry) {
      if (c >= 0x80) return std::unexpected(fmt::format("SubjectAltName {:?} is neither an IP address nor ASCII", entry));
    }
    ok = add_dns(names, entry);
  }
  if (!ok) return std::unexpected(openssl_error("SubjectAltName"));
  return {};
}

// `write` prints to a memory BIO and must return 1 on success. The BIO owns the bytes `data`
// points at, so they are copied into a string before it is freed.
std::expected<std::string, std::string> pem_of(auto write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return std::unexpected(openssl_error("PEM encoding"));
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

// Both lookups run when called, not when this object is made. The home directory is copied out,
// since a later change to the environment may invalidate what getenv returned.
Locations Locations::system() {
  return Locations{
      .executable = []() -> std::expected<fs::path, std::string> {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected(os_error(ec));
        return exe;
      },
      .home = []() -> std::optional<std::string> {
        const char* home = std::getenv("HOME");
        if (home == nullptr) return std::nullopt;
        return std::string(home);
      },
  };
}

std::expected<void, std::string> generate_self_signed(const CertPair& pair, const std::vector<std::string>& extra_sans) {
  // Errors left by earlier OpenSSL calls on this thread would otherwise show up in the messages
  // below.
  ERR_clear_error();
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return std::unexpected(openssl_error("SubjectAltName"));
  // These four names are in each generated certificate, so local clients can connect by name or by
  // loopback address without any extra entries.
  if (!add_dns(names.get(), "localhost") || !add_dns(names.get(), mdns_host_name) ||
      !add_ip(names.get(), boost::asio::ip::address_v4::loopback().to_bytes()) ||
      !add_ip(names.get(), boost::asio::ip::address_v6::loopback().to_bytes())) {
    return std::unexpected(openssl_error("SubjectAltName"));
  }
  for (const auto& entry : extra_sans) {
    if (auto added = add_san(names.get(), entry); !added) return added;
  }

  std::time_t now = std::time(nullptr);
  PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) return std::unexpected(openssl_error("key generation"));

  std::array<unsigned char, 16> serial{};
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) {
    return std::unexpected(openssl_error("serial number"));
  }
  // DER integers are signed and drop leading zero bytes. A first byte of 0x80 becomes 0x00 here
  // and 0x01 on the next line, so the serial takes exactly 16 bytes whatever was drawn.
  serial[0] &= 0x7f;  // a positive serial
  serial[0] |= 0x01;  // of full length
  std::unique_ptr<BIGNUM, Deleter<BN_free>> serial_bn(
      BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  // Points into the certificate, which keeps ownership: it must not be freed. The same name is set
  // as issuer below, as a self-signed certificate needs.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The chain stops at the first failure, and signing stands last because the signature covers all
  // the fields set before it. Validity starts a day back, so a client whose clock is somewhat
  // behind still accepts the certificate, and ends 3650 days from now. `X509_sign` returns the
  // signature's size, hence the test for above 0 and not for 1.
  bool ok = serial_bn && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            X509_time_adj_ex(X509_getm_notBefore(cert.get()), -1, 0, &now) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(cert.get()), 3650, 0, &now) != nullptr &&
            X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("Corvat Proxy (self-signed)"), -1, -1,
                                       0) == 1 &&
            X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Corvat"),
                                       -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), subject) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
            X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1 &&
            X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return std::unexpected(openssl_error("certificate generation"));

  // Both parts are encoded before either is written, so an encoding failure leaves existing files
  // as they were.
  auto cert_pem = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  if (!cert_pem) return std::unexpected(cert_pem.error());
  // No cipher and no passphrase are given, so the key is stored unencrypted; what guards it is the
  // 0600 mode it is written with.
  auto key_pem = pem_of(
      [&](BIO* bio) { return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  if (!key_pem) return std::unexpected(key_pem.error());

  if (auto written = write_file(pair.cert, *cert_pem, 0666); !written) return written;
  return write_file(pair.key, *key_pem, 0600);
}

// `extra_sans` count just when a pair is generated: an existing one is returned as it is, even if
// it lacks those names. To have new names take effect, the old files must go first.
std::expected<CertPair, std::string> ensure_cert_pair(const std::optional<fs::path>& cert,
                                                      const std::optional<fs::path>& key,
                                                      const std::vector<std::string>& extra_sans,
                                                      const Locations& locations) {
  CertPair pair;
  if (cert && key) {
    pair = {*cert, *key};
  } else if (cert || key) {
    return std::unexpected("--tls-cert and --tls-key must be passed together, or neither");
  } else {
    auto dir = default_directory(locations);
    if (!dir) return std::unexpected(dir.error());
    pair = {*dir / "cert.pem", *dir / "key.pem"};
  }

  // A missing file sets the error code, as does one that cannot be looked at. The contents are not
  // read here. If either check fails, both files are written anew, because a certificate works
  // only with the key it was made for.
  std::error_code cert_ec;
  std::error_code key_ec;
  (void)fs::status(pair.cert, cert_ec);
  (void)fs::status(pair.key, key_ec);
  if (!cert_ec && !key_ec) {
    CORVAT_INFO(tls_log_target, "using existing TLS cert: {} / {}", pair.cert.string(), pair.key.string());
    return pair;
  }
  CORVAT_INFO(tls_log_target, "generating self-signed TLS cert: {} / {}", pair.cert.string(), pair.key.string());
  if (auto generated = generate_self_signed(pair, extra_sans); !generated) return std::unexpected(generated.error());
  return pair;
}

namespace {

// The length alone tells the family: 4 bytes are IPv4, 16 are IPv6, and any other length gives the
// placeholder text. The buffer is sized for the longest IPv6 form, so IPv4 fits too.
std::string address_text(const ASN1_OCTET_STRING* ip) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = ip->length == 4 ? AF_INET : ip->length == 16 ? AF_INET6 : 0;
  if (family == 0 || !::inet_ntop(family, ip->data, text, sizeof text)) return "(unreadable address)";
  return text;
}

}  // namespace

// Lists the DNS names and addresses of the first certificate in the file, in their order there;
// other kinds of name are skipped.
std::expected<std::vector<std::string>, std::string> certificate_names(const fs::path& pem) {
  // A certificate is a few kilobytes; the bound keeps a wrong path from being read whole.
  auto text = base::read_file(pem, 1024 * 1024);
  if (!text) return std::unexpected(text.error().message());
  // The BIO reads straight from `text` without copying it, so `text` has to outlive it.
  BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return std::unexpected(std::string("not a PEM certificate"));
  // Null when the certificate has no such extension; the loop then does not run and the result is
  // an empty list, not an error.
  NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  std::vector<std::string> out;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const auto* dns = name->d.dNSName;
      // The length is passed explicitly because the string's data need not end in a null byte and
      // may contain one.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                       static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (name->type == GEN_IPADD) {
      out.push_back(address_text(name->d.iPAddress));
    }
  }
  return out;
}

}  // namespace corvat::http::tls
