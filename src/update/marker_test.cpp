/*
 * Checks the marker through real files in temporary folders: its text, how holds on one folder are
 * counted, the heartbeat, the age limits and the polling wait. Tests about ages and long waits set
 * a fake clock, and FakeSleep moves it instead of sleeping; the heartbeat test runs in real time
 * with a shortened interval. Settings, the sleep hook and the default logger are process-wide, so
 * a test that changes one puts it back.
 */
#include "update/marker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/gotext.h"
#include "core/log.h"
#include "platform/volumes.h"
#include "testing/support/child.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::update {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadText;
using testsupport::TempDir;

// 2023-11-14T22:13:20Z, the time that the expected marker text below is built on.
const Clock::time_point kStart = Clock::time_point(std::chrono::seconds(1700000000));

bool Exists(const std::string& p) { return std::filesystem::exists(p); }

// Keeps a package variable at a test's value for the test's lifetime.
class ScopedSetting {
 public:
  // old_ is initialized before the body runs, so it holds the value from before the store.
  ScopedSetting(std::atomic<Duration>& v, Duration d) : v_(v), old_(v.load()) { v.store(d); }
  ~ScopedSetting() { v_.store(old_); }

 private:
  std::atomic<Duration>& v_;
  Duration old_;
};

// Sleeps by moving the fake clock, so that hour-long waits pass at once.
class FakeSleep {
 public:
  // The hook captures this object and the clock by reference, so both must outlive its use; the
  // destructor puts the former hook back.
  explicit FakeSleep(ScopedClock& clock) : old_(sleepFor) {
    sleepFor = [&clock, this](Duration d) {
      slept += d;
      clock.Advance(d);
    };
  }
  ~FakeSleep() { sleepFor = old_; }
  // Total of the waits asked for, which lets a test tell that none took place.
  Duration slept{};

 private:
  std::function<void(Duration)> old_;
};

TEST(Marker, FileIsOneCompactLineThatPythonReads) {
  TempDir dir;
  // 123,400 us is 0.1234 s; the expected text shows that trailing zeros are dropped.
  ScopedClock clock(kStart + 123400us);
  auto release = Hold(dir.path());
  std::string text = ReadText(markerPath(dir.path()));
  EXPECT_EQ(text, "{\"pid\":" + std::to_string(::getpid()) +
                      ",\"started\":\"2023-11-14T22:13:20.1234Z\","
                      "\"heartbeat\":\"2023-11-14T22:13:20.1234Z\"}");
  // Runs only where python3 is installed; elsewhere the exact text above has to do.
  if (std::system("command -v python3 >/dev/null 2>&1") == 0) {
    std::string cmd = "python3 -c 'import json,sys; json.load(sys.stdin)' < " +
                      markerPath(dir.path());
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  struct stat st;
  ASSERT_EQ(::stat(markerPath(dir.path()).c_str(), &st), 0);
  // The umask may take permissions away, so this only rules out extra ones: 0600 passes, while
  // 0664 would leave 0020.
  EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u);
  MarkerState s = BackupRunning(dir.path());
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.marker.PID, ::getpid());
  EXPECT_EQ(s.marker.Started, kStart + 123400us);
  release();
  EXPECT_FALSE(Exists(markerPath(dir.path())));
  EXPECT_FALSE(Exists(markerPath(dir.path()) + ".tmp"));
}

TEST(Marker, SpellingsOfOneFolderShareOneHold) {
  TempDir root;
  platform::VolumeMap m;
  // Maps C: to the temporary folder, so the Windows spellings below lead to a real directory.
  ASSERT_FALSE(m.Put(platform::Volume{.volume = "C:", .path = root.path(), .filesystem = "NTFS"}));
  platform::ScopedVolumeMap scoped(m);
  std::filesystem::create_directories(root / "Data/X");
  const std::string file = root / "Data/X/backup-running.json";

  auto first = Hold("C:\\Data\\X");
  auto started = BackupRunning("C:\\Data\\X").marker.Started;
  auto second = Hold("c:\\data\\x\\");
  auto third = Hold("C:/Data/./Y/../X");
  {
    // The heartbeat thread is running by now and reads the same map, so the lock is needed even
    // for a look.
    std::lock_guard lock(holdsMu);
    ASSERT_EQ(holds.count("c:\\data\\x"), 1u);
    EXPECT_EQ(holds.at("c:\\data\\x")->count, 3);
    // The record keeps the first hold's spelling, while the key is lower-cased.
    EXPECT_EQ(holds.at("c:\\data\\x")->dataDir, "C:\\Data\\X");
  }
  // The later holds only raised the count; a rewrite by them would have brought a new start time.
  EXPECT_EQ(BackupRunning("C:\\Data\\X").marker.Started, started);
  for (const char* spelling : {"C:\\DATA\\x", "c:/data/x/", "C:\\Data\\X\\..\\x"}) {
    EXPECT_TRUE(Busy(spelling)) << spelling;
  }
  second();
  // The repeated call must not count. The holds go from 3 to 2 here, to 1 after first() and to 0
  // after third(); if it did count, first() would already remove the file.
  second();
  EXPECT_TRUE(Exists(file));
  first();
  EXPECT_TRUE(Exists(file));
  EXPECT_TRUE(Busy("C:\\Data\\X"));
  third();
  EXPECT_FALSE(Exists(file));
  EXPECT_FALSE(Busy("C:\\DATA\\X"));
  EXPECT_FALSE(Busy("c:\\data\\x"));
  {
    std::lock_guard lock(holdsMu);
    EXPECT_EQ(holds.count("c:\\data\\x"), 0u);
  }
}

TEST(Marker, HolderKeyIgnoresLexicalDetail) {
  struct Case {
    const char* a;
    const char* b;
  } same[] = {
      {"C:\\Data\\X", "c:\\data\\x\\"},
      {"C:\\Data\\X", "C:/Data//X/"},
      {"C:\\Data\\X", "C:\\Data\\Y\\..\\.\\X"},
      {"C:\\", "c:/"},
      {"\\\\srv\\Share\\Agent", "\\\\SRV\\share\\agent\\"},
  };
  for (const Case& c : same) EXPECT_EQ(holdKey(c.a), holdKey(c.b)) << c.a << " " << c.b;
  // A folder whose name merely begins with the other's is a different folder.
  EXPECT_NE(holdKey("C:\\Data\\X"), holdKey("C:\\Data\\X2"));
  // Cleaning keeps the separator of a drive's root, where it is part of the path.
  EXPECT_EQ(holdKey("C:\\"), "c:\\");
}

TEST(Marker, HeartbeatAdvancesWhileStartedStays) {
  TempDir dir;
  // Has to be set before Hold, which reads the interval once for the thread it starts.
  ScopedSetting beat(HeartbeatInterval, 50ms);
  // Real time, so that each heartbeat is later than the one before.
  auto release = Hold(dir.path());
  BackupMarker first = BackupRunning(dir.path()).marker;
  ASSERT_TRUE(first.Heartbeat);
  BackupMarker later = first;
  // Polls for up to about 10 s instead of sleeping a fixed time, so a slow machine does not fail
  // the test.
  for (int i = 0; i < 1000 && later.Heartbeat == first.Heartbeat; i++) {
    std::this_thread::sleep_for(10ms);
    MarkerState s = BackupRunning(dir.path());
    // A read that yields no heartbeat is passed over, which keeps the dereference below valid.
    if (s.marker.Heartbeat) later = s.marker;
  }
  EXPECT_GT(*later.Heartbeat, *first.Heartbeat);
  EXPECT_EQ(later.Started, first.Started);
  // The pause that follows spans two of the 50 ms periods, long enough for a leftover tick to show
  // itself.
  release();
  // No tick after the release writes the file again.
  std::this_thread::sleep_for(120ms);
  EXPECT_FALSE(Exists(markerPath(dir.path())));
}

// The first row's start is about 46 hours old, past the 24-hour limit, yet its heartbeat of 29
// minutes keeps it live. Rows without a heartbeat are judged by the start, and one with neither
// time is not running.
TEST(Marker, Staleness) {
  TempDir dir;
  ScopedClock clock(kStart);
  struct Case {
    std::string file;
    bool running;
  } cases[] = {
      {"{\"pid\":7,\"started\":\"2023-11-13T00:00:00Z\",\"heartbeat\":\"" +
           FormatRFC3339Nano(kStart - 29min, true) + "\"}",
       true},
      {"{\"pid\":7,\"heartbeat\":\"" + FormatRFC3339Nano(kStart - 31min, true) + "\"}", false},
      {"{\"pid\":7,\"started\":\"" + FormatRFC3339Nano(kStart - 23h, true) + "\"}", true},
      {"{\"pid\":7,\"started\":\"" + FormatRFC3339Nano(kStart - 25h, true) + "\"}", false},
      {"{\"pid\":7,\"heartbeat\":\"" + FormatRFC3339Nano(kStart + 2h, true) + "\"}", true},
      {"{\"pid\":7}", false},
  };
  for (const Case& c : cases) {
    dir.Write("backup-running.json", c.file);
    MarkerState s = BackupRunning(dir.path());
    EXPECT_EQ(s.running, c.running) << c.file;
    // The content is handed back for stale markers too.
    EXPECT_EQ(s.marker.PID, 7) << c.file;
  }
}

TEST(Marker, UnreadableFilesMeanNoBackup) {
  TempDir dir;
  ScopedClock clock(kStart);
  // Most broken texts carry a fresh heartbeat, so a reader that skipped the bad part would wrongly
  // report a running backup.
  const std::string fresh = FormatRFC3339Nano(kStart, true);
  const std::string cases[] = {
      "",
      "{\"pid\":7,\"heartbeat\":\"" + fresh,
      "not json",
      "[1,2]",
      "{\"pid\":\"7\",\"heartbeat\":\"" + fresh + "\"}",
      "{\"pid\":7,\"heartbeat\":12}",
      "{\"pid\":7,\"heartbeat\":\"yesterday\"}",
      "{\"pid\":7.5,\"heartbeat\":\"" + fresh + "\"}",
  };
  for (const std::string& text : cases) {
    dir.Write("backup-running.json", text);
    MarkerState s = BackupRunning(dir.path());
    EXPECT_FALSE(s.running) << text;
    // No member read before the error may leak into the returned marker.
    EXPECT_EQ(s.marker, BackupMarker{}) << text;
  }
  std::filesystem::remove(dir / "backup-running.json");
  EXPECT_FALSE(BackupRunning(dir.path()).running);

  // Unknown keys are ignored and the machine is read back.
  dir.Write("backup-running.json",
            "{\"PID\":9,\"heartbeat\":\"" + fresh + "\",\"machine\":\"HV1\",\"extra\":[1]}");
  MarkerState s = BackupRunning(dir.path());
  EXPECT_TRUE(s.running);
  // The file spells the key "PID", so this also shows that letter case in keys does not matter.
  EXPECT_EQ(s.marker, (BackupMarker{.PID = 9, .Heartbeat = kStart, .Machine = "HV1"}));
}

TEST(Marker, WaitIdle) {
  TempDir dir;
  ScopedClock clock(kStart);
  FakeSleep sleep(clock);
  std::vector<Duration> waits;
  auto on_wait = [&](Duration left) { waits.push_back(left); };

  // Without a marker the wait ends at the first poll, with no callback and no sleep.
  EXPECT_FALSE(WaitIdle(dir.path(), 12h, on_wait));
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(sleep.slept, 0s);

  // A marker that another process keeps fresh until it goes away.
  auto old_sleep = sleepFor;
  sleepFor = [&](Duration d) {
    // Moves the clock first, so the marker written next carries the time after the sleep.
    old_sleep(d);
    if (Now() - kStart < 25min) {
      ASSERT_FALSE(writeMarker(dir.path(), BackupMarker{.PID = 1, .Heartbeat = Now()}));
    } else {
      ASSERT_FALSE(ClearBackupRunning(dir.path()));
    }
  };
  ASSERT_FALSE(writeMarker(dir.path(), BackupMarker{.PID = 1, .Heartbeat = kStart}));
  EXPECT_FALSE(WaitIdle(dir.path(), 12h, on_wait));
  // Live markers are reported at 0, 10 and 20 minutes; at 25 minutes the file is removed and the
  // next poll returns, before a report at 30 could be due.
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_EQ(waits[0], 12h);
  EXPECT_EQ(waits[1], 12h - 10min);
  EXPECT_EQ(waits[2], 12h - 20min);
  EXPECT_EQ(sleep.slept, 25min);
  // Otherwise the replaced hook would go on to rewrite and remove the marker in the last part.
  sleepFor = old_sleep;

  // A marker that stays live until the time-out.
  waits.clear();
  clock.Set(kStart);
  // A heartbeat 24 hours ahead outlasts the 12-hour limit, so no one has to refresh it.
  ASSERT_FALSE(writeMarker(dir.path(), BackupMarker{.PID = 1, .Heartbeat = kStart + 24h}));
  Error err = WaitIdle(dir.path(), 12h, on_wait);
  EXPECT_EQ(err.Message(),
            "a backup has been running for over 12h0m0s; refusing to stop the service for an "
            "update");
  EXPECT_EQ(waits.size(), 73u);  // one per 10 minutes of the 12 hours, and the first
  // The poll at exactly 12 h is not yet past the deadline, so one more 30 s wait follows.
  EXPECT_EQ(Now(), kStart + 12h + 30s);
}

TEST(Marker, WrittenDirectlyWhenTheTemporaryFileCannotBe) {
  TempDir dir;
  // A directory under the temporary name makes opening it for writing fail, which forces the
  // direct write.
  std::filesystem::create_directories(markerPath(dir.path()) + ".tmp");
  auto release = Hold(dir.path());
  EXPECT_TRUE(BackupRunning(dir.path()).running);
  EXPECT_TRUE(std::filesystem::is_directory(markerPath(dir.path()) + ".tmp"));
  release();
  EXPECT_FALSE(Exists(markerPath(dir.path())));
}

TEST(Marker, ExitWithAHoldLeavesTheFileAndDoesNotWait) {
  TempDir dir;
  auto child = testsupport::Child::Fork([&] {
    auto release = Hold(dir.path());
    // The hold is still taken at this point, and its heartbeat thread is waiting.
    std::exit(0);  // runs the static destructors, which must not join a heartbeat
    return 1;
  });
  ASSERT_TRUE(child) << child.error().Message();
  auto status = (*child)->Wait(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the exit waited for the heartbeat";
  EXPECT_EQ(status->code, 0);
  // Nothing removed the file, and its heartbeat is only seconds old, so a dead process's marker
  // counts as live until it goes stale.
  EXPECT_TRUE(BackupRunning(dir.path()).running);
  EXPECT_EQ(BackupRunning(dir.path()).marker.PID, (*child)->pid());
}

TEST(Marker, FailuresAreLoggedNotReturned) {
  TempDir dir;
  auto capture = std::make_shared<CaptureHandler>();
  Logger old = Logger::Default();
  Logger::SetDefault(Logger(capture));
  const std::string missing = dir / "no/such/folder";
  auto release = Hold(missing);
  // The hold counts although its file could not be written.
  EXPECT_TRUE(Busy(missing));
  // The file never existed, and removing a missing one is no error.
  release();
  EXPECT_FALSE(Busy(missing));
  Logger::SetDefault(old);
  EXPECT_NE(capture->Text().find("could not write the backup marker; an update during this run "
                                 "would not be deferred"),
            std::string::npos)
      << capture->Text();

  // A folder in the marker's place cannot be removed.
  std::filesystem::create_directories(markerPath(dir.path()) + "/x");
  // unlink refuses a directory with an error other than ENOENT, so the failure is passed on.
  EXPECT_TRUE(ClearBackupRunning(dir.path()));
  std::filesystem::remove_all(markerPath(dir.path()));
  EXPECT_FALSE(ClearBackupRunning(dir.path()));
}

}  // namespace
}  // namespace vellbrim::update
