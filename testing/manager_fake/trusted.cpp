/*
 * Starts an HTTPS fake with the proxy and certificate directory variables cleared, and sets
 * SSL_CERT_FILE only after the start has succeeded.
 */
#include "testing/manager_fake/trusted.h"

namespace vellbrim::managerfake {

Result<std::unique_ptr<Fake>> StartTrusted(testsupport::EnvOverride& env,
                                           const std::string& pem_path, Options opts) {
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                        "no_proxy", "SSL_CERT_DIR"}) {
    env.Set(v, std::nullopt);
  }
  // These two settings replace whatever the caller put in opts.
  opts.http = false;
  opts.pem_path = pem_path;
  auto fake = Fake::Start(std::move(opts));
  if (!fake) return Fail(fake.error());
  env.Set("SSL_CERT_FILE", pem_path);
  return fake;
}

}  // namespace vellbrim::managerfake
