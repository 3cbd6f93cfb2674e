/*
 * Lists the DNS names and IP addresses in the subject alternative names of a PEM certificate. The
 * file is read into memory, parsed by OpenSSL, and its entries are turned into strings; entries of
 * other types are skipped. The small deleters let unique_ptr free the OpenSSL objects on each way
 * out.
 */
#include "certificate_names.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <memory>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "corvat/base/files.hpp"

namespace corvat::proxy {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// The byte count decides the family: 4 is IPv4, 16 is IPv6. Another length gives a placeholder, so
// one odd entry does not lose the rest.
std::string address_text(const ASN1_OCTET_STRING* ip) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = ip->length == 4 ? AF_INET : ip->length == 16 ? AF_INET6 : 0;
  if (family == 0 || !::inet_ntop(family, ip->data, text, sizeof text)) return "(unreadable address)";
  return text;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> certificate_names(const std::filesystem::path& pem) {
  // A certificate is a few kilobytes; the bound keeps a wrong path from being read whole.
  auto text = base::read_file(pem, 1024 * 1024);
  if (!text) return std::unexpected(text.error().message());
  // The BIO reads `text` in place without copying, so `text` must outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  std::unique_ptr<X509, X509Free> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return std::unexpected(std::string("not a PEM certificate"));
  // Null without such an extension; the result is then an empty list, not an error.
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  std::vector<std::string> out;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const auto* dns = name->d.dNSName;
      // The length is passed because ASN.1 strings need not end in a zero byte.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                       static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (name->type == GEN_IPADD) {
      out.push_back(address_text(name->d.iPAddress));
    }
  }
  return out;
}

}  // namespace corvat::proxy
