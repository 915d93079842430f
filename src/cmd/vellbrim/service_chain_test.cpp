/*
 * Drives runChain with scripted stages and checks which stages run, what they are given and which
 * error comes out. The fixture swaps the global hooks chainLocalStage and chainPBSStage for
 * lambdas that record the call in calls_ and then let Act play the outcome that script_ holds for
 * that label. Run builds the command; afterwards the tests read calls_, the captured log and the
 * files in dir_. Since the hooks are globals, TearDown has to put the real functions back.
 */
#include "cmd/vellbrim/service_chain.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "cmd/vellbrim/backup_lock_test.h"
#include "cmd/vellbrim/service_runctx_test.h"
#include "core/text.h"
#include "update/marker.h"

namespace vellbrim::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What a scripted stage does.
enum class Act { kOK, kFail, kCancelThenFail, kCancelThenOK };

// One call of a stage, as the chain made it.
struct StageCall {
  std::string label;
  std::vector<std::string> vms;
  std::string destination;  // local stages: the stage as written
  std::optional<runsummary::ChainRef> chain;
  std::optional<runsummary::DestinationInfo> pbs_dest;
};

class ChainTest : public ManagerCancelTest {
 protected:
  void SetUp() override {
    ManagerCancelTest::SetUp();
    cfg_path_ = (dir_ / "config.json").string();
    config::Config cfg;
    // The padding shows that the name is trimmed on its way to the PBS stage, which is expected to
    // receive "store".
    cfg.PBS.Datastore = " store ";
    ASSERT_FALSE(config::SaveConfig(cfg_path_, cfg));
    chainLocalStage = [this](const Context& ctx, const std::string&, const live::Command& c,
                             std::optional<runsummary::ChainRef> chain, const Logger&) {
      // The label is trimmed so that script_ can use plain names, while the destination keeps its
      // spaces for the test that checks the stage arrives unchanged.
      calls_.push_back({std::string(TrimSpace(c.Destination)), c.VMs, c.Destination, chain, {}});
      return Act(ctx, calls_.back().label);
    };
    chainPBSStage = [this](const Context& ctx, const std::string&, const std::vector<std::string>& vms,
                           const runsummary::Stage& st) {
      EXPECT_EQ(st.Command, "backup");
      calls_.push_back({"PBS", vms, "", st.Chain, st.Destination});
      return Act(ctx, "PBS");
    };
  }
  void TearDown() override {
    chainLocalStage = runLocalBackup;
    chainPBSStage = runPBSStage;
    ManagerCancelTest::TearDown();
  }

  // Shared by both hooks. A label without an entry in script_ gets the enum's zero value, kOK, so
  // a case lists only the stages that misbehave.
  Error Act(const Context& ctx, const std::string& label) {
    // The chain holds the lock and the marker while its stages run.
    EXPECT_TRUE(update::Busy(dir_.string()));
    switch (script_[label]) {
      case Act::kOK:
        return {};
      case Act::kFail:
        return Error::New(label + " broke");
      case Act::kCancelThenFail:
      case Act::kCancelThenOK:
        RequestCancel();
        // The stage returns only after waiting on its context, so the chain does not move on
        // before the cancellation has arrived. kCancelThenOK then plays a stage that finished its
        // work in spite of the request.
        EXPECT_TRUE(ctx.WaitUntil(Clock::now() + 10s));
        return script_[label] == Act::kCancelThenOK ? Error{} : Error::New(label + " cut short");
    }
    return {};
  }

  Error Run(std::vector<std::string> chain, std::vector<std::string> vms = {"web"}) {
    live::Command c;
    c.Action = "backup";
    c.VMs = std::move(vms);
    c.Chain = std::move(chain);
    c.By = "schedule:nightly";
    return runChain(Context::Background(), cfg_path_, log_, c);
  }
  std::vector<std::string> Labels() const {
    std::vector<std::string> out;
    for (const StageCall& c : calls_) out.push_back(c.label);
    return out;
  }
  std::vector<Record> Named(const std::string& msg) const {
    std::vector<Record> out;
    for (const Record& r : logs_->Records()) {
      if (r.message == msg) out.push_back(r);
    }
    return out;
  }

  std::string cfg_path_;
  // The method Act hides the enum's name inside this class, so the type has to be written as enum
  // Act.
  std::map<std::string, enum Act> script_;
  std::vector<StageCall> calls_;
  std::shared_ptr<CaptureHandler> logs_ = std::make_shared<CaptureHandler>();
  // Declared after logs_, because members are initialised in order and the logger takes that
  // handler.
  Logger log_{logs_};
};

TEST_F(ChainTest, StageOutcomesMakeTheChainsError) {
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    std::map<std::string, enum Act> script;
    std::vector<std::string> ran;
    std::string err;
    // The request came when no stage was left to stop, so the run counts as completed and one log
    // line notes the request.
    bool late_cancel;
  };
  // A stage skipped by a cancel counts as failed, but the chain stops there and later ones are not
  // counted. With PBS cut short and A skipped that makes 2 of 3, and B is not mentioned; when A
  // succeeds under the cancel, only the skipped PBS counts, 1 of 3.
  const std::vector<Case> cases = {
      {"all succeed", {"", " Offsite "}, {}, {"PBS", "Offsite"}, "", false},
      {"PBS fails, Offsite still runs",
       {"", "Offsite"},
       {{"PBS", Act::kFail}},
       {"PBS", "Offsite"},
       "1 of 2 stage(s) failed: PBS: PBS broke",
       false},
      {"cancel during the first stage",
       {"", "A", "B"},
       {{"PBS", Act::kCancelThenFail}},
       {"PBS"},
       "cancelled at the manager's request; the run stopped at: 2 of 3 stage(s) failed: "
       "PBS: PBS cut short; cancelled before A",
       false},
      {"cancelled before PBS",
       {"A", "", "B"},
       {{"A", Act::kCancelThenOK}},
       {"A"},
       "cancelled at the manager's request; the run stopped at: 1 of 3 stage(s) failed: "
       "cancelled before PBS",
       false},
      {"cancel after the last stage succeeded", {"", "A"}, {{"A", Act::kCancelThenOK}}, {"PBS", "A"},
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    logs_ = std::make_shared<CaptureHandler>();
    // The logger has to be rebuilt with the handler, or it would go on writing to the previous
    // case's records.
    log_ = Logger(logs_);
    script_ = c.script;
    Error err = Run(c.chain);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(Labels(), c.ran);
    EXPECT_EQ(Is(err, cancelwatch::ErrManagerCancel), c.err.starts_with("cancelled at"));
    const auto late = Named("cancel requested after the upload finished; the backup completed");
    ASSERT_EQ(late.size(), c.late_cancel ? 1u : 0u);
    if (c.late_cancel) {
      EXPECT_EQ(late[0].attrs.at(0).key, "stages");
    }
    EXPECT_EQ(Named("chain stage starting").size(), c.ran.size());
    // Released: the marker is gone and the next run starts uncancelled.
    EXPECT_FALSE(update::Busy(dir_.string()));
    EXPECT_FALSE(fs::exists(dir_ / "backup-running.json"));
    EXPECT_FALSE(reporter_->Cancelled());
  }
}

TEST_F(ChainTest, StagesGetTheirCommandAndOneChainID) {
  // The clock is fixed because the chain id starts with the time of the run.
  ScopedClock clock(Clock::time_point(1741125605s));  // 2025-03-04 22:00:05 UTC
  // The name "-h" looks like an option and must still reach the stages as a plain VM name.
  ASSERT_FALSE(Run({"  ", " nas "}, {"-h", "web"}));
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].vms, (std::vector<std::string>{"-h", "web"}));
  ASSERT_TRUE(calls_[0].pbs_dest);
  EXPECT_EQ(calls_[0].pbs_dest->name, "store");
  EXPECT_EQ(calls_[0].pbs_dest->type, "pbs");
  EXPECT_EQ(calls_[1].destination, " nas ");  // the stage unchanged
  EXPECT_EQ(calls_[1].vms, calls_[0].vms);
  ASSERT_TRUE(calls_[0].chain && calls_[1].chain);
  EXPECT_EQ(calls_[0].chain->id, calls_[1].chain->id);
  EXPECT_EQ(calls_[0].chain->stage, 1);
  EXPECT_EQ(calls_[1].chain->stage, 2);
  EXPECT_EQ(calls_[1].chain->of, 2);
  const std::string& id = calls_[0].chain->id;
  // The first 17 characters are the UTC time with its closing dash, and the 8 after them are
  // lower-case hex digits.
  ASSERT_EQ(id.size(), 17u + 8u) << id;
  EXPECT_TRUE(id.starts_with("20250304T220005Z-")) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 17), std::string::npos) << id;

  // A chain of a single stage carries no chain reference.
  calls_.clear();
  ASSERT_FALSE(Run({"nas"}));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_FALSE(calls_[0].chain);
}

TEST_F(ChainTest, UnreadableConfigurationLeavesThePBSStageWithoutDestination) {
  std::ofstream(cfg_path_) << "{not json";
  // The run still succeeds: a configuration that cannot be parsed costs the stage its destination
  // details, not the backup.
  ASSERT_FALSE(Run({""}));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_FALSE(calls_[0].pbs_dest);
}

TEST_F(ChainTest, LockHeldByAnotherProcessRunsNothing) {
  // The lock stays held until the end of the test, so the chain has to give up before its first
  // stage, without a report or a summary file.
  LockHolder other(dir_.string());
  Error err = Run({"", "A"});
  EXPECT_EQ(err.Message(), kOtherProcess);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(manager_->Requests(managerfake::kReports).empty());
  EXPECT_FALSE(fs::exists(dir_ / "last-run.json"));
}

}  // namespace
}  // namespace vellbrim::cli
