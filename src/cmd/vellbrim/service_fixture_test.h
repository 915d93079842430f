// A service-side test: a machine key, the volumes of VolumeFixture (E:
// NTFS, X: exFAT, the share \\nas\store), the scripted share calls, a live
// reporter and a configuration file, with the process-wide share state
// cleared after each test.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "cmd/vellbrim/live_reporter.h"
#include "cmd/vellbrim/service_targets.h"
#include "config/config.h"
#include "local/secret.h"
#include "local/share_connect.h"
#include "local/share_session.h"
#include "local/volume_fixture_test.h"
#include "testing/support/machine_key.h"
#include "testing/winshare_fake/fake.h"

namespace vellbrim::cli {

inline constexpr char kShareRoot[] = "\\\\nas\\store";

class ServiceTest : public testsupport::MachineKeyTest {
 protected:
  void SetUp() override {
    MachineKeyTest::SetUp();
    reporter_ = live::New("service");
    liveReporter.store(reporter_);
    cfg_path_ = (dir_ / "config.json").string();
  }
  void TearDown() override {
    joinShareProbes();
    liveReporter.store(nullptr);
    local::SetConfiguredShares({});
    local::ReleaseShareSessions(kShareRoot);
    local::ForgetShare(kShareRoot, "");
    MachineKeyTest::TearDown();
  }

  // A file below a volume of the fixture, by its host path relative to the
  // fixture's folder ("e/Backups/vms/a/vm.json").
  void Put(const std::string& rel, const std::string& text) const {
    std::filesystem::path p = std::filesystem::path(fx_.dir()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void Mkdir(const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(fx_.dir()) / rel);
  }
  std::string Protect(const std::string& password) const {
    Result<std::string> s = local::ProtectSecret(password);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : "";
  }
  void SaveConfig(const config::Config& cfg) const {
    ASSERT_FALSE(config::SaveConfig(cfg_path_, cfg));
  }
  std::string ConfigText() const { return testsupport::ReadText(cfg_path_); }

  local::VolumeFixture fx_;
  winsharefake::Fake fake_;
  std::shared_ptr<live::Reporter> reporter_;
  std::string cfg_path_;
};

}  // namespace vellbrim::cli
