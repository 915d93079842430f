// A service-side test whose live reporter talks to a fake manager, so that
// a test can make the manager ask the running run to stop.
#pragma once

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "cmd/vellbrim/live_reporter.h"
#include "cmd/vellbrim/service_runctx.h"
#include "testing/manager_fake/fake.h"
#include "testing/manager_fake/trusted.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::cli {

class ManagerCancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    managerfake::Options opts;
    opts.agent_tokens = {"agent-token"};
    auto f = managerfake::StartTrusted(env_, tmp_.path() + "/manager.pem", opts);
    ASSERT_TRUE(f) << f.error().Message();
    manager_ = std::move(*f);
    reporter_ = live::New("service");
    reporter_->Configure(manager_->URL(), "agent-token", false);
    liveReporter.store(reporter_);
    saved_interval_ = cancelPollInterval;
    cancelPollInterval = std::chrono::milliseconds(10);
  }
  void TearDown() override {
    cancelPollInterval = saved_interval_;
    liveReporter.store(nullptr);
  }

  // The manager's cancel request, carried to the reporter by one live post.
  void RequestCancel() {
    manager_->QueueCancel();
    reporter_->Flush(Context::Background());
    ASSERT_TRUE(reporter_->Cancelled());
  }

  testsupport::TempDir tmp_;
  testsupport::EnvOverride env_;
  std::unique_ptr<managerfake::Fake> manager_;
  std::shared_ptr<live::Reporter> reporter_;
  Duration saved_interval_{};
};

}  // namespace vellbrim::cli
