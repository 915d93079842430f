// The upgrade helper against the service control manager stand-in, with
// vb-service-fake as the service program: the executable is swapped under a
// running service process, and a new one that crashes is rolled back.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/cmdline.h"
#include "platform/process_alive.h"
#include "platform/service_control.h"
#include "testing/support/env.h"
#include "testing/support/services.h"
#include "testing/support/temp_dir.h"
#include "update/helper.h"

namespace vellbrim::update {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;
using testsupport::ReadText;

// Each test starts with a registered service already running from target_ and writes its own new
// program to self_.
class HelperProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set(platform::kServiceManagerEnv, dir_ / "services");
    saved_stable_ = StableFor.load();
    // Equal to the poll interval of startAndWatch, so the watch normally looks once and the test
    // stays short.
    StableFor = 2s;
    ASSERT_EQ(::mkdir(data_.c_str(), 0755), 0);
    Script(target_, "");
    auto m = platform::connectServiceManager(platform::kScManagerAllAccess);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    auto svc = (*m)->Create({.name = "vellbrim",
                             .command_line = platform::JoinCommandLine({target_, "-log", dir_ / "log"})});
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();
    svc_ = std::move(*svc);
    ASSERT_FALSE(svc_->Start());
    auto running = testsupport::WaitServiceState(*svc_, ServiceState::kRunning, 15s);
    ASSERT_TRUE(running.has_value()) << running.error().Message();
    first_pid_ = running->pid;
  }
  void TearDown() override {
    // StableFor is shared by the whole process, so later tests would otherwise run with 2 s.
    StableFor = saved_stable_;
    testsupport::KillServices(dir_ / "services");
  }

  // A program that runs the fake service with extra flags first.
  void Script(const std::string& path, const std::string& flags) const {
    // Write gets the path relative to dir_, so the folder and its slash are cut off. exec replaces
    // the shell and keeps its process id, so no shell stays between the manager and the fake. With
    // "-crash-after 300ms" the fake sees that flag first, then the registered "-log".
    dir_.Write(path.substr(dir_.path().size() + 1),
               "#!/bin/sh\nexec '" + std::string(VB_SERVICE_FAKE_EXE) + "' " + flags + " \"$@\"\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  vellbrim::Error Run() {
    return RunHelper("vellbrim", self_, target_, "0.2.0", "0.2.1", data_, Logger());
  }

  // Declared first, since the paths below are built from it and members initialise in declaration
  // order.
  testsupport::TempDir dir_;
  testsupport::EnvOverride env_;
  Duration saved_stable_{};
  const std::string data_ = dir_ / "data";
  const std::string target_ = dir_ / "vellbrim";
  const std::string self_ = dir_ / "vellbrim.new";
  std::unique_ptr<platform::Service> svc_;
  int first_pid_ = 0;
};

TEST_F(HelperProcessTest, ReplacesTheProgramOfARunningService) {
  Script(self_, "-exit-code 0");
  vellbrim::Error err = Run();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadText(target_), ReadText(self_));
  auto [outcome, r] = TakeClassified(data_, "0.2.1");
  EXPECT_EQ(outcome, OutcomeOK);
  auto now = svc_->Query();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->state, ServiceState::kRunning);
  // A new pid, together with the end of the first process, shows that the service was restarted
  // and not just its file replaced.
  EXPECT_NE(now->pid, first_pid_);
  EXPECT_FALSE(platform::ProcessAlive(first_pid_).alive);
}

TEST_F(HelperProcessTest, ANewProgramThatCrashesIsRolledBack) {
  const std::string old = ReadText(target_);
  Script(self_, "-crash-after 300ms");
  vellbrim::Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("new version did not stay running"), std::string::npos)
      << err.Message();
  // Both waitState and startAndWatch put the exit code in their text, so it is there whichever of
  // them notices the crash.
  EXPECT_NE(err.Message().find("1067"), std::string::npos) << err.Message();
  EXPECT_EQ(ReadText(target_), old);
  // After a rollback the from version is the one running, so 0.2.0 has to match.
  auto [outcome, r] = TakeClassified(data_, "0.2.0");
  EXPECT_EQ(outcome, OutcomeRolledBack);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Error, err.Message());
  // The old program runs again.
  auto again = testsupport::WaitServiceState(*svc_, ServiceState::kRunning, 15s);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  // Longer than the 300 ms crash delay, so a crashing program left at target_ would be down by the
  // query below.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(svc_->Query()->state, ServiceState::kRunning);
}

}  // namespace
}  // namespace vellbrim::update
