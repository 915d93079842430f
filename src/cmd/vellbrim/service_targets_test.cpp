/*
 * Runs the target refresh against a faked share and a folder tree that stands for the volumes.
 * Most cases lay out store files, refresh, wait for the background probes and compare the
 * reporter's snapshot; the damaged-file case calls the store readers directly. A fixed clock moves
 * only when a test advances it, so the cache's age is exact. The last test blocks a probe midway
 * to show that a refresh does not wait for it.
 */
#include "cmd/vellbrim/service_targets.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "cmd/vellbrim/service_fixture_test.h"

namespace vellbrim::cli {
namespace {

using std::chrono::minutes;

// 20000 whole days after the epoch. It must not be the zero time, which the cache takes for a
// share that was never probed.
const Clock::time_point kStart = Clock::time_point(std::chrono::hours(24 * 20000));

// Builds on the service fixture and adds lookups in the published state and a count of probes
// taken from the fake's call log.
class TargetsTest : public ServiceTest {
 protected:
  live::State State() { return reporter_->Snapshot(); }

  // The result refers into s, so the snapshot must outlive it. An unknown name fails the test and
  // returns an empty record, letting the remaining checks run.
  const live::Destination& Dest(const live::State& s, const std::string& name) {
    for (const live::Destination& d : *s.Destinations) {
      if (d.Name == name) return d;
    }
    static const live::Destination none;
    ADD_FAILURE() << "no destination " << name;
    return none;
  }

  // Probes started so far: each describes the share once.
  size_t Probes() const {
    size_t n = 0;
    for (const winsharefake::Call& c : fake_.Calls("DiskFreeSpace")) {
      // Local volumes are asked for their space too, so calls are counted only when their path
      // begins with the share's root.
      if (!c.args.empty() && c.args[0].starts_with(kShareRoot)) ++n;
    }
    return n;
  }

  // Waiting for the probes makes the next snapshot show their results, because each probe
  // republishes the state before its task ends.
  void Refresh(const config::Config& cfg) {
    refreshTargets(cfg);
    joinShareProbes();
  }
};

config::Config ShareConfig(const std::string& username, const std::string& secret) {
  config::Config cfg;
  // The upper-case type checks that case is ignored, and a Keep of 0 must turn into the default,
  // 7.
  cfg.Targets["nas"] = {.Type = "SMB", .Root = kShareRoot, .Keep = 0, .Username = username,
                        .Secret = secret};
  return cfg;
}

// Follows one share through first sight, background probe, reuse and expiry, then through changes
// of its key.
TEST_F(TargetsTest, ShareProbedInTheBackgroundAndCachedPerKey) {
  ScopedClock clock(kStart);
  Put("nas/vms/s1/vm.json", R"({"name": "Db"})");
  Put("nas/vms/s1/d1/store.json", R"({"size": 4096})");
  config::Config cfg = ShareConfig("svc", Protect("pw1"));

  refreshTargets(cfg);
  {
    live::State s = State();
    EXPECT_EQ(Dest(s, "nas").Error, "not checked yet");
    EXPECT_FALSE(Dest(s, "nas").Present);
    EXPECT_EQ(Dest(s, "nas").Keep, 7);
    EXPECT_TRUE(Dest(s, "nas").HasCredential);
  }
  joinShareProbes();
  {
    // The probe republished the state itself.
    live::State s = State();
    const live::Destination& d = Dest(s, "nas");
    EXPECT_EQ(d.Error, "");
    EXPECT_TRUE(d.Present);
    EXPECT_EQ(d.FileSystem, "NTFS");
    EXPECT_GT(d.TotalBytes, 0u);
    EXPECT_EQ(d.VMs, 1);
    ASSERT_EQ(s.LocalRuns->size(), 1u);
    EXPECT_EQ((*s.LocalRuns)[0].VM, "Db");
    EXPECT_EQ((*s.LocalRuns)[0].Type, "smb");
    EXPECT_EQ((*s.LocalRuns)[0].Bytes, 4096);
  }
  ASSERT_EQ(Probes(), 1u);

  // 4 minutes is below the limit of 5, so the cached probe is used and the count stays at 1.
  clock.Advance(minutes(4));
  Refresh(cfg);
  EXPECT_EQ(Probes(), 1u);

  // Exactly 5 minutes after the first probe: the age is no longer less than the limit, so a second
  // probe runs.
  clock.Advance(minutes(1));
  Refresh(cfg);
  EXPECT_EQ(Probes(), 2u);

  // A new stored password or account is a new key: probed at once.
  cfg = ShareConfig("svc", Protect("pw2"));
  Refresh(cfg);
  EXPECT_EQ(Probes(), 3u);
  // The clock has not moved since the last probe, so only the changed key can explain a fourth
  // one. The refresh after it repeats the same key and must add none.
  cfg.Targets["nas"].Username = "other";
  Refresh(cfg);
  EXPECT_EQ(Probes(), 4u);
  Refresh(cfg);
  EXPECT_EQ(Probes(), 4u);
}

TEST_F(TargetsTest, AccountWithoutPasswordIsNeverContacted) {
  ScopedClock clock(kStart);
  config::Config cfg = ShareConfig("svc", "");
  Refresh(cfg);
  live::State s = State();
  EXPECT_NE(Dest(s, "nas").Error.find("has no stored password"), std::string::npos)
      << Dest(s, "nas").Error;
  EXPECT_FALSE(Dest(s, "nas").Present);
  // No logon, no connection and no space query: the error has to come from the check made before
  // the share is touched.
  EXPECT_TRUE(fake_.Calls("LogonUser").empty());
  EXPECT_TRUE(fake_.Calls("AddConnection").empty());
  EXPECT_EQ(Probes(), 0u);
}

// Covers a supported volume, an unsupported one and an absent one in a single refresh, with stores
// on the first two.
TEST_F(TargetsTest, LocalDestinationsVolumesAndRuns) {
  ScopedClock clock(kStart);
  Put("x/vms/v/vm.json", R"({"name": "OnExfat"})");
  Put("e/Backups/vms/b/vm.json", R"({"name": "Web"})");
  // Generation 3 occurs twice, so the later entry must win, and the last entry has no consistency,
  // which must not spoil the list.
  Put("e/Backups/vms/b/points.json", R"({"generations": [
      {"gen": 2, "time": "2026-01-02T03:04:05+01:00", "consistency": "crash"},
      {"gen": 3, "time": "first", "consistency": "app"},
      {"gen": 3, "time": "second", "consistency": "crash"},
      {"gen": 1, "time": "old"}]})");
  Put("e/Backups/vms/b/d1/store.json", R"({"size": 100})");
  Put("e/Backups/vms/b/d1/txn.json", R"({"gen": 4})");
  Put("e/Backups/vms/b/d2/store.json", R"({"size": 23})");
  Mkdir("e/Backups/vms/a/d1");  // no vm.json: neither counted nor listed
  // This folder, not the one under Backups, is what makes volume E report a store. X has just
  // "vms" at its root and must not.
  Mkdir("e/vellbrim/vms");

  config::Config cfg;
  cfg.Targets["local"] = {.Type = "", .Root = "E:/Backups", .Keep = 3, .Username = "", .Secret = ""};
  cfg.Targets["Ex"] = {.Type = "local", .Root = "X:\\", .Keep = 0, .Username = "", .Secret = ""};
  cfg.Targets["Gone"] = {.Type = "local", .Root = "Q:\\b", .Keep = 0, .Username = "", .Secret = ""};
  Refresh(cfg);
  live::State s = State();

  std::vector<std::string> names;
  for (const live::Destination& d : *s.Destinations) names.push_back(d.Name);
  // Byte order puts the capitals before "local", although it was added first.
  EXPECT_EQ(names, (std::vector<std::string>{"Ex", "Gone", "local"}));

  const live::Destination& ex = Dest(s, "Ex");
  EXPECT_FALSE(ex.Present);
  EXPECT_EQ(ex.Error, "exFAT is not supported");
  EXPECT_EQ(ex.FileSystem, "exFAT");
  EXPECT_EQ(ex.VMs, 1);
  EXPECT_FALSE(Dest(s, "Gone").Present);
  EXPECT_TRUE(Dest(s, "Gone").Error.starts_with("local: target absent")) << Dest(s, "Gone").Error;
  const live::Destination& local = Dest(s, "local");
  EXPECT_TRUE(local.Present);
  EXPECT_EQ(local.Error, "");
  EXPECT_EQ(local.VMs, 1);
  EXPECT_EQ(local.Keep, 3);

  // Runs follow the order of the destinations, so the one from "Ex" comes before the one from
  // "local". Folder "a" is missing because it has no "vm.json".
  ASSERT_EQ(s.LocalRuns->size(), 2u);
  const live::LocalRun& run = (*s.LocalRuns)[1];
  EXPECT_EQ((*s.LocalRuns)[0].VM, "OnExfat");
  EXPECT_EQ(run.VM, "Web");
  EXPECT_EQ(run.Destination, "local");
  EXPECT_EQ(run.Type, "local");
  EXPECT_EQ(run.Generation, 3u);
  EXPECT_EQ(run.At, "second");
  EXPECT_EQ(run.Consistency, "crash");
  EXPECT_TRUE(run.Running);
  // 100 from d1 plus 23 from d2; the "txn.json" in d1 is also what sets Running.
  EXPECT_EQ(run.Bytes, 123);

  bool e_has_store = false;
  for (const live::Volume& v : *s.Volumes) {
    if (v.MountPoint == "E:\\") e_has_store = v.HasStore;
    if (v.MountPoint == "X:\\") {
      EXPECT_FALSE(v.HasStore);
    }
  }
  EXPECT_TRUE(e_has_store);
}

TEST_F(TargetsTest, DamagedStoreFilesAreSkipped) {
  // One MiB of blanks. Appended to a valid 14-byte document it is still valid JSON, so the store
  // can be dropped for its size alone.
  const std::string big(size_t{1} << 20, ' ');
  struct Case {
    std::string vm, points, store;
    bool listed;
    uint64_t gen;
    int64_t bytes;
  };
  // Without a usable name the store is not listed at all. With one, a broken "points.json" or
  // "store.json" just leaves generation or bytes at 0: negative, fractional, too large and quoted
  // numbers all fail to decode.
  for (const Case& c : std::vector<Case>{
           {R"({"name": "ok"})", R"({"generations": [{"gen": 5}]})", R"({"size": 7})", true, 5, 7},
           {"", "", "", false, 0, 0},
           {R"({"name": )", "", "", false, 0, 0},
           {"not json", "", "", false, 0, 0},
           {R"({"name": 5})", "", "", false, 0, 0},
           {R"({"name": ""})", "", "", false, 0, 0},
           {R"({"name": "ok"})" + big, "", "", false, 0, 0},
           {R"({"name": "ok"})", R"({"generations": [{"gen": -1}]})", R"({"size": -7})", true, 0, 0},
           {R"({"name": "ok"})", R"({"generations": [{"gen": 1.5}]})", R"({"size": 7.5})", true, 0, 0},
           {R"({"name": "ok"})", R"({"generations": [{"gen": 1e30}]})", R"({"size": 1e30})", true, 0, 0},
           {R"({"name": "ok"})", R"({"generations": {"gen": 1}})", R"([7])", true, 0, 0},
           {R"({"name": "ok"})", R"({"generations": [{"gen": 2}])", R"({"size": "7"})", true, 0, 0},
       }) {
    // Removes the previous case's store, so no file of it can affect the next result.
    std::filesystem::remove_all(std::filesystem::path(fx_.dir()) / "e/T");
    Put("e/T/vms/s/vm.json", c.vm);
    Put("e/T/vms/s/points.json", c.points);
    Put("e/T/vms/s/d/store.json", c.store);
    std::vector<live::LocalRun> runs = collectRuns("E:\\T", "t", "local");
    ASSERT_EQ(runs.size(), c.listed ? 1u : 0u) << c.vm;
    if (!c.listed) continue;
    EXPECT_EQ(runs[0].Generation, c.gen) << c.points;
    EXPECT_EQ(runs[0].Bytes, c.bytes) << c.store;
  }

  // Sizes add up saturating.
  std::filesystem::remove_all(std::filesystem::path(fx_.dir()) / "e/T");
  Put("e/T/vms/s/vm.json", R"({"name": "ok"})");
  // Either folder order ends at the maximum: this size alone exceeds int64, and the other one
  // fills it exactly, leaving no room for more.
  Put("e/T/vms/s/a/store.json", R"({"size": 18446744073709551615})");
  Put("e/T/vms/s/b/store.json", R"({"size": 9223372036854775807})");
  std::vector<live::LocalRun> runs = collectRuns("E:/T", "t", "local");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Bytes, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(countStores("E:/T"), 1);
  EXPECT_EQ(countStores("E:/nothing"), 0);
}

TEST_F(TargetsTest, HeldShareListingDoesNotDelayRefresh) {
  ScopedClock clock(kStart);
  Put("nas/vms/s1/vm.json", R"({"name": "Db"})");
  config::Config cfg = ShareConfig("svc", Protect("pw"));
  Refresh(cfg);
  // The number of session entries in one full probe. It is measured rather than written down, and
  // tells the hook below which entry is the last.
  const size_t per_probe = fake_.Calls("Impersonate").size();
  ASSERT_GT(per_probe, 0u);

  // Hold the second probe at its last session entry: the listing of the
  // share's stores.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  std::atomic<size_t> seen{0};
  fake_.OnCall([&](const winsharefake::Call& c) {
    // The name is tested first, so seen counts session entries alone. Other calls, and entries
    // before or after the chosen one, pass straight through.
    if (c.name != "Impersonate" || ++seen != per_probe) return;
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  // Past the 5-minute limit, so the refresh starts the second probe, the one that will be held.
  clock.Advance(minutes(6));
  refreshTargets(cfg);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
  }
  // The key is still busy while the probe is held, so this refresh starts no other probe and has
  // to finish from the cache.
  auto other = std::async(std::launch::async, [&] { refreshTargets(cfg); });
  // The outcome is stored and judged after the release. Checking it here could leave the held
  // probe and the waiting refresh blocked.
  const bool prompt = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  other.wait();
  joinShareProbes();
  EXPECT_TRUE(prompt) << "refreshTargets waited for a share's listing";
  EXPECT_EQ(Dest(State(), "nas").VMs, 1);
}

}  // namespace
}  // namespace vellbrim::cli
