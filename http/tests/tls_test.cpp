// Which certificate pair the HTTPS server uses, and the pair it makes on first use.
#include <sys/stat.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/http/listener.hpp"
#include "corvat/http/tls.hpp"
#include "corvat/testing/temp_dir.hpp"

namespace corvat::http::tls::tls_test {
namespace {

namespace fs = std::filesystem;

Locations at(const fs::path& exe, std::optional<std::string> home) {
  return Locations{
      .executable = [exe]() -> std::expected<fs::path, std::string> { return exe; },
      .home = [home] { return home; },
  };
}

unsigned mode_of(const fs::path& path) {
  struct stat info{};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

struct Certificate {
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  explicit Certificate(const fs::path& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return;
    cert.reset(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
  }
  std::vector<std::string> sans() const {
    std::vector<std::string> out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type == GEN_DNS) {
        out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                           ASN1_STRING_length(name->d.dNSName)));
      } else if (name->type == GEN_IPADD) {
        const unsigned char* bytes = ASN1_STRING_get0_data(name->d.iPAddress);
        int length = ASN1_STRING_length(name->d.iPAddress);
        std::array<char, 64> text{};
        inet_ntop(length == 4 ? AF_INET : AF_INET6, bytes, text.data(), text.size());
        out.push_back(std::string("IP:") + text.data());
      }
    }
    GENERAL_NAMES_free(names);
    return out;
  }
  std::string subject() const {
    std::array<char, 256> text{};
    X509_NAME_oneline(X509_get_subject_name(cert.get()), text.data(), text.size());
    return text.data();
  }
};

TEST(TlsFiles, GeneratesAPairNextToTheExecutable) {
  testing::TempDir dir;
  base::log::Capture capture;
  std::time_t before = std::time(nullptr);
  auto pair = ensure_cert_pair(std::nullopt, std::nullopt, {"192.168.12.1", "shack.example.net", "fe80::1"},
                               at(dir.path() / "corvat-proxy", "/nonexistent-home"));
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->cert, dir.path() / "cert.pem");
  EXPECT_EQ(pair->key, dir.path() / "key.pem");
  EXPECT_TRUE(capture.contains(fmt::format("generating self-signed TLS cert: {} / {}", pair->cert.string(),
                                           pair->key.string())));
  EXPECT_FALSE(fs::exists(dir.path() / ".corvat-writable-probe"));
  EXPECT_EQ(mode_of(pair->key), 0600u);
  EXPECT_TRUE(testing::read_file(pair->key).starts_with("-----BEGIN PRIVATE KEY-----"));

  Certificate cert(pair->cert);
  ASSERT_TRUE(cert.cert);
  EXPECT_EQ(cert.subject(), "/CN=Corvat Proxy (self-signed)/O=Corvat");
  EXPECT_EQ(cert.sans(), (std::vector<std::string>{"DNS:localhost", "DNS:corvat.local", "IP:127.0.0.1", "IP:::1",
                                                   "IP:192.168.12.1", "DNS:shack.example.net", "IP:fe80::1"}));
  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert.cert.get())), 1);
  EXPECT_NEAR(days * 86400.0 + seconds, 3650 * 86400.0 - double(std::time(nullptr) - before), 5.0);
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.cert.get()), nullptr), 1);
  EXPECT_NEAR(days * 86400.0 + seconds, 86400.0, 5.0);
  auto* key = X509_get0_pubkey(cert.cert.get());
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 256);
  // The pair loads into the server.
  EXPECT_TRUE(http::make_tls_context(pair->cert, pair->key));

  // A second start reuses it as it is.
  std::string first = testing::read_file(pair->cert);
  capture.clear();
  auto again = ensure_cert_pair(std::nullopt, std::nullopt, {}, at(dir.path() / "corvat-proxy", std::nullopt));
  ASSERT_TRUE(again);
  EXPECT_TRUE(capture.contains(
      fmt::format("using existing TLS cert: {} / {}", again->cert.string(), again->key.string())));
  EXPECT_EQ(testing::read_file(again->cert), first);
}

TEST(TlsFiles, AnIncompletePairIsMadeAgain) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "key.pem", "stale");
  ::chmod((dir.path() / "key.pem").c_str(), 0644);
  auto pair = ensure_cert_pair(std::nullopt, std::nullopt, {}, at(dir.path() / "exe", std::nullopt));
  ASSERT_TRUE(pair);
  EXPECT_NE(testing::read_file(pair->key), "stale");
  EXPECT_EQ(mode_of(pair->key), 0600u);
  EXPECT_TRUE(http::make_tls_context(pair->cert, pair->key));
}

TEST(TlsFiles, FallsBackToHomeWhenTheExecutableDirectoryIsNotWritable) {
  testing::TempDir dir;
  fs::path exe_dir = dir.path() / "bin";
  // A directory where the probe file would go makes the probe fail, also for root.
  fs::create_directories(exe_dir / ".corvat-writable-probe");
  fs::path home = dir.path() / "home" / "op";

  auto pair = ensure_cert_pair(std::nullopt, std::nullopt, {}, at(exe_dir / "corvat-proxy", home.string()));
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->cert, home / ".corvat" / "cert.pem");
  EXPECT_TRUE(fs::exists(home / ".corvat" / "key.pem"));

  auto no_home = ensure_cert_pair(std::nullopt, std::nullopt, {}, at(exe_dir / "corvat-proxy", std::nullopt));
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), "HOME not set and exe dir not writable");

  // A home whose fallback directory cannot be made reports the system's error.
  testing::write_file(dir.path() / "plainfile", "x");
  auto blocked = ensure_cert_pair(std::nullopt, std::nullopt, {}, at(exe_dir / "corvat-proxy",
                                                                    (dir.path() / "plainfile").string()));
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("os error"), std::string::npos) << blocked.error();
}

TEST(TlsFiles, ConfiguredPairs) {
  testing::TempDir dir;
  auto exe = at(dir.path() / "exe", std::nullopt);
  for (auto [cert, key] : {std::pair<std::optional<fs::path>, std::optional<fs::path>>{dir.path() / "c.pem", std::nullopt},
                           {std::nullopt, dir.path() / "k.pem"}}) {
    auto result = ensure_cert_pair(cert, key, {}, exe);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "--tls-cert and --tls-key must be passed together, or neither");
  }
  // A configured pair that does not exist yet is generated where it was named.
  auto made = ensure_cert_pair(dir.path() / "c.pem", dir.path() / "k.pem", {}, exe);
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::exists(dir.path() / "c.pem"));
  EXPECT_EQ(mode_of(dir.path() / "k.pem"), 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "cert.pem"));
}

TEST(TlsFiles, NonAsciiNamesAreRefused) {
  testing::TempDir dir;
  auto result = ensure_cert_pair(std::nullopt, std::nullopt, {"sh\xc3\xa4" "ck.example"}, at(dir.path() / "exe", std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("SubjectAltName"), std::string::npos);
}

TEST(TlsFiles, DamagedOrMismatchedFilesFailToLoad) {
  testing::TempDir dir;
  CertPair one{dir.path() / "1.pem", dir.path() / "1.key"};
  CertPair two{dir.path() / "2.pem", dir.path() / "2.key"};
  ASSERT_TRUE(generate_self_signed(one, {}));
  ASSERT_TRUE(generate_self_signed(two, {}));
  EXPECT_FALSE(http::make_tls_context(one.cert, two.key));
  testing::write_file(dir.path() / "junk.pem", "not a certificate");
  EXPECT_FALSE(http::make_tls_context(dir.path() / "junk.pem", one.key));
  EXPECT_FALSE(http::make_tls_context(dir.path() / "missing.pem", one.key));
}

// A FIFO or a folder named as the certificate or the key is refused at once, by name, and
// the server never waits on it; a chain of two certificates loads like one.
TEST(TlsFiles, OnlyRegularFilesAreReadAsCertificateOrKey) {
  testing::TempDir dir;
  CertPair one{dir.path() / "1.pem", dir.path() / "1.key"};
  ASSERT_TRUE(generate_self_signed(one, {}));
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");
  const struct {
    fs::path cert;
    fs::path key;
    std::string error;
  } cases[] = {
      {dir.path() / "fifo", one.key, "certificate " + (dir.path() / "fifo").string() + ": not a regular file"},
      {one.cert, dir.path() / "fifo", "private key " + (dir.path() / "fifo").string() + ": not a regular file"},
      {dir.path() / "folder", one.key, "certificate " + (dir.path() / "folder").string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto context = http::make_tls_context(c.cert, c.key);
    ASSERT_FALSE(context) << c.error;
    EXPECT_TRUE(context.error().starts_with(c.error)) << context.error();
  }
  testing::write_file(dir.path() / "chain.pem", testing::read_file(one.cert) + testing::read_file(one.cert));
  EXPECT_TRUE(http::make_tls_context(dir.path() / "chain.pem", one.key));
}

}  // namespace
}  // namespace corvat::http::tls::tls_test
