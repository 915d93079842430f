/*
 * Exercises the lock file, the rule for full builds and the catalogue's marker and checkpoint.
 * Most lock tests place a file with a chosen content and age, script what the process query
 * answers, and then check whether takeLock refuses or replaces it. The hooks are process-wide
 * globals, so each test puts back what it changed, by a scoped object or by hand, once no taker
 * runs any more. Two tests cover timing: a power cut just after a take, and two threads that judge
 * one stale lock together.
 */
#include "dirbackup/buildlock.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/gotext.h"
#include "dirbackup/catalog.h"
#include "dirbackup/fixture_test.h"
#include "testing/powercut/power_cut_target.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;

// The id written into planted locks. Whether the host has such a process does not matter, because
// the tests script the answer for it.
constexpr int kOwner = 4242;

// Replaces the process query for one test: kOwner answers as scripted,
// every other id as the host says.
class ScriptedOwner {
 public:
  // Saves the present hook before replacing it. The answer is captured by value, so the lambda
  // does not depend on the constructor's argument.
  explicit ScriptedOwner(platform::ProcessLiveness answer) : old_(processAlive) {
    processAlive = [answer](int pid) {
      // Other ids must get a true answer, since a take under test records this process's own id.
      return pid == kOwner ? answer : platform::ProcessAlive(pid);
    };
  }
  ~ScriptedOwner() { processAlive = old_; }

 private:
  std::function<platform::ProcessLiveness(int)> old_;
};

// "pid=<this process> started=<UTC time to the second>Z", then tail.
void ExpectOwnerLine(const std::string& text, const std::string& tail) {
  const std::string head = "pid=" + std::to_string(::getpid()) + " started=";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  ASSERT_TRUE(text.ends_with("Z" + tail)) << text;
  // What is left between head and tail is the time with its Z, twenty characters as in
  // 2026-01-01T00:00:00Z.
  const std::string when = text.substr(head.size(), text.size() - head.size() - tail.size());
  EXPECT_EQ(when.size(), 20u) << when;
  EXPECT_TRUE(ParseRFC3339(when)) << when;
}

// Sets access and modification time alike, though takers look only at the latter. It must run
// after the file is written, because writing makes it new again.
void Age(const std::string& path, std::chrono::hours h) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = ::time(nullptr) - std::chrono::seconds(h).count();
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

TEST(BuildLock, LineAndRelease) {
  TempDir dir;
  // The folder sub does not exist yet, so the take has to create it.
  const std::string lock = dir / "sub/tree.db.lock";
  Result<UnlockFunc> unlock = takeLock(lock);
  ASSERT_TRUE(unlock) << unlock.error().Message();
  ExpectOwnerLine(ReadText(lock), "\n");
  EXPECT_EQ(lockOwnerPid(lock), ::getpid());
  // The mode survives a umask such as 022, which clears no bit of 0640; with 077 the file would be
  // 0600 and this check would fail.
  EXPECT_EQ(std::filesystem::status(lock).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640) & ~std::filesystem::perms::none);

  // The same process is refused too: the lock goes by the file, and the id recorded in it belongs
  // to a running process.
  Result<UnlockFunc> again = takeLock(lock);
  ASSERT_FALSE(again);
  const std::string msg = again.error().Message();
  const std::string head = "another build (pid " + std::to_string(::getpid()) +
                           ") is already running against this catalogue (lock " + lock +
                           ", started ";
  EXPECT_EQ(msg.rfind(head, 0), 0u) << msg;
  EXPECT_TRUE(msg.ends_with("Z); wait for it to finish, or delete the lock if that process is "
                            "gone"))
      << msg;
  (*unlock)();
  EXPECT_FALSE(std::filesystem::exists(lock));
  (*unlock)();  // already gone: nothing happens
}

// In this table 0 stands for "no owner", because value_or(0) folds nullopt into it. The last entry
// does not fit an int.
TEST(BuildLock, OwnerParsing) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"pid=12 started=x\n", 12}, {"  pid=7\n", 7},   {"pid=12abc", 12}, {"pid=0", 0},
      {"pid=-3", 0},              {"pid=", 0},        {"PID=5", 0},      {"garbage", 0},
      {"", 0},                    {"pid=99999999999", 0},
  };
  for (auto& [text, want] : cases) EXPECT_EQ(parseLockOwner(text).value_or(0), want) << text;
}

// What a taker does with a lock it finds, by its owner's state and age.
TEST(BuildLock, JudgingAFoundLock) {
  // The date in the line has no influence on the verdict; the age comes from the file time that
  // Age sets.
  const std::string with_pid = "pid=" + std::to_string(kOwner) + " started=2026-01-01T00:00:00Z\n";
  const std::string garbage = "\x01\x02not a lock";
  struct Case {
    std::string content;
    platform::ProcessLiveness owner;
    int hours;
    std::string refusal;  // "" when the lock is taken
  };
  // The first three cases show a sure answer overriding the age in both directions. The pairs at
  // 11 and 13 hours lie on either side of the 12-hour limit, once with an id and once with
  // garbage. The last file is 4 MiB long, of which a taker reads only the first 128 bytes.
  const std::vector<Case> cases = {
      {with_pid, {.alive = false, .sure = true}, 0, ""},
      {with_pid, {.alive = true, .sure = true}, 0, "another build (pid 4242)"},
      {with_pid, {.alive = true, .sure = true}, 100, "another build (pid 4242)"},
      {with_pid, {.alive = true, .sure = false}, 11, "another build is already running"},
      {with_pid, {.alive = true, .sure = false}, 13, ""},
      {garbage, {}, 11, "another build is already running"},
      {garbage, {}, 13, ""},
      {std::string(4 << 20, 'x'), {}, 13, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 20) + " " + std::to_string(c.hours));
    TempDir dir;
    const std::string lock = dir.Write("tree.db.lock", c.content);
    Age(lock, std::chrono::hours(c.hours));
    ScriptedOwner owner(c.owner);
    Result<UnlockFunc> unlock = takeLock(lock);
    if (c.refusal.empty()) {
      ASSERT_TRUE(unlock) << unlock.error().Message();
      // The stale file was replaced, not reused: the lock now names this process.
      EXPECT_EQ(lockOwnerPid(lock), ::getpid());
      (*unlock)();
    } else {
      ASSERT_FALSE(unlock);
      EXPECT_EQ(unlock.error().Message().rfind(c.refusal, 0), 0u) << unlock.error().Message();
      // A refused taker must leave the owner's file exactly as it found it.
      EXPECT_EQ(ReadText(lock), c.content);
    }
  }
}

TEST(BuildLock, DeadProcessAndVanishingFile) {
  TempDir dir;
  // A child that has exited gives an id that really belonged to a process, so the host's own query
  // is tested here without a script.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // program.
  if (child == 0) ::_exit(0);
  // The child must be reaped, since an exited process that nobody has waited for still occupies
  // its id.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string lock = dir.Write("tree.db.lock", "pid=" + std::to_string(child) + "\n");
  Result<UnlockFunc> unlock = takeLock(lock);
  ASSERT_TRUE(unlock) << unlock.error().Message();
  (*unlock)();

  // The file goes away while it is being judged: the next attempt takes it.
  dir.Write("tree.db.lock", "pid=" + std::to_string(kOwner) + "\n");
  // At 20 hours an owner that cannot be judged is stale, so the taker goes on to the deletion and
  // finds the name gone.
  Age(lock, std::chrono::hours(20));
  auto old = processAlive;
  // Runs after the taker has opened the file. The flock on the removed file still succeeds, the
  // stat of its path then reports ENOENT, and the second attempt creates a fresh lock.
  processAlive = [&](int) {
    std::filesystem::remove(lock);
    return platform::ProcessLiveness{.alive = true, .sure = false};
  };
  unlock = takeLock(lock);
  // Restored before the assertion, so that a failure cannot leave the hook, with its reference to
  // a local, to later tests.
  processAlive = old;
  ASSERT_TRUE(unlock) << unlock.error().Message();
  (*unlock)();
}

// The take writes through a target that loses unflushed writes; the power
// goes right after it. The disk's lock names the take's process, so once
// that process is gone the next take succeeds.
TEST(BuildLock, PowerCutRightAfterTheTake) {
  TempDir dir;
  const std::string lock = dir / "tree.db.lock";
  auto disk = std::make_shared<powercut::PowerCutTarget>();
  // Shared by both hooks: the write hook opens the file on the simulated disk and the sync hook
  // flushes that same file.
  std::unique_ptr<local::File> file;
  {
    // The line goes only to the simulated disk, so the lock that takeLock creates on the host
    // stays empty until the test overwrites it below.
    Swap<std::function<Error(int, std::string_view)>> write(
        lockWrite, [&](int, std::string_view line) -> Error {
          auto f = disk->Create("tree.db.lock");
          if (!f) return f.error();
          file = std::move(*f);
          const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(line.data()),
                                              line.size());
          return file->WriteAt(data, 0).err;
        });
    Swap<std::function<Error(int, std::string_view)>> sync(
        lockSync, [&](int, std::string_view) { return file->Sync(); });
    // The release function is dropped unused, so the lock file outlives the take, as it would when
    // the process dies with the power.
    ASSERT_TRUE(takeLock(lock));
  }
  disk->CutAfter(0);
  disk->Restart(std::nullopt);
  auto kept = disk->Open("tree.db.lock");
  ASSERT_TRUE(kept);
  std::string bytes(128, '\0');
  const local::IoResult got =
      (*kept)->ReadAt(std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()), 0);
  bytes.resize(got.n);
  ExpectOwnerLine(bytes, "\n");
  // Puts what survived the cut where the next taker will look.
  dir.Write("tree.db.lock", bytes);

  // After a power cut the old process is gone, so this process's id is scripted as surely dead.
  // The file is only moments old, so the recorded id alone lets the next take succeed; an empty
  // lock would be refused until it was 12 hours old.
  Swap<std::function<platform::ProcessLiveness(int)>> gone(processAlive, [](int pid) {
    return pid == ::getpid() ? platform::ProcessLiveness{.alive = false, .sure = true}
                             : platform::ProcessAlive(pid);
  });
  Result<UnlockFunc> next = takeLock(lock);
  ASSERT_TRUE(next) << next.error().Message();
  (*next)();
}

// Two takers judge one stale lock and are held before deleting it until
// both have judged it: exactly one ends up with the lock.
TEST(BuildLock, TwoTakersOfOneStaleLock) {
  TempDir dir;
  const std::string lock = dir.Write("tree.db.lock", "pid=" + std::to_string(kOwner) + "\n");
  // A surely dead owner makes the lock stale at once, so both threads get as far as the hook.
  ScriptedOwner owner({.alive = false, .sure = true});
  std::mutex mu;
  std::condition_variable cv;
  int judged = 0;
  auto old = staleLockJudged;
  staleLockJudged = [&](const std::string&) {
    std::unique_lock l(mu);
    // Judgements after the second, made on later attempts, pass straight through; only the first
    // two have to meet.
    if (++judged > 2) return;
    cv.notify_all();
    // The time limit keeps the test from hanging if the second taker never judges the file.
    cv.wait_for(l, std::chrono::seconds(5), [&] { return judged >= 2; });
  };
  Result<UnlockFunc> got[2] = {Fail(Error::New("not run")), Fail(Error::New("not run"))};
  std::thread a([&] { got[0] = takeLock(lock); });
  std::thread b([&] { got[1] = takeLock(lock); });
  a.join();
  b.join();
  // Put back only after both joins, because the threads read this global without a lock.
  staleLockJudged = old;
  EXPECT_GE(judged, 2);
  // Two winners would mean that one taker deleted the other's fresh lock; two losers would mean
  // that nobody got the lock.
  ASSERT_NE(got[0].has_value(), got[1].has_value())
      << (got[0] ? "" : got[0].error().Message()) << " / "
      << (got[1] ? "" : got[1].error().Message());
  const Result<UnlockFunc>& loser = got[0] ? got[1] : got[0];
  // The loser may find the fresh lock before its line is written, and then
  // refuses it by its age.
  EXPECT_EQ(loser.error().Message().rfind("another build ", 0), 0u) << loser.error().Message();
  // Holds for whichever thread won, as both belong to this process.
  EXPECT_EQ(lockOwnerPid(lock), ::getpid());
  (got[0] ? *got[0] : *got[1])();
  EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST(BuildLock, FullBuildRules) {
  struct Case {
    bool usable;
    std::string mode;
    bool rebuild;
    int64_t rows;
    bool incomplete;
    std::string reason;
  };
  const std::string no_pack = "there is no pack to be incremental against";
  const std::string asked = "the job asked for a full build";
  const std::string unfinished =
      "the catalogue says the last build did not finish, so its rows describe part of the pack";
  const std::string unattributed =
      "the catalogue's rows cannot be attributed to this job's directories";
  const std::string empty = "the catalogue holds no rows for a pack that exists";
  // Several cases match more than one rule, to fix the order: the first has no pack, asks for a
  // full build and is incomplete, and reports the pack. "fully" must not count as "full", and zero
  // rows matter only when no earlier rule applies.
  const std::vector<Case> cases = {
      {false, " FULL ", true, 0, true, no_pack},  {true, " FULL ", false, 0, false, asked},
      {true, "Full", false, 5, false, asked},     {true, "fully", false, 5, false, ""},
      {true, "", true, 5, true, unfinished},      {true, "incremental", true, 5, false, unattributed},
      {true, "", false, 5, false, ""},            {true, "", false, 0, false, empty},
  };
  for (const Case& c : cases) {
    FullBuild f = FullBuildRequired(c.usable, c.mode, c.rebuild, c.rows, c.incomplete);
    EXPECT_EQ(f.reason, c.reason) << c.mode << " " << c.rows;
    // A full build and a reason go together: an empty reason means that an incremental run will
    // do.
    EXPECT_EQ(f.full, !c.reason.empty()) << c.mode << " " << c.rows;
  }
}

TEST(BuildMarker, SetReadClear) {
  TempDir dir;
  Result<Catalog> cat = OpenCatalog(dir / "tree.db");
  ASSERT_TRUE(cat);
  Result<std::optional<std::string>> m = cat->BuildIncomplete();
  ASSERT_TRUE(m);
  // In a new catalogue the read succeeds and finds no marker, which is different from a failed
  // read.
  EXPECT_FALSE(m->has_value());
  ASSERT_FALSE(cat->markBuildIncomplete());
  m = cat->BuildIncomplete();
  ASSERT_TRUE(m && m->has_value());
  ExpectOwnerLine(**m, "");
  ASSERT_FALSE(cat->clearBuildIncomplete());
  EXPECT_FALSE(cat->BuildIncomplete()->has_value());
  EXPECT_FALSE(cat->Close());
}

TEST(BuildMarker, CheckpointWithAReader) {
  TempDir dir;
  auto old_timeout = sqliteBusyTimeout;
  // Shortens the wait of the blocked checkpoint below; it is set before either connection is
  // opened.
  sqliteBusyTimeout = std::chrono::milliseconds(50);
  Result<Catalog> cat = OpenCatalog(dir / "tree.db");
  ASSERT_TRUE(cat);
  Result<std::unique_ptr<Db>> other = Db::Open(dir / "tree.db");
  ASSERT_TRUE(other);
  ASSERT_FALSE(cat->SetMeta("a", "1"));
  EXPECT_FALSE(cat->checkpointCatalogue());  // beside an idle connection

  // A read transaction on an older snapshot keeps the log from being
  // copied back.
  ASSERT_FALSE((*other)->ExecScript("BEGIN"));
  // BEGIN alone takes no snapshot in SQLite; the first read does, so this query is what pins the
  // log.
  ASSERT_TRUE((*other)->QueryRow("SELECT COUNT(*) FROM meta"));
  // This commit is newer than the reader's snapshot, so a full checkpoint cannot finish while that
  // transaction is open.
  ASSERT_FALSE(cat->SetMeta("b", "2"));
  EXPECT_EQ(cat->checkpointCatalogue().Message(),
            "checkpoint the catalogue before truncating the pack: another connection is using it");
  // Ending the transaction gives up the old snapshot, after which the same checkpoint goes
  // through.
  ASSERT_FALSE((*other)->ExecScript("COMMIT"));
  EXPECT_FALSE(cat->checkpointCatalogue());
  EXPECT_FALSE((*other)->Close());
  EXPECT_FALSE(cat->Close());
  sqliteBusyTimeout = old_timeout;
}

}  // namespace
}  // namespace vellbrim::dirbackup
