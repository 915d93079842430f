// A fake manager over HTTPS for the report tests, trusted through
// SSL_CERT_FILE, with the proxy variables cleared.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/log.h"
#include "testing/manager_fake/trusted.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::report::testing {

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = managerfake::StartTrusted(env_, dir_ / "manager.pem");
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    fake_ = std::move(*f);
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
