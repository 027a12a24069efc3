#include "mqtt/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mqtt {

namespace {

// What the last failed check of a broker's certificate in this thread found ("IP address
// mismatch"); the check runs inside the library's calls of the thread.
thread_local std::string lastCertificateFailure;

int verifyBroker(int ok, X509_STORE_CTX* store) {
  if (ok == 0 && lastCertificateFailure.empty())
    lastCertificateFailure = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  return ok;
}

std::string openSslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

}  // namespace

std::string& certificateFailure() { return lastCertificateFailure; }

SSL_CTX* makeTlsContext(const std::string& cafile, const std::string& host, std::string& error) {
  if (FILE* f = std::fopen(cafile.c_str(), "r")) {
    std::fclose(f);
  } else {
    error = "cannot read " + cafile + ": " + std::strerror(errno);
    return nullptr;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    error = "cannot set up TLS: " + openSslError();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(ctx, cafile.c_str(), nullptr) != 1) {
    error = cafile + " holds no PEM certificate (" + openSslError() + ")";
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyBroker);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  unsigned char address[16];
  const bool literal = inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
  if (!host.empty()) {
    if (literal) X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  return ctx;
}

}  // namespace mqtt
