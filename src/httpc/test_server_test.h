// An HTTPS server on 127.0.0.1 with a fresh self-signed certificate, for the
// client's tests.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vellbrim::httpc::testing {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A P-256 key and a certificate for 127.0.0.1, valid for a day.
inline std::pair<std::unique_ptr<X509, X509Free>, std::unique_ptr<EVP_PKEY, KeyFree>>
SelfSigned() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (X509_EXTENSION* ext =
          X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return {std::move(cert), std::move(key)};
}

class TestServer {
 public:
  TestServer() {
    auto [cert, key] = SelfSigned();
    unsigned int len = 0;
    X509_digest(cert.get(), EVP_sha256(), leaf_sha256_.data(), &len);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    pem_.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
    server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  }
  ~TestServer() { Stop(); }

  httplib::Server& http() { return *server_; }
  // Binds to a free port on 127.0.0.1 and serves until Stop.
  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  void Stop() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::array<unsigned char, 32>& leaf_sha256() const { return leaf_sha256_; }
  const std::string& pem() const { return pem_; }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::array<unsigned char, 32> leaf_sha256_{};
  std::string pem_;
};

}  // namespace vellbrim::httpc::testing
