// TLS settings shared by REST calls and session connections, with the one
// certificate check that both apply, and the fingerprint text form.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace vellbrim::pbs {

using Fingerprint = std::array<uint8_t, 32>;

// 32 bytes as lower-case hex pairs joined by ":" (95 characters).
std::string formatFingerprint(const Fingerprint& fp);
// Accepts surrounding white space, any ":" and hex digits of either case.
Result<Fingerprint> parseFingerprint(std::string_view text);

struct TLSSettings {
  std::string server_name;         // host part of the address, without brackets
  std::optional<Fingerprint> pin;  // set: pinned mode, no chain or host check
  std::string server{};            // as configured, named in the pin's refusal
};

// Per-connection state of the certificate check: the settings it applies
// and the error it leaves when it refuses the server.
struct CertCheck {
  const TLSSettings* settings = nullptr;
  Error failure;
};

// The pinned-mode check of every handshake, on REST and session connections
// alike: the server's leaf certificate (null when it presented none) must
// have the pinned SHA-256. A refusal names both fingerprints and the command
// that shows the server's (for server).
Error checkPinnedLeaf(const Fingerprint& pin, X509* leaf, std::string_view server);

// Applies the settings to a client SSL_CTX of a session connection: TLS 1.2
// or later, and the certificate check of `check` in every handshake.
void ConfigureClientContext(SSL_CTX* ctx, CertCheck* check);

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A context for a session connection: ConfigureClientContext, ALPN
// "http/1.1", the system trust store, and the host name check when not
// pinned.
Result<SslCtxPtr> NewSessionContext(CertCheck* check);

// The certificate a server presented.
struct Certificate {
  std::string der;
  std::string pem;
  std::string subject;  // one line, RFC 2253
  std::string issuer;
  Clock::time_point not_after;
};

struct FetchedFingerprint {
  std::string fingerprint;  // text form
  Certificate certificate;
};

// Reads a server's leaf certificate without verifying it (10 s for connect
// and handshake together), for the user to pin.
Result<FetchedFingerprint> FetchFingerprint(const std::string& server);

}  // namespace vellbrim::pbs
