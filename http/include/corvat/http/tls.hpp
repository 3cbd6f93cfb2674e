// Which certificate and key the HTTPS server uses, and the self-signed pair made on first use.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvat::http::tls {

// The host board's usual mDNS name, put into every generated certificate.
inline constexpr std::string_view mdns_host_name = "corvat.local";

struct CertPair {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// Where the default pair lives: next to the executable when that directory is writable,
// else ".corvat" under HOME. Both are injectable for tests.
struct Locations {
  std::function<std::expected<std::filesystem::path, std::string>()> executable;
  std::function<std::optional<std::string>()> home;
  static Locations system();
};

// The configured pair, or cert.pem/key.pem in the default directory; generated (ECDSA P-256,
// ten years) when either file is missing. The error text is what "TLS setup failed" reports.
std::expected<CertPair, std::string> ensure_cert_pair(const std::optional<std::filesystem::path>& cert,
                                                      const std::optional<std::filesystem::path>& key,
                                                      const std::vector<std::string>& extra_sans,
                                                      const Locations& locations = Locations::system());

// Writes a new self-signed pair; the key file is never readable by others, not even briefly.
std::expected<void, std::string> generate_self_signed(const CertPair& pair, const std::vector<std::string>& extra_sans);

// The names a certificate answers to (its subject alternative names), so that start-up can say
// which addresses a browser may use without meeting a name mismatch: DNS names as written, IP
// addresses in their usual text form, in certificate order.
std::expected<std::vector<std::string>, std::string> certificate_names(const std::filesystem::path& pem);

}  // namespace corvat::http::tls
