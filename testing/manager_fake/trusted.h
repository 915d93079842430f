// A fake manager over HTTPS that this process trusts through SSL_CERT_FILE,
// with the proxy variables cleared, for the manager clients' tests.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "testing/manager_fake/fake.h"
#include "testing/support/env.h"

namespace vellbrim::managerfake {

// Writes the certificate to pem_path and points SSL_CERT_FILE at it through
// env, which restores every variable it changed when it goes away.
Result<std::unique_ptr<Fake>> StartTrusted(testsupport::EnvOverride& env,
                                           const std::string& pem_path, Options opts = {});

}  // namespace vellbrim::managerfake
