// The dispatcher and the inventory against a configuration file, the fake
// PowerShell's host model and the service control manager stand-in; each
// command's answer is read from a fresh live reporter's result queue.
#include "cmd/vellbrim/service_commands.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/vellbrim/service_apply.h"
#include "cmd/vellbrim/service_bodies.h"
#include "cmd/vellbrim/service_events_test.h"
#include "cmd/vellbrim/service_fixture_test.h"
#include "platform/eventlog.h"
#include "platform/service_control.h"
#include "testing/powershell_fake/fixture.h"

namespace vellbrim::cli {
namespace {

using Strings = std::vector<std::string>;
using nlohmann::json;

// Ids of the two VMs in the fake host. The inventory test uses kDbID in a rule that makes the
// lookup of that one VM fail.
constexpr char kWebID[] = "4abeda0c-5f20-4b7b-b1d3-bbff9a2fd5d7";
constexpr char kDbID[] = "6b1c6a4e-2f0d-4c57-9a43-0e5d8f1a2b3c";

// By is fixed to "admin", the name the expected events and log lines contain.
live::Command Cmd(int64_t id, std::string action) {
  live::Command c;
  c.ID = id;
  c.Action = std::move(action);
  c.By = "admin";
  return c;
}

// The tests that expect this destination to be saved create its folder first with
// Mkdir("e/Backups").
live::Destination LocalDest(std::string name) {
  live::Destination d;
  d.Name = std::move(name);
  d.Type = "local";
  d.Root = "E:\\Backups";
  d.Keep = 3;
  return d;
}

// The id is fixed, which is why the expected results of "disks" commands start with 5.
live::Command Disks(Strings vms, Strings exclude) {
  live::Command c = Cmd(5, "disks");
  c.VMs = std::move(vms);
  c.Exclude = std::move(exclude);
  return c;
}

class CommandsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    SetEnv("ProgramData", dir_.string());
    SetEnv(platform::kEventLogEnv, (dir_ / "eventlog").string());
    SetEnv(platform::kServiceManagerEnv, (dir_ / "services").string());
    auto src = platform::RegisterEventSource("vellbrim");
    ASSERT_TRUE(src.has_value());
    ev_.eventLog = *src;
    config::Config cfg;
    // Two entries belong to web, one of them in capitals, padded and with a backslash.
    // "noseparator" and "/lead.vhdx" name no VM, so a rewrite for any VM has to leave them alone.
    cfg.HyperV.ExcludeDisks = {"web/old.vhdx", "other/x.vhdx", "noseparator", "/lead.vhdx",
                               " WEB \\logs.vhdx"};
    SaveConfig(cfg);
    // web01 gives no state and is later expected as "Running". Its boot order points at the first
    // disk, os.vhdx. The host's web01 is a different name from the "web" in the configuration
    // above.
    ps_.SetHost({{"host", "HV01"},
                 {"vms",
                  {{{"id", kWebID},
                    {"name", "web01"},
                    {"generation", 2},
                    {"disks", {"D:\\VMs\\os.vhdx", "D:\\VMs\\data.vhdx"}},
                    {"boot_order", {"SCSI:0:0"}}},
                   {{"id", kDbID}, {"name", "db"}, {"state", "Off"}, {"generation", 1}}}}});
  }

  // Makes the Hyper-V management service exist in the stand-in.
  void InstallHyperV() {
    auto m = platform::connectServiceManager(platform::kScManagerAllAccess);
    ASSERT_TRUE(m.has_value());
    // Tests that do not install this service get the branch of refreshInventory for a host without
    // Hyper-V.
    ASSERT_TRUE((*m)->Create({.name = "vmms", .command_line = "vmms.exe"}).has_value());
  }

  // Dispatches c with a fresh reporter and gives the one result it queued.
  cmdresults::Result Dispatch(const live::Command& c) {
    // A new reporter for each dispatch keeps earlier results out of the count below. It goes into
    // the global because runCommand looks it up there.
    reporter_ = live::New("service");
    liveReporter.store(reporter_);
    // The id is registered with the tracker first, so that the answer from runCommand has an open
    // id to close.
    rs_.take(c);
    runCommand(Context::Background(), c, cfg_path_, Logger(log_), ev_, rs_);
    EXPECT_EQ(reporter_->PendingResults(), 1) << c.Action;
    // Answered in the tracker too: a later refusal sends nothing.
    EXPECT_FALSE(rs_.answerIfOpen(c.ID, [] {})) << c.Action;
    // With no result queued this gives a default one, so the caller's comparison fails instead of
    // reading an empty optional.
    return reporter_->ResultHead().value_or(cmdresults::Result{});
  }

  // The load is not checked, so the configuration file must exist and parse when this is called.
  Strings Exclusions() const { return config::LoadConfig(cfg_path_)->HyperV.ExcludeDisks; }
  std::vector<std::string> Events() const {
    return eventMessages(dir_ / "eventlog");
  }
  bool Logged(const std::string& text) const {
    return log_->Text().find(text) != std::string::npos;
  }

  powershellfake::Fixture ps_;
  runState rs_;
  serviceHandler ev_;
  std::shared_ptr<CaptureHandler> log_ = std::make_shared<CaptureHandler>();
};

// The cases share one file and run in order: the first replaces web's seeded entries, the second
// clears what the first wrote, and the two refused ones must leave the file text and the event log
// as they were.
TEST_F(CommandsTest, DisksRewritesOnlyTheNamedVM) {
  const Strings others = {"other/x.vhdx", "noseparator", "/lead.vhdx"};
  struct Case {
    const char* name;
    live::Command c;
    std::string error;  // empty: ok
    Strings want;       // after others
  } cases[] = {
      {"one entry per disk, first spelling", Disks({" Web "}, {"Data.vhdx", " data.VHDX", " ", "os.vhdx"}),
       "", {"Web/Data.vhdx", "Web/os.vhdx"}},
      {"an empty list clears", Disks({"web"}, {}), "", {}},
      {"two VMs", Disks({"web", "db"}, {"a.vhdx"}), "disks needs exactly one VM", {}},
      {"no VM", Disks({}, {"a.vhdx"}), "disks needs exactly one VM", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string before = ConfigText();
    const size_t events = Events().size();
    cmdresults::Result r = Dispatch(k.c);
    EXPECT_EQ(r, (cmdresults::Result{5, k.error.empty(), k.error}));
    if (!k.error.empty()) {
      EXPECT_EQ(ConfigText(), before);
      EXPECT_EQ(Events().size(), events);
      continue;
    }
    Strings want = others;
    want.insert(want.end(), k.want.begin(), k.want.end());
    // New entries come after the untouched ones and use the VM name as the command spells it,
    // trimmed: " Web " gives "Web/Data.vhdx".
    EXPECT_EQ(Exclusions(), want);
  }
  // The event counts the entries as sent; the log line lists them.
  EXPECT_EQ(Events(), (Strings{"Disk selection for Web changed by admin: 4 disk(s) excluded",
                               "Disk selection for web changed by admin: 0 disk(s) excluded"}));
  // The list is joined with bare commas. The spaces after some of them belong to the entries as
  // sent, " data.VHDX" and " ".
  EXPECT_TRUE(Logged("msg=\"disk selection changed by the manager\" by=admin vm=Web "
                     "excluded=\"Data.vhdx, data.VHDX, ,os.vhdx\""))
      << log_->Text();
  // The saved configuration reached the inventory refresh.
  EXPECT_TRUE(Logged("no Hyper-V on this host; it can run file backups only"));
}

TEST_F(CommandsTest, DisksNormalisesThousandsOfEntries) {
  Strings many;
  for (int i = 0; i < 20000; i++) {
    // 500 is even, so i % 500 is odd exactly when i is, and each number has a single spelling: i =
    // 1 and i = 501 both give "D1.vhdx". The 20000 entries are therefore 500 names, 40 times each.
    many.push_back((i % 2 ? "D" : "d") + std::to_string(i % 500) + ".vhdx");
  }
  EXPECT_EQ(Dispatch(Disks({"db"}, many)), (cmdresults::Result{5, true, ""}));
  Strings got = Exclusions();
  // None of the five seeded entries names db, so all five stay in front of the 500 new ones.
  ASSERT_EQ(got.size(), 5u + 500u);
  EXPECT_EQ(got[5], "db/d0.vhdx");
  EXPECT_EQ(got[6], "db/D1.vhdx");
}

TEST_F(CommandsTest, DisksNeedsTheConfig) {
  std::filesystem::remove(cfg_path_);
  cmdresults::Result r = Dispatch(Disks({"web"}, {"a.vhdx"}));
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Error.starts_with("cannot read the config: ")) << r.Error;
  // The failed edit must not leave a new configuration file behind.
  EXPECT_FALSE(std::filesystem::exists(cfg_path_));
}

// A "disks" command and a destination change at the same moment: both are
// in the file afterwards, whichever saved last.
TEST_F(CommandsTest, DisksAndDestinationEditsBothLand) {
  Mkdir("e/Backups");
  // Repeated because a single round may happen to run the two edits one after the other, which
  // would prove little.
  for (int round = 0; round < 20; round++) {
    const std::string disk = "d" + std::to_string(round) + ".vhdx";
    const std::string dest = "usb" + std::to_string(round);
    std::atomic<int> ready{0};
    // A starting gate: each thread counts itself in and spins until both have arrived, so the two
    // edits begin as close together as possible.
    auto go = [&] {
      ready++;
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::jthread ui([&] {
      go();
      auto saved = applyDestinations(cfg_path_, {LocalDest(dest)}, nullptr);
      EXPECT_TRUE(saved) << saved.error().Message();
    });
    go();
    runCommand(Context::Background(), Disks({"web"}, {disk}), cfg_path_, Logger(log_), ev_, rs_);
    // Both saves must be finished before the file is read. The join also keeps the thread from
    // outliving ready, disk and dest, which it uses by reference.
    ui.join();
    config::Config cfg = *config::LoadConfig(cfg_path_);
    EXPECT_TRUE(cfg.Targets.contains(dest)) << round;
    // Each round removes web's previous entry and appends its own, so the last entry has to be
    // this round's disk.
    EXPECT_EQ(cfg.HyperV.ExcludeDisks.back(), "web/" + disk) << round;
  }
}

TEST_F(CommandsTest, BrowseIsOkEvenWhenTheFolderCannotBeListed) {
  live::Command c = Cmd(6, "browse");
  c.BrowsePath = "Q:\\no\\such";
  // A depth of 2^40 does not fit in an int, so this goes through the clamp in the dispatcher.
  c.BrowseDepth = int64_t{1} << 40;
  EXPECT_EQ(Dispatch(c), (cmdresults::Result{6, true, ""}));
  std::shared_ptr<const live::Browse> b = reporter_->Snapshot().Browse;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Path, "Q:\\no\\such");
  // The failure is carried in the listing, while the command's own result stays OK.
  EXPECT_FALSE(b->Error.empty());
}

// Covers a known name in the wrong case, an empty name, a name with a line break that imitates a
// log line, and one of a mebibyte. The error repeats the name in full each time.
TEST_F(CommandsTest, UnknownActions) {
  for (const std::string& action :
       {std::string("Backup"), std::string(""), std::string("x\nlevel=ERROR msg=forged"),
        std::string(1 << 20, 'a')}) {
    auto before = log_->Records().size();
    EXPECT_EQ(Dispatch(Cmd(7, action)), (cmdresults::Result{7, false, "unknown action: " + action}));
    auto records = log_->Records();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().message, "manager sent a command this agent does not know");
    EXPECT_EQ(records.back().level, Level::kWarn);
    const std::string line = FormatText(records.back());
    // The first line break found has to be the one that ends the record, so a break inside the
    // action was written as an escape.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  }
  EXPECT_TRUE(Logged("action=\"\"\n"));
  EXPECT_TRUE(Logged("action=\"x\\nlevel=ERROR msg=forged\"\n"));
  EXPECT_TRUE(Events().empty());
}

// The order matters: the schedule names the destination "usb", which the first command has to save
// before the job can refer to it.
TEST_F(CommandsTest, ScheduleAndDestinations) {
  Mkdir("e/Backups");
  live::Command dests = Cmd(8, "destinations");
  dests.Destinations = {LocalDest("usb")};
  EXPECT_EQ(Dispatch(dests), (cmdresults::Result{8, true, ""}));
  ASSERT_NE(reporter_->Snapshot().Destinations, nullptr);
  EXPECT_EQ(reporter_->Snapshot().Destinations->size(), 1u);
  // The rest of the command stays valid, so the refusal comes from the name alone.
  dests.Destinations[0].Name = "../x";
  cmdresults::Result bad = Dispatch(dests);
  EXPECT_FALSE(bad.OK);
  EXPECT_TRUE(bad.Error.starts_with("destination name \"../x\" is not usable")) << bad.Error;

  live::Command sched = Cmd(9, "schedule");
  sched.Jobs.resize(1);
  sched.Jobs[0].Name = "Nightly";
  sched.Jobs[0].Times = Strings{"22:00"};
  sched.Jobs[0].Destinations = Strings{"usb"};
  EXPECT_EQ(Dispatch(sched), (cmdresults::Result{9, true, ""}));
  EXPECT_EQ(config::LoadConfig(cfg_path_)->Schedule.Source, "manager");
  sched.Jobs[0].Destinations = Strings{"nowhere"};
  cmdresults::Result refused = Dispatch(sched);
  EXPECT_FALSE(refused.OK);
  EXPECT_FALSE(refused.Error.empty());

  // Four commands were sent, but only the two that were saved raise an event. The refused ones
  // appear just in the log, as errors.
  EXPECT_EQ(Events(), (Strings{"Backup destinations updated by admin (1)",
                               "Backup schedule updated by admin (1 job(s))"}));
  EXPECT_TRUE(Logged("level=ERROR msg=\"could not apply destinations from the manager\" err="));
  EXPECT_TRUE(Logged("level=ERROR msg=\"could not apply the schedule from the manager\" err="));
  EXPECT_TRUE(Logged("msg=\"schedule updated by the manager\" by=admin jobs=1"));
  EXPECT_TRUE(Logged("msg=\"destinations updated by the manager\" by=admin count=1"));
}

TEST_F(CommandsTest, RunsAreQueuedWithTheirBody) {
  // The worker thread fills this without a lock. That works because the test reads it only after
  // the worker has been joined.
  Strings ran;
  commandBackupBody = [&](const Context&, const std::string& cfg, const Logger&,
                          const serviceHandler&, const live::Command& c) {
    ran.push_back("backup " + c.Action + " " + cfg);
  };
  commandFileBackupBody = [&](const Context&, const std::string&, const Logger&,
                              const serviceHandler&, const live::Command& c) {
    ran.push_back("file " + c.Action);
  };
  live::Command file = Cmd(11, "dirbackup");
  file.FilePaths = {"C:\\data"};
  // Both runs are queued before the worker starts, so the order in ran shows the order of the
  // queue.
  runCommand(Context::Background(), Cmd(10, "backup"), cfg_path_, Logger(log_), ev_, rs_);
  runCommand(Context::Background(), file, cfg_path_, Logger(log_), ev_, rs_);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread worker([&] { rs_.worker(ctx, Logger(log_)); });
  for (int i = 0; i < 2; i++) {
    // Waits for both runs to finish before the worker's context is cancelled, which might
    // otherwise leave one of them unstarted.
    auto f = rs_.done.Recv(Context::Background());
    ASSERT_TRUE(f && *f);
  }
  cancel(Error());
  worker.join();
  // The hooks are globals and the lambdas refer to a local, so they are put back after the join,
  // when the worker can no longer call them.
  commandBackupBody = runCommandBackup;
  commandFileBackupBody = runCommandFileBackup;
  EXPECT_EQ(ran, (Strings{"backup backup " + cfg_path_, "file dirbackup"}));
  // The bodies answer for themselves; the wrapper closed both ids.
  EXPECT_EQ(reporter_->PendingResults(), 0);
  EXPECT_FALSE(rs_.answerIfOpen(10, [] {}));
  EXPECT_FALSE(rs_.answerIfOpen(11, [] {}));
}

TEST_F(CommandsTest, InventoryFromTheHost) {
  InstallHyperV();
  config::Config cfg = *config::LoadConfig(cfg_path_);
  // "db*" matches db, which must still be listed, but with Selected false.
  cfg.HyperV.Exclude = Strings{"db*"};
  cfg.HyperV.BackupIDPrefix = "hv-";
  // These changes live only in memory: refreshInventory works from the configuration it is given,
  // not from the file.
  cfg.HyperV.ExcludeDisks = {"web01/data.vhdx"};
  refreshInventory(Context::Background(), cfg, Logger(log_));
  live::State st = reporter_->Snapshot();
  EXPECT_EQ(st.HyperV, true);
  EXPECT_EQ(st.FileDestinations, true);
  EXPECT_EQ(st.FileExclusions, true);
  EXPECT_EQ(st.FilePackV2, true);
  ASSERT_NE(st.Inventory, nullptr);
  ASSERT_EQ(st.Inventory->size(), 2u);
  // web and db refer into the inventory that st holds, so they are not to be used once st is
  // assigned again below.
  const live::VM& web = (*st.Inventory)[0];
  EXPECT_EQ(web.Name, "web01");
  EXPECT_EQ(web.State, "Running");
  EXPECT_TRUE(web.Selected);
  EXPECT_EQ(web.Generation, 2);
  EXPECT_EQ(web.BackupID, "hv-web01");
  ASSERT_EQ(web.Disks.size(), 2u);
  EXPECT_EQ(web.Disks[0].File, "os.vhdx");
  EXPECT_TRUE(web.Disks[0].Boot);
  EXPECT_FALSE(web.Disks[0].Excluded);
  // The disk is known by its bare file name, which is what the entry "web01/data.vhdx" matches. An
  // excluded disk still gets an archive name.
  EXPECT_EQ(web.Disks[1].File, "data.vhdx");
  EXPECT_FALSE(web.Disks[1].Archive.empty());
  EXPECT_TRUE(web.Disks[1].Excluded);
  const live::VM& db = (*st.Inventory)[1];
  EXPECT_EQ(db.Name, "db");
  EXPECT_FALSE(db.Selected);
  EXPECT_EQ(db.BackupID, "hv-db");
  EXPECT_EQ(db.Generation, 1);

  // One VM's disks cannot be read: it is listed without them.
  ps_.SetRules(json::array({{{"op", "GetVM"}, {"vars", {{"id", kDbID}}}, {"throw", "gone"}}}));
  refreshInventory(Context::Background(), cfg, Logger(log_));
  st = reporter_->Snapshot();
  ASSERT_EQ(st.Inventory->size(), 2u);
  EXPECT_EQ((*st.Inventory)[0].Disks.size(), 2u);
  EXPECT_TRUE((*st.Inventory)[1].Disks.empty());
  EXPECT_TRUE(Logged("level=WARN msg=\"could not read a VM's disks for the live view\" vm=db err="));

  // The listing fails: the inventory stays as it was.
  ps_.SetRules(json::array({{{"op", "ListVMs"}, {"throw", "Hyper-V is not installed."}}}));
  refreshInventory(Context::Background(), cfg, Logger(log_));
  // This compares pointers: the same object shows that the failed refresh published nothing at
  // all, not even an equal copy.
  EXPECT_EQ(reporter_->Snapshot().Inventory, st.Inventory);
  EXPECT_TRUE(Logged("level=WARN msg=\"could not list VMs for the manager's live view\" err="));
}

TEST_F(CommandsTest, InventoryWithoutHyperV) {
  live::VM kept;
  kept.Name = "kept";
  // Something has to be in the inventory beforehand to show that the refresh leaves it alone.
  reporter_->SetInventory({kept});
  config::Config cfg = *config::LoadConfig(cfg_path_);
  for (int i = 0; i < 2; i++) refreshInventory(Context::Background(), cfg, Logger(log_));
  live::State st = reporter_->Snapshot();
  EXPECT_EQ(st.HyperV, false);
  EXPECT_EQ(st.FileDestinations, true);
  EXPECT_EQ(st.FileExclusions, true);
  EXPECT_EQ(st.FilePackV2, true);
  ASSERT_NE(st.Inventory, nullptr);
  ASSERT_EQ(st.Inventory->size(), 1u);
  EXPECT_EQ((*st.Inventory)[0].Name, "kept");
  int lines = 0;
  for (const Record& r : log_->Records()) {
    // The comparison adds 1 for a match. Two refreshes must give two lines, so the message is
    // repeated each time.
    lines += r.message == "no Hyper-V on this host; it can run file backups only" &&
             r.level == Level::kInfo;
  }
  EXPECT_EQ(lines, 2);
  // The check for Hyper-V must not start PowerShell on a host without it.
  EXPECT_TRUE(ps_.Calls().empty());
}

}  // namespace
}  // namespace vellbrim::cli
