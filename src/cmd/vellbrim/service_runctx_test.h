// Service-side tests whose live reporter talks to a fake manager, so that a
// test can make the manager ask the running run to stop; the fake also
// takes the run summaries.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cmd/vellbrim/live_reporter.h"
#include "cmd/vellbrim/service_runctx.h"
#include "testing/filejob_host/host.h"
#include "testing/manager_fake/fake.h"
#include "testing/manager_fake/trusted.h"
#include "testing/support/env.h"
#include "testing/support/machine_key.h"

namespace vellbrim::cli {

// A fake manager that this process trusts, the reporter's live channel
// pointed at it and the cancel watch polling every 10 ms, for as long as
// it lives.
class ManagerLink {
 public:
  ManagerLink(const std::string& pem_path, std::shared_ptr<live::Reporter> reporter)
      : reporter_(std::move(reporter)) {
    managerfake::Options opts;
    opts.agent_tokens = {"agent-token"};
    auto f = managerfake::StartTrusted(env_, pem_path, opts);
    EXPECT_TRUE(f) << f.error().Message();
    if (f) fake = std::move(*f);
    if (fake) reporter_->Configure(fake->URL(), "agent-token", false);
    cancelPollInterval = std::chrono::milliseconds(10);
  }
  ~ManagerLink() {
    cancelPollInterval = saved_interval_;
    fake.reset();
  }

  // The manager's cancel request, carried to the reporter by one live post.
  void RequestCancel() {
    fake->QueueCancel();
    reporter_->Flush(Context::Background());
    EXPECT_TRUE(reporter_->Cancelled());
  }

  std::unique_ptr<managerfake::Fake> fake;

 private:
  testsupport::EnvOverride env_;
  std::shared_ptr<live::Reporter> reporter_;
  Duration saved_interval_ = cancelPollInterval;
};

// A test with a machine key, a live reporter and a linked fake manager.
class ManagerCancelTest : public testsupport::MachineKeyTest {
 protected:
  void SetUp() override {
    MachineKeyTest::SetUp();
    reporter_ = live::New("service");
    liveReporter.store(reporter_);
    link_ = std::make_unique<ManagerLink>((dir_ / "manager.pem").string(), reporter_);
    manager_ = link_->fake.get();
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    link_.reset();
    liveReporter.store(nullptr);
    MachineKeyTest::TearDown();
  }
  void RequestCancel() { link_->RequestCancel(); }

  std::shared_ptr<live::Reporter> reporter_;
  std::unique_ptr<ManagerLink> link_;
  managerfake::Fake* manager_ = nullptr;
};

// A host for file jobs: C:\data with two files, the logs in the data folder
// and the run summaries going to manager.
inline void seedFileHost(filejobhost::Host& host, const managerfake::Fake& manager) {
  ASSERT_FALSE(host.C().Mkdir("data"));
  ASSERT_FALSE(host.C().Create("data\\a.txt", "alpha"));
  ASSERT_FALSE(host.C().Create("data\\b.txt", std::string(5000, 'b')));
  config::Config& cfg = host.Config();
  cfg.LogDir = host.DataDir() + "/logs";
  cfg.Report.URL = manager.URL();
  cfg.Report.Token = "report-token";
  ASSERT_FALSE(host.Save());
}

}  // namespace vellbrim::cli
