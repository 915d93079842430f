// A fake manager over HTTPS for the report tests, trusted through
// SSL_CERT_FILE, with the proxy variables cleared.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/log.h"
#include "testing/manager_fake/fake.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::report::testing {

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                          "no_proxy", "SSL_CERT_DIR"}) {
      env_.Set(v, std::nullopt);
    }
    managerfake::Options o;
    o.pem_path = dir_ / "manager.pem";
    auto f = managerfake::Fake::Start(o);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    fake_ = std::move(*f);
    env_.Set("SSL_CERT_FILE", o.pem_path);
    log_handler_ = std::make_shared<CaptureHandler>(Level::kDebug);
    log_ = Logger(log_handler_);
  }

  testsupport::TempDir dir_;
  testsupport::EnvOverride env_;
  std::unique_ptr<managerfake::Fake> fake_;
  std::shared_ptr<CaptureHandler> log_handler_;
  Logger log_;
};

}  // namespace vellbrim::report::testing
