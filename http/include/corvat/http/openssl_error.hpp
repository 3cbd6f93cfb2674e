// The text of the TLS library's pending errors, for every user of OpenSSL (the HTTPS
// server now, DTLS later), so a failure reads alike wherever it happens.
#pragma once

#include <string>

namespace corvat::http {

// Takes every error queued on this thread: "error:0A000086:SSL routines::certificate
// verify failed; …", or "unknown TLS library error" when none is queued. Taking them also
// clears them, so a later failure does not report this one's causes.
std::string openssl_error_text();

}  // namespace corvat::http
