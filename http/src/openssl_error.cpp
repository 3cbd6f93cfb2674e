/*
 * Drains the calling thread's OpenSSL error queue, oldest first, into one line joined by "; ", so
 * a later report starts from an empty queue.
 */
#include "corvat/http/openssl_error.hpp"

#include <openssl/err.h>

#include <array>

namespace corvat::http {

std::string openssl_error_text() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    if (!text.empty()) text += "; ";
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text += buffer.data();
  }
  return text.empty() ? "unknown TLS library error" : text;
}

}  // namespace corvat::http
