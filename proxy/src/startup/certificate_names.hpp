// The names a TLS certificate answers to (its subject alternative names), so that start-up
// can say which addresses a browser may use without meeting a name mismatch.
//
//   certificate_names("cert.pem") == {"localhost", "corvat.local", "127.0.0.1", "::1"}
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace corvat::proxy {

// DNS names as written, IP addresses in their usual text form, in certificate order.
std::expected<std::vector<std::string>, std::string> certificate_names(const std::filesystem::path& pem);

}  // namespace corvat::proxy
