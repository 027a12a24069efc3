// The TLS set-up of the broker's clients (OpenSSL): the broker's certificate verified against
// a CA file and made out to the broker's host.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace mqtt {

// Every client's context: certificates verified against `cafile` and made out to `host` (a
// name or an address), TLS 1.2 at least. Null, with the reason, when the CA file cannot be
// used.
SSL_CTX* makeTlsContext(const std::string& cafile, const std::string& host, std::string& error);
// What the last failed check of a broker's certificate in the calling thread found ("IP
// address mismatch"); the check runs inside the library's calls of that thread.
std::string& certificateFailure();

}  // namespace mqtt
