/*
 * Decides whether a server's certificate is acceptable and converts SHA-256 fingerprints between
 * bytes and text. A session context carries a pointer to a CertCheck; during the handshake the
 * callback reads its settings, either compares the leaf with the pin or runs OpenSSL's ordinary
 * verification, and leaves a pin refusal in the same CertCheck for the dialling code to report.
 * Fetching a fingerprint takes a separate path with verification off, because its result is what
 * the user will pin.
 */
#include "pbs/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

#include "core/encoding.h"
#include "core/gotext.h"
#include "core/text.h"
#include "pbs/client.h"
#include "pbs/socket.h"

namespace vellbrim::pbs {
namespace {

// ALPN wire form: a length byte of 8, then the eight characters of the name. The literal also ends
// in a NUL that is not part of the list, hence the minus one where it is used.
const unsigned char kAlpnHttp11[] = "\x08http/1.1";

bool LeafFingerprint(X509* cert, Fingerprint* out) {
  unsigned int len = 0;
  return X509_digest(cert, EVP_sha256(), out->data(), &len) == 1 && len == out->size();
}

// The certificate check of every handshake. Pinned: the leaf's SHA-256 must
// equal the pin, and nothing else is checked. Otherwise: the ordinary chain
// and host name verification.
int CheckCertificate(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<CertCheck*>(arg);
  // Without a pin the result is OpenSSL's own, and failure stays empty; the reason is then in the
  // store's verify result.
  if (!check->settings->pin) return X509_verify_cert(store);
  if (Error err = checkPinnedLeaf(*check->settings->pin, X509_STORE_CTX_get0_cert(store),
                                  check->settings->server)) {
    check->failure = err;
    // Returning 0 ends the handshake; the code set here gives OpenSSL a verify result to go with
    // it, while the detailed text travels in failure.
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

std::string NameText(X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The memory belongs to the BIO, so it is copied before the BIO is freed.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

Certificate Describe(X509* cert) {
  Certificate c;
  // The first call, with a null output, just measures. The second writes and moves its pointer
  // past the end, which is why it gets the separate variable p.
  int len = i2d_X509(cert, nullptr);
  if (len > 0) {
    c.der.resize(static_cast<size_t>(len));
    auto* p = reinterpret_cast<unsigned char*>(c.der.data());
    i2d_X509(cert, &p);
  }
  if (BIO* bio = BIO_new(BIO_s_mem())) {
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    c.pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
  c.subject = NameText(X509_get_subject_name(cert));
  c.issuer = NameText(X509_get_issuer_name(cert));
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1) {
    // The broken-down time is in UTC, so timegm is needed; mktime would shift it by the local
    // zone.
    c.not_after = Clock::from_time_t(timegm(&tm));
  }
  return c;
}

}  // namespace

std::string formatFingerprint(const Fingerprint& fp) {
  const std::string hex = HexEncode(fp);
  std::string out;
  // 64 hex digits and 31 colons make 95 characters.
  out.reserve(95);
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out.append(hex, i, 2);
  }
  return out;
}

Result<Fingerprint> parseFingerprint(std::string_view text) {
  auto invalid = [&] { return Fail(Errorf("pbs: invalid fingerprint {}", Quote(text))); };
  std::string hex;
  for (char c : TrimSpace(text)) {
    if (c != ':') hex += c;
  }
  // 64 digits decode to exactly 32 bytes, which is what the memcpy below relies on.
  if (hex.size() != 64) return invalid();
  auto bytes = HexDecode(hex);
  if (!bytes) return invalid();
  Fingerprint fp{};
  std::memcpy(fp.data(), bytes->data(), fp.size());
  return fp;
}

Error checkPinnedLeaf(const Fingerprint& pin, X509* leaf, std::string_view server) {
  if (!leaf) return Error::New("pbs: server presented no certificate");
  Fingerprint got{};
  if (!LeafFingerprint(leaf, &got)) return Errorf("pbs: certificate digest: {}", SslErrorText());
  if (got != pin) {
    return Errorf(
        "pbs: certificate fingerprint mismatch (got {}, pinned {}); \"vellbrim fingerprint {}\" "
        "prints the server's",
        formatFingerprint(got), formatFingerprint(pin), server);
  }
  return {};
}

// The context stores check as a raw pointer, so check must stay at its address until the last
// handshake with this context is over.
void ConfigureClientContext(SSL_CTX* ctx, CertCheck* check) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, CheckCertificate, check);
}

Result<SslCtxPtr> NewSessionContext(CertCheck* check) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(Errorf("tls: new context: {}", SslErrorText()));
  ConfigureClientContext(ctx.get(), check);
  // A peer that closes TCP without a TLS close notice then reads as an ordinary end of stream
  // instead of an error.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpnHttp11, sizeof(kAlpnHttp11) - 1);
  if (!check->settings->pin) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return Fail(Errorf("tls: load the system trust store: {}", SslErrorText()));
    }
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
    const std::string& host = check->settings->server_name;
    // Succeeds just for an IP literal, which is then matched against the certificate's IP entries.
    // For a name it fails, and clearing the queue keeps that failure out of a later SslErrorText.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      ERR_clear_error();
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  }
  return ctx;
}

Result<FetchedFingerprint> FetchFingerprint(const std::string& server) {
  if (Error err = CheckServer(server)) return Fail(err.Wrap("server"));
  Address addr = normalizeAddress(server);
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(Errorf("tls: new context: {}", SslErrorText()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  DialOptions opts;
  opts.host = addr.host;
  opts.port = addr.port;
  opts.server_name = addr.host;
  opts.connect_timeout = std::chrono::seconds(10);
  opts.deadline = Clock::now() + std::chrono::seconds(10);
  auto conn = TlsConn::Dial(Context::Background(), opts, ctx.get(), nullptr);
  if (!conn) return Fail(conn.error());
  // Borrowed from the connection, so conn has to stay alive until the leaf has been digested and
  // described.
  X509* leaf = SSL_get0_peer_certificate((*conn)->ssl());
  if (!leaf) return Fail(Error::New("pbs: server presented no certificate"));
  FetchedFingerprint out;
  Fingerprint fp{};
  if (!LeafFingerprint(leaf, &fp)) return Fail(Errorf("tls: certificate digest: {}", SslErrorText()));
  out.fingerprint = formatFingerprint(fp);
  out.certificate = Describe(leaf);
  return out;
}

}  // namespace vellbrim::pbs
