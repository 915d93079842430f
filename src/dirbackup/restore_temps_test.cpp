/*
 * Checks that temporaries of dead restores are recognised and removed while those of running ones
 * stay. The first test covers the name form alone, and the next calls staleTemps on files made by
 * hand, with a replaced processAlive deciding who lives. The last two run real restores: one is
 * stopped at chosen points, the other is a forked process that holds a temporary open until it is
 * killed. In each, a later restore into the same place must do the tidying.
 */
#include "dirbackup/restore_temps.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dirbackup/buildlock.h"
#include "dirbackup/restore.h"
#include "dirbackup/restore_fixture_test.h"
#include "dirbackup/restore_output.h"
#include "dirbackup/security.h"
#include "platform/process_alive.h"
#include "testing/support/crash.h"

namespace vellbrim::dirbackup {
namespace {

namespace fs = std::filesystem;

TEST(RestoreTempNameTest, OnlyNamesOfTheFixedFormNameAnOwner) {
  const std::string mine = restoreTempName();
  EXPECT_EQ(restoreTempOwner(mine), ::getpid()) << mine;
  // Two names made by the same process differ in their random letters.
  EXPECT_NE(restoreTempName(), mine);
  struct Case {
    std::string name;
    std::optional<int> owner;
  } cases[] = {
      {".restore-4242-aZ09xy", 4242},
      {".restore-aZ09xy", std::nullopt},  // an older restore's: no owner to ask
      {".restore-4242-aZ09x", std::nullopt},
      {".restore-4242-aZ09xyz", std::nullopt},
      {".restore-4242-aZ0-xy", std::nullopt},
      {".restore--aZ09xy", std::nullopt},
      {".restore-0-aZ09xy", std::nullopt},
      {".restore-042-aZ09xy", std::nullopt},
      {".restore-99999999999-aZ09xy", std::nullopt},
      {"restore-4242-aZ09xy", std::nullopt},
      {"report.txt", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(restoreTempOwner(c.name), c.owner) << c.name;
}

// Pids 100 and 300 are gone; 1 runs and started long ago.
class StaleTempsTest : public TreeFixture {
 protected:
  // Stands in for the system's answer, so the tests can name dead owners without finding process
  // ids that are really unused. The answer is given as sure, so that it can lead to a removal.
  Swap<decltype(processAlive)> alive_{processAlive, [](int pid) {
                                        return platform::ProcessLiveness{
                                            .alive = pid == 1 || pid == ::getpid(),
                                            .sure = true};
                                      }};

  std::string Out(const std::string& rel) const { return vols_.Host("E", "out/" + rel); }
  void Put(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(Out(rel)).parent_path());
    std::ofstream(Out(rel)) << content;
  }
  // The temporaries at any depth below rel, chosen by prefix alone: names without a valid owner
  // are included too.
  std::set<std::string> Temps(const std::string& rel = "") const {
    std::set<std::string> out;
    for (const std::string& e : EntriesBelow(Out(rel))) {
      if (fs::path(e).filename().string().starts_with(kRestoreTempPrefix)) out.insert(e);
    }
    return out;
  }
  std::shared_ptr<CaptureHandler> log_ = std::make_shared<CaptureHandler>();
};

TEST_F(StaleTempsTest, OnlyTheTemporariesOfGoneRestoresAreRemoved) {
  Put(".restore-100-aaaaaa", "12345");
  Put(".restore-300-bbbbbb", "1234567");
  Put(".restore-1-cccccc", "live");
  Put(fmt::format(".restore-{}-dddddd", ::getpid()), "mine");
  Put(".restore-eeeeee", "an older restore's");
  Put("notes.txt", "kept");
  // A folder with a dead owner's name must survive, since only regular files are removed.
  fs::create_directories(Out(".restore-100-ffffff"));
  Result<platform::FolderHandle> h = platform::FolderHandle::Open(Out(""));
  ASSERT_TRUE(h) << h.error().Message();
  staleTemps stale;
  stale.removeFrom(*h);
  EXPECT_EQ(stale.files, 2);
  // 5 bytes of process 100's file and 7 of process 300's.
  EXPECT_EQ(stale.bytes, 12);
  EXPECT_EQ(EntriesBelow(Out("")),
            (std::set<std::string>{".restore-1-cccccc",
                                   fmt::format(".restore-{}-dddddd", ::getpid()),
                                   ".restore-eeeeee", ".restore-100-ffffff/", "notes.txt"}));
  stale.report(Logger(log_));
  // The text before "level=" is cut off, and the rest is compared whole; 12 / 1048576 gives the
  // mib value.
  EXPECT_EQ(log_->Text().substr(log_->Text().find("level=")),
            "level=INFO msg=\"removed the temporary files of earlier restores that were stopped\" "
            "files=2 bytes=12 mib=1.1444091796875e-05\n");

  // A running process that took the id after the file was last written is
  // not its owner.
  Put(".restore-1-gggggg", "reused");
  // Sets both times to 1000 seconds after the epoch, long before the process that now has id 1 can
  // have started.
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Out(".restore-1-gggggg").c_str(), old, 0), 0);
  staleTemps again;
  again.removeFrom(*h);
  EXPECT_EQ(again.files, 1);
  EXPECT_FALSE(fs::exists(Out(".restore-1-gggggg")));
  // Same id, but written just now, so the running process may well be its owner and the file
  // stays.
  EXPECT_TRUE(fs::exists(Out(".restore-1-cccccc")));
}

// A tree of 300 small files in three folders.
class KilledRestoreTest : public StaleTempsTest {
 protected:
  void SetUp() override {
    std::string pack;
    for (int i = 0; i < 300; ++i) pack += fmt::format("{:04d}", i);
    HandMade(pack);
    // File i holds its own number in four digits at offset i * 4 and goes to folder i % 3: file 4
    // is 1/d1/f004, at offset 16, with content "0004".
    for (int i = 0; i < 300; ++i) {
      Row(fmt::format("1/d{}/f{:03d}", i % 3, i), i * 4, fmt::format("{:04d}", i));
    }
  }
  // With no security platform, the rows need no descriptors.
  Swap<Security*> none_{securityPlatform, nullptr};
};

TEST_F(KilledRestoreTest, TheNextRestoreRemovesWhatAKilledOneLeft) {
  fs::create_directories(Out(""));
  struct Case {
    std::string point;
    int hit;
    size_t left;  // temporaries the kill leaves
  } cases[] = {
      {"restoredFile/flush", 1, 256},  // the first batch is written, none flushed
      {"restoredFile/rename", 11, 246},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    ASSERT_FALSE(testsupport::CrashAt(
        c.point, [&] { return Restore("E:\\out").err; }, c.hit));
    // Makes sure the kill left something; otherwise the tidying below would pass without having
    // done anything.
    ASSERT_EQ(Temps().size(), c.left);
    TreeOptions opt;
    const Logger log(log_);
    opt.Log = &log;
    TreeOutcome t = Restore("E:\\out", opt);
    ASSERT_FALSE(t.err) << t.err.Message();
    EXPECT_EQ(t.stats.Files, 300);
    EXPECT_EQ(Temps(), std::set<std::string>{});
    // Each temporary was fully written with its four bytes before the kill, so 256 of them make
    // 1024 bytes.
    EXPECT_NE(log_->Text().find(fmt::format("msg=\"removed the temporary files of earlier "
                                            "restores that were stopped\" files={} bytes={} ",
                                            c.left, c.left * 4)),
              std::string::npos)
        << log_->Text();
  }

  // A single file's restore tidies the folder it writes.
  ASSERT_FALSE(testsupport::CrashAt("restoredFile/flush", [&] {
    return dirbackup::Restore(kPack, cat_, "1/d0/f000", "E:\\out\\d0\\one").err;
  }));
  ASSERT_EQ(Temps("d0").size(), 1u);
  ReadCount rc = dirbackup::Restore(kPack, cat_, "1/d0/f000", "E:\\out\\d0\\one");
  ASSERT_FALSE(rc.err) << rc.err.Message();
  EXPECT_EQ(Temps(), std::set<std::string>{});
}

// Another restore that is still running keeps its temporary while this one
// restores into the same folders; once it is killed, the next restore
// removes it.
TEST_F(KilledRestoreTest, ARunningRestoresTemporaryIsNeverTouched) {
  // Puts the real check back over the fixture's, which would call the forked process dead and let
  // its temporary be removed.
  Swap<decltype(processAlive)> real(processAlive, platform::ProcessAlive);
  fs::create_directories(Out("d1"));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  // The child opens a temporary, writes part of it, reports through the pipe and then waits to be
  // killed. It leaves by _exit on every path, so that it does not run the test program's own exit
  // handling.
  if (other == 0) {
    Result<sharedFolder> d = restoreFolder("E:\\out\\d1", nullptr);
    if (!d) ::_exit(1);
    Result<restoredFile> f = restoredFile::open(*d, "f001", 0640, 022);
    if (!f || f->write({reinterpret_cast<const uint8_t*>("half"), 4})) ::_exit(2);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // Waits until the temporary exists. The parent has closed its write end, so a child that fails
  // early makes this read return 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  const std::set<std::string> theirs = Temps();
  ASSERT_EQ(theirs.size(), 1u);

  ASSERT_FALSE(Restore("E:\\out").err);
  // The other restore's temporary must be there under the same name, and this restore must have
  // left none of its own.
  EXPECT_EQ(Temps(), theirs);

  ASSERT_EQ(::kill(other, SIGKILL), 0);
  int status = 0;
  // The child must be reaped before the next restore: until then a killed process still holds its
  // id.
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_FALSE(Restore("E:\\out").err);
  EXPECT_EQ(Temps(), std::set<std::string>{});
}

}  // namespace
}  // namespace vellbrim::dirbackup
