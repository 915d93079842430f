// A test server's TLS identity: a fresh self-signed EC certificate and the
// server-side SSL_CTX that presents it.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "core/error.h"

namespace vellbrim::fakeserver {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct ServerIdentity {
  SslCtxPtr ctx;
  std::string pem;          // the certificate
  std::string fingerprint;  // SHA-256 of its DER bytes, "aa:bb:..."
};

// Makes a P-256 key and a certificate for "localhost" and 127.0.0.1, valid
// from an hour ago for a year, and a TLS 1.2+ server context using them.
Result<ServerIdentity> MakeServerIdentity();

}  // namespace vellbrim::fakeserver
