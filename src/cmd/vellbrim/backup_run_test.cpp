// The backup run driver in process, against the fake PBS server and the
// fake PowerShell's host model: a cancel between VMs and what the summary
// says about it.
#include "cmd/vellbrim/backup_run.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/observer.h"
#include "cmd/vellbrim/live_reporter.h"
#include "platform/volumes.h"
#include "testing/pbs_fake/fake.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/recording_observer/recorder.h"
#include "testing/support/data.h"
#include "testing/support/env.h"
#include "testing/support/fake_pbs.h"
#include "testing/support/temp_dir.h"
#include "update/marker.h"
#include "vdisk/disk.h"

namespace vellbrim::cli {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Drives parseBackupFlags and backupOnce directly. The first test maps D: to a temporary folder,
// builds one small disk there for each of three VMs and describes them to the fake host. An
// observer placed in the context cancels the run from inside VMFinished, so the cancel lands at a
// known point, after one VM and before the next. The checks then compare the returned error, the
// recorded observer lines and the last-run.json beside the config. The second test needs only the
// flag parser.
constexpr uint64_t kMiB = 1 << 20;

// Cancels the run once the first VM finished, noting then which folders'
// backup-running markers this process holds.
class cancelAfterFirst : public recordingobserver::Recorder {
 public:
  cancelAfterFirst(CancelFunc cancel, std::vector<std::string> folders)
      : cancel_(std::move(cancel)), folders_(std::move(folders)) {}
  void VMFinished(const std::string& unit, vmresult::VMResult r) override {
    Recorder::VMFinished(unit, std::move(r));
    // Sampled here because the run still holds its marker at this point; once backupOnce has
    // returned, the marker is released and the answer would differ.
    for (const std::string& f : folders_) busy.push_back(update::Busy(f));
    // An empty Error gives no cause of its own. The loop in runBackup sees the cancel at the top
    // of its next pass, before it starts another VM.
    cancel_(Error{});
  }
  // One entry per folder for each finished VM, in the order of folders_. One finished VM and two
  // folders give two entries.
  std::vector<bool> busy;

 private:
  CancelFunc cancel_;
  std::vector<std::string> folders_;
};

TEST(BackupRun, CancelBetweenVMs) {
  testsupport::TempDir tmp, disks;
  testsupport::EnvOverride env;
  // The default config folder follows ProgramData, so the marker is expected under vellbrim inside
  // this temporary folder.
  env.Set("ProgramData", tmp.path());
  // The D: mapping is given twice, as a file named by an environment setting and as the in-process
  // map below. Both must point at the same folder.
  std::ofstream(tmp.path() + "/volumes.json")
      << json::array({{{"volume", "D:"}, {"path", disks.path()}}}).dump();
  env.Set(platform::kVolumesSetting, tmp.path() + "/volumes.json");
  platform::VolumeMap m;
  ASSERT_FALSE(m.Put({"D:", disks.path(), "NTFS", 1}));
  platform::ScopedVolumeMap volumes(m);

  json vms = json::array();
  const char* ids[] = {"11111111-1111-4111-8111-111111111111",
                       "22222222-2222-4222-8222-222222222222",
                       "33333333-3333-4333-8333-333333333333"};
  for (int i = 0; i < 3; i++) {
    const std::string name = "vm" + std::to_string(i + 1);
    const std::string disk = "D:\\" + name + ".vhdx";
    auto c = vdisk::CreateAttached(disk, 4 * kMiB);
    ASSERT_TRUE(c) << c.error().Message();
    // The functions here return an Error that is true on failure, so ASSERT_FALSE means the step
    // worked. Only the first of the disk's 4 MiB is written.
    ASSERT_FALSE(c->disk->WriteAt(testsupport::Bytes(testsupport::RandomBytes(kMiB, i)), 0));
    ASSERT_FALSE(c->finish(true));
    vms.push_back({{"id", ids[i]},
                   {"name", name},
                   {"state", "Off"},
                   {"path", "D:\\" + name},
                   {"disks", json::array({disk})},
                   {"slots", json::array({{{"type", "SCSI"}, {"number", 0}, {"location", 0}}})}});
  }
  powershellfake::Fixture ps;
  ps.SetHost({{"host", "HV01"}, {"next", 1}, {"vms", vms}});

  std::unique_ptr<pbsfake::Fake> server = testsupport::StartFake();
  pbs::Config pc = server->ClientConfig();
  // The config lies outside the default folder on purpose, so the checks can tell what follows
  // -config from what follows the default path.
  const std::string config = tmp.path() + "/elsewhere/config.json";
  fs::create_directories(tmp.path() + "/elsewhere");
  // The JSON names no namespace, hence allow_root_namespace for the check in backupOnce. A merge
  // wait of 0.001 minutes is 60 ms.
  std::ofstream(config) << json{{"pbs",
                                 {{"server", pc.Server},
                                  {"datastore", pc.Datastore},
                                  {"auth_id", pc.AuthID},
                                  {"secret", pc.Secret},
                                  {"fingerprint", pc.Fingerprint}}},
                                {"allow_root_namespace", true},
                                {"log_dir", tmp.path() + "/elsewhere/logs"},
                                {"hyperv",
                                 {{"checkpoint_removal", "destroy"},
                                  {"merge_wait_minutes", 0.001}}}}
                               .dump();

  // With -no-report, backupOnce starts no live reporter of its own, which is why liveReporter is
  // expected to be null afterwards.
  auto f = parseBackupFlags({"-config", config, "-no-report"});
  ASSERT_TRUE(f) << f.error().Message();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto obs = std::make_shared<cancelAfterFirst>(
      cancel, std::vector<std::string>{tmp.path() + "/vellbrim", tmp.path() + "/elsewhere"});
  Error err = backupOnce(agent::WithObserver(ctx, obs), *f->c, {}, f->vms->values, f->noReport);
  // The first VM succeeds, the second pass finds the context cancelled, counts one failure and
  // leaves the loop. The third VM is never reached, so the count is 1 and not 2.
  EXPECT_EQ(err.Message(), "1 of 3 VM backups failed");
  EXPECT_EQ(obs->Lines("VMStarted").size(), 1u);
  EXPECT_EQ(obs->Lines("RunStarted").size(), 1u);
  ASSERT_EQ(obs->Lines("RunFinished").size(), 1u);
  EXPECT_EQ(liveReporter.load(), nullptr);
  // The marker is held in the default folder, whatever -config says.
  EXPECT_EQ(obs->busy, (std::vector<bool>{true, false}));
  EXPECT_FALSE(update::Busy(tmp.path() + "/vellbrim"));

  json last = json::parse(std::ifstream(tmp.path() + "/elsewhere/last-run.json"));
  EXPECT_EQ(last["ok"], false);
  // The summary carries the cancellation's wording, not the "1 of 3" text that backupOnce returns.
  EXPECT_TRUE(last["error"].get<std::string>().starts_with(
      "stopped because the service is shutting down"))
      << last["error"];
  // The VM that met the cancel never reached BackupVM, so it has no result entry.
  EXPECT_EQ(last["vms"].size(), 1u);
  EXPECT_EQ(last["vms"][0]["error"], nullptr);
}

TEST(BackupRun, StrayArgument) {
  // -vm takes "a", which leaves "x" and "y" over. The message names the first of them and ends
  // with the command's argument hint.
  auto f = parseBackupFlags({"-vm", "a", "x", "y"});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "unexpected argument \"x\" (use -vm <name>)");
  // Repeated -vm flags add up in the order given, and a pattern such as b* is kept as typed.
  f = parseBackupFlags({"-vm", "a", "-vm", "b*", "-no-report"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->vms->values, (std::vector<std::string>{"a", "b*"}));
  EXPECT_TRUE(f->noReport);
}

}  // namespace
}  // namespace vellbrim::cli
