/*
 * Builds in memory a certificate signed by its own key and a TLS server context that presents it.
 * MakeServerIdentity fills in the certificate, signs it, and only then takes the fingerprint and
 * PEM text, since both describe the signed bytes. SelectAlpn is installed on the context and runs
 * during handshakes, and SslError turns a failed OpenSSL step into the returned error.
 */
#include "testing/fakeserver/server_cert.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace vellbrim::fakeserver {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Reports the oldest queued OpenSSL error and clears the rest, so that a later failure on this
// thread does not show a stale reason.
Error SslError(std::string_view step) {
  char buf[256] = "unknown error";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof(buf));
  ERR_clear_error();
  return Errorf("fake server certificate: {}: {}", step, buf);
}

// Selects "http/1.1" when the client offers it; otherwise no protocol.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kHttp11[] = "http/1.1";
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    // The offer is a run of names, each behind a length byte. A length reaching past the end stops
    // the walk: with inlen 9, a first length of 8 just fits and 9 does not.
    if (i + 1 + n > inlen) break;
    if (n == 8 && std::memcmp(in + i + 1, kHttp11, 8) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

Result<ServerIdentity> MakeServerIdentity() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return Fail(SslError("generate key"));
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!cert) return Fail(SslError("new certificate"));
  // Versions count from zero, so 2 means X.509 v3, which the extension below requires.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof(serial)) != 1) return Fail(SslError("serial"));
  // With the top bit clear, the serial fits its 16 bytes in DER without a leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back tolerates a client whose clock runs somewhat behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  if (!san) return Fail(SslError("subject alt name"));
  X509_add_ext(cert.get(), san, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(san);
  X509_set_pubkey(cert.get(), key.get());
  // The signature covers the names, dates, extension and public key, so all of them must be set
  // before this.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Fail(SslError("sign"));

  ServerIdentity id;
  unsigned char md[32];
  unsigned int md_len = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md, &md_len) != 1 || md_len != 32) {
    return Fail(SslError("digest"));
  }
  static const char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < md_len; ++i) {
    if (i) id.fingerprint += ':';
    id.fingerprint += kHex[md[i] >> 4];
    id.fingerprint += kHex[md[i] & 15];
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return Fail(SslError("write PEM"));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the text is copied while bio is alive.
  id.pem.assign(data, static_cast<size_t>(len));

  id.ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!id.ctx) return Fail(SslError("new context"));
  SSL_CTX_set_min_proto_version(id.ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_mode(id.ctx.get(), SSL_MODE_AUTO_RETRY);
  // The context takes its own references, so cert and key may be released on return.
  if (SSL_CTX_use_certificate(id.ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(id.ctx.get(), key.get()) != 1) {
    return Fail(SslError("use certificate"));
  }
  SSL_CTX_set_alpn_select_cb(id.ctx.get(), SelectAlpn, nullptr);
  return id;
}

}  // namespace vellbrim::fakeserver
