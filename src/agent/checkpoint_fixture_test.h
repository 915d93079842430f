// The fixture the run-checkpoint tests share: the fake PowerShell, a data
// directory for the registry, a configuration that removes quickly, a
// captured log and one VM.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/owned_checkpoints.h"
#include "checkpoint/registry.h"
#include "config/config.h"
#include "core/log.h"
#include "hyperv/records.h"
#include "hyperv/removal.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::agent {

inline constexpr char kFixtureVM[] = "4abeda0c-5f20-4b7b-b1d3-bbff9a2fd5d7";

class CheckpointFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A global shared by the whole test process, which is why TearDown sets it to two seconds
    // again.
    hyperv::removalPause = std::chrono::milliseconds(1);
    cfg.DataDir = dir.path();
    // 0.001 minutes is 60 ms, the wait removeRunCheckpoint passes on, since "destroy" is not the
    // keep mode.
    cfg.HyperV.MergeWaitMinutes = 0.001;
    cfg.HyperV.CheckpointRemoval = "destroy";
  }
  void TearDown() override { hyperv::removalPause = std::chrono::seconds(2); }

  // A registry that fails to load fails the test and gives an empty list, so the caller can go on.
  std::vector<checkpoint::Owner> Registry() {
    auto rows = checkpoint::Load(checkpointsPath(&cfg));
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? *rows : std::vector<checkpoint::Owner>{};
  }
  size_t CallsOf(const std::string& op) {
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& c : fake.Calls()) n += c.op == op;
    return n;
  }

  powershellfake::Fixture fake;
  testsupport::TempDir dir;
  config::Config cfg;
  // Must be declared before log, which is built from it; tests read the captured records here.
  std::shared_ptr<CaptureHandler> logs = std::make_shared<CaptureHandler>(Level::kDebug);
  Logger log{logs};
  hyperv::VMSummary vm{.Name = "web01", .ID = kFixtureVM, .State = "Running", .Generation = 2,
                       .Version = "10.0"};
};

}  // namespace vellbrim::agent
