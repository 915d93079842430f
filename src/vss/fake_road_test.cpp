// The hold and ledger against the fake PowerShell's shadow copies of a
// FakeVolume: real folders copied, read back through the volume map.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/files.h"
#include "platform/journal_files.h"
#include "platform/volumes.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"
#include "testing/volume_fake/fake_volume.h"
#include "vss/hold.h"
#include "vss/shadow.h"

namespace vellbrim::vss {
namespace {

constexpr char kDevicePrefix[] = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";

// Members are built in the order written, so vol has to stand before map, whose initializer asks
// it for MapFile().
struct Road {
  volume_fake::FakeVolume vol;
  powershellfake::Fixture fake;
  testsupport::EnvOverride map{platform::kVolumesSetting, vol.MapFile()};
  testsupport::TempDir data;
};

// Takes what follows the last backslash, so a device ending in "\HarddiskVolumeShadowCopy3" gives
// "HarddiskVolumeShadowCopy3". The tests use that name to find the copy's folder under
// DevicesDir() and its state under DevicesStateDir().
std::string CopyName(const std::string& device) { return device.substr(device.rfind('\\') + 1); }

// Follows one copy through its whole life: a small tree with a journal is copied through the hold,
// the live file is changed, the copy is read back through SnapshotPath and the volume map, and the
// release has to remove every trace.
TEST(FakeRoad, HoldReadsAFrozenCopyWithTheLiveIdsAndJournal) {
  Road r;
  ASSERT_FALSE(r.vol.EnableJournal(77));
  ASSERT_FALSE(r.vol.Mkdir("Users"));
  ASSERT_FALSE(r.vol.Mkdir("Users\\x"));
  ASSERT_FALSE(r.vol.Create("Users\\x\\f.txt", "old bytes"));
  ASSERT_EQ(::symlink("f.txt", r.vol.HostPath("Users\\x\\link").c_str()), 0);
  // An unusual mode, so that a copy made with default permissions would fail the mode check below.
  ASSERT_EQ(::chmod(r.vol.HostPath("Users\\x\\f.txt").c_str(), 0604), 0);
  // The live times and the journal size are noted before the copy and before the later write,
  // because that write changes both on the live side.
  struct stat live{};
  ASSERT_EQ(::stat(r.vol.HostPath("Users\\x\\f.txt").c_str(), &live), 0);
  const uint64_t journal_size =
      std::filesystem::file_size(r.vol.StateDir() + "/" + platform::kJournalStreamName);

  auto ledger = OpenLedger(LedgerPath(r.data.path()), Logger());
  Hold h = NewHold(Create, Delete, ledger, Logger());
  Result<Shadow> s = h.Add(Context::Background(), "C:\\Users");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->Device.starts_with(kDevicePrefix)) << s->Device;
  EXPECT_EQ(s->Volume, "C:");
  ASSERT_EQ(ledger->Entries().size(), 1u);
  EXPECT_EQ(ledger->Entries()[0].ID, s->ID);
  EXPECT_EQ(ledger->Entries()[0].PID, ::getpid());

  // Overwrites the first three bytes, so the live file now reads "new bytes". Finding "old bytes"
  // through the device then proves that the copy does not follow the live volume.
  ASSERT_FALSE(r.vol.Write("Users\\x\\f.txt", 0, "new"));
  // The root is spelled untidily on purpose: the lower-case drive, the "." and the doubled
  // separator must all fold away, leaving the device followed by "\Users\x\f.txt".
  Result<std::string> in_copy = SnapshotPath(s->Device, "C:", "c:\\Users\\.\\x\\\\f.txt");
  ASSERT_TRUE(in_copy) << in_copy.error().Message();
  Result<std::string> host = platform::HostPath(*in_copy);
  ASSERT_TRUE(host) << host.error().Message();
  EXPECT_EQ(ReadFile(*host).value_or("<missing>"), "old bytes");
  struct stat copied{};
  ASSERT_EQ(::stat(host->c_str(), &copied), 0);
  // The mask drops the file type bits of st_mode and leaves the permission bits.
  EXPECT_EQ(copied.st_mode & 07777, 0604u);
  EXPECT_EQ(copied.st_mtim.tv_sec, live.st_mtim.tv_sec);
  EXPECT_EQ(copied.st_mtim.tv_nsec, live.st_mtim.tv_nsec);
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink(platform::HostPath(s->Device + "\\Users\\x\\link").value(), ec),
            "f.txt");

  // The copy's state: the live ids and the journal as it was.
  const std::string state = r.vol.DevicesStateDir() + "/" + CopyName(s->Device);
  Result<std::vector<platform::CopyID>> ids = platform::LoadCopyIDs(state);
  ASSERT_TRUE(ids) << ids.error().Message();
  // Stays false both when the copy's list lacks the file and when it lists it with another id, so
  // the one check covers both.
  bool found = false;
  for (const platform::CopyID& id : *ids) {
    if (id.path == "Users\\x\\f.txt") found = id.id == r.vol.ID("Users\\x\\f.txt");
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(platform::LoadJournalFile(state).value().id, 77u);
  EXPECT_EQ(std::filesystem::file_size(state + "/" + platform::kJournalStreamName), journal_size);
  // The write above was journaled on the live volume only: its journal has grown while the copy's
  // kept the earlier size.
  EXPECT_GT(std::filesystem::file_size(r.vol.StateDir() + "/" + platform::kJournalStreamName), journal_size);

  // No path through one copy reaches another.
  EXPECT_FALSE(platform::HostPath(s->Device + "\\..\\" + CopyName(s->Device) + "\\Users"));

  // After a clean release the copied files, the state folder and the ledger entry are all gone,
  // and deleting the same id again reports ErrShadowGone, the answer Hold and Prune count as
  // deleted.
  EXPECT_TRUE(h.Release().empty());
  EXPECT_FALSE(std::filesystem::exists(r.vol.DevicesDir() + "/" + CopyName(s->Device)));
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_EQ(ReadFile(ledger->path()).value(), "[]");
  EXPECT_TRUE(Is(DeleteByID(Context::Background(), s->ID), ErrShadowGone));
}

TEST(FakeRoad, StorageFiguresAndRootFolderRefused) {
  Road r;
  r.fake.SetRules(nlohmann::json::array());
  Result<Storage> zero = ShadowStorage(Context::Background(), "C:");
  ASSERT_TRUE(zero) << zero.error().Message();
  EXPECT_EQ(zero->Max, 0u);

  // A second map makes C: the host's root folder. Creating a copy of it has to be refused, since
  // it would mean copying the whole host.
  testsupport::TempDir dir;
  const std::string map = dir.path() + "/volumes.json";
  ASSERT_FALSE(WriteFileAtomic(map, R"([{"volume": "C:", "path": "/"},
      {"volume": "\\\\?\\GLOBALROOT\\Device", "path": ")" + dir.path() + R"("}])", 0644));
  // Takes the place of the map Road has set. Being declared later, it is also destroyed first.
  testsupport::EnvOverride root_map(platform::kVolumesSetting, map);
  Result<Shadow> refused = Create(Context::Background(), "C:");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("create shadow of C: (powershell exited 1): refusing to copy C:\\"),
            std::string::npos)
      << refused.error().Message();
}

// A ledger left by a killed run: its copies are deleted; a copy whose
// process still runs is in use and stays.
TEST(FakeRoad, PruneDeletesCopiesOfDeadRunsOnly) {
  Road r;
  ASSERT_FALSE(r.vol.Create("f.txt", "x"));
  // Both copies are made with Create directly, not through a Hold, so no ledger entry carries this
  // test's own pid. The entries are written by hand below with the pids of two children.
  Result<Shadow> dead_copy = Create(Context::Background(), "C:");
  Result<Shadow> live_copy = Create(Context::Background(), "C:");
  ASSERT_TRUE(dead_copy && live_copy);

  // This child exits at once. It has to be reaped by waitpid before its pid counts as dead,
  // because an unreaped child still occupies its process id.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // This child blocks in pause() until it is killed after the pruning, so its pid belongs to a
  // running process while Prune looks.
  pid_t running = ::fork();
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(running, 0);

  const std::string path = LedgerPath(r.data.path());
  {
    // The inner scope drops the ledger that wrote the entries. The one opened after it has to load
    // them from the file, as the next run would.
    auto l = OpenLedger(path, Logger());
    for (auto [s, pid] : {std::pair{*dead_copy, dead}, std::pair{*live_copy, running}}) {
      ASSERT_FALSE(l->Add(Held{.ID = s.ID, .Volume = s.Volume, .Device = s.Device, .Created = s.Created, .PID = pid}));
    }
  }
  auto l = OpenLedger(path, Logger());
  // Gives each deletion its own deadline, as Hold does for its own deletions, so one slow copy
  // does not use up the time of the next.
  Ledger::PruneResult pruned = l->Prune([](const std::string& id) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), DeleteTimeout);
    Error err = DeleteByID(ctx, id);
    cancel({});
    return err;
  });
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);

  ASSERT_EQ(pruned.removed.size(), 1u);
  EXPECT_EQ(pruned.removed[0].ID, dead_copy->ID);
  ASSERT_EQ(pruned.kept.size(), 1u);
  EXPECT_EQ(pruned.kept[0].ID, live_copy->ID);
  EXPECT_FALSE(std::filesystem::exists(r.vol.DevicesDir() + "/" + CopyName(dead_copy->Device)));
  EXPECT_TRUE(std::filesystem::exists(r.vol.DevicesDir() + "/" + CopyName(live_copy->Device) + "/f.txt"));
  // Opens the ledger once more to show that the pruned list reached the disk and not just memory.
  ASSERT_EQ(OpenLedger(path, Logger())->Entries().size(), 1u);
}

}  // namespace
}  // namespace vellbrim::vss
