/*
 * Exercises the spool on a real folder under the test's own directory, with a fake manager
 * answering the flushes. Saving is checked for its bounds, for Windows-form paths, and for what
 * remains when a crash or an I/O error is injected at a named step of the atomic write. Flushing
 * is checked by a table that pairs scripted statuses with what should be delivered, kept and set
 * aside.
 */
#include "report/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "core/files.h"
#include "platform/volumes.h"
#include "report/fake_manager_test.h"
#include "report/send.h"
#include "testing/support/crash.h"

namespace vellbrim::report {
namespace {

using managerfake::Answer;

class SpoolTest : public testing::ManagerTest {
 protected:
  Spool MakeSpool() { return Spool{dir_ / "spool", 0, log_}; }
  // Pending files with names in a known order.
  void Pending(int n) {
    // mkdir must create the folder, so one left from an earlier round has to be removed before
    // this is called.
    ASSERT_EQ(::mkdir((dir_ / "spool").c_str(), 0700), 0);
    for (int i = 0; i < n; ++i) {
      // A single digit keeps the stamp at its fixed width, so n may be at most 10; a body carries
      // the same number as its name, which lets a test check the order of posts.
      dir_.Write(
          "spool/20250101T00000" + std::to_string(i) + "Z-0000000" + std::to_string(i) + ".json",
          "{\"n\":" + std::to_string(i) + "}");
    }
  }
  Config Cfg() {
    Config c;
    c.URL = fake_->URL();
    c.Token = fake_->ReportToken();
    return c;
  }
  int Count(const std::string& message) {
    int n = 0;
    for (const Record& r : log_handler_->Records()) n += r.message == message;
    return n;
  }
};

TEST_F(SpoolTest, SaveIsBoundedAndLeavesStrayFilesAlone) {
  Spool s = MakeSpool();
  s.Max = 0;
  ASSERT_FALSE(s.Save("{}"));
  dir_.Write("spool/.tmp-123456", "half");
  ASSERT_EQ(::mkdir((dir_ / "spool/sub.json").c_str(), 0700), 0);
  // These 20 come on top of the first, 21 in all, so exactly one is dropped. The temporary file
  // and the folder named sub.json take up none of the 20 places.
  for (int i = 1; i < 21; ++i) ASSERT_FALSE(s.Save("{}"));
  EXPECT_EQ(s.Len(), 20);
  EXPECT_EQ(Count("report spool full, dropped oldest"), 1);
  EXPECT_EQ(testsupport::ReadText(dir_ / "spool/.tmp-123456"), "half");

  // Set-aside reports keep their own bound.
  Spool small{s.Dir, 2, log_};
  auto names = small.list();
  ASSERT_TRUE(names.has_value());
  // Three are set aside under a bound of 2: the third pushes out names[0], the oldest, leaving
  // names[1] and names[2].
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(small.reject((*names)[i]));
  auto rejected = small.listSuffix(".json.rejected");
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(*rejected,
            (std::vector<std::string>{(*names)[1] + ".rejected", (*names)[2] + ".rejected"}));
  EXPECT_EQ(Count("report spool rejected set full, dropped oldest"), 1);
}

TEST_F(SpoolTest, WindowsFormFolderGoesThroughTheVolumeMap) {
  platform::VolumeMap map;
  ASSERT_FALSE(map.Put(platform::Volume{"D:", dir_.path(), "NTFS", 1}));
  platform::ScopedVolumeMap scoped(std::move(map));
  Spool s{DefaultSpoolDir("D:\\ProgramData\\vellbrim"), 0, log_};
  // Dir keeps the Windows form; translation happens on each access, and the count below looks in
  // the host folder directly.
  EXPECT_EQ(s.Dir, "D:\\ProgramData\\vellbrim\\report-spool");
  ASSERT_FALSE(s.Save("{}"));
  EXPECT_EQ(s.Len(), 1);
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(dir_ / "ProgramData/vellbrim/report-spool"),
                    std::filesystem::directory_iterator()),
      1);
}

// A report is pending whole or not at all, whatever step a crash or a
// failure stops; a failed save leaves no temporary file. Once published,
// the folder is flushed too, so that a power cut cannot take back a report
// that Save said was kept.
TEST_F(SpoolTest, SaveIsAllOrNothingAndDurable) {
  Spool s = MakeSpool();
  ASSERT_FALSE(s.Save("{\"first\":1}"));
  const std::string first = (*s.list())[0];
  for (const char* point :
       {"WriteFileAtomic/write", "WriteFileAtomic/flush", "WriteFileAtomic/rename"}) {
    SCOPED_TRACE(point);
    ASSERT_FALSE(testsupport::CrashAt(point, [&] { return s.Save("{\"second\":2}"); }));
    EXPECT_EQ(*s.list(), std::vector<std::string>{first});
    {
      testsupport::FailAt fail(point, EIO);
      const Error err = s.Save("{}");
      EXPECT_TRUE(err.Message().starts_with("report: write spool file: ")) << err.Message();
      EXPECT_TRUE(err.Message().ends_with(": Input/output error")) << err.Message();
    }
    EXPECT_EQ(*s.list(), std::vector<std::string>{first});
  }
  EXPECT_EQ(testsupport::ReadText(s.Dir + "/" + first), "{\"first\":1}");
  // Only the crashes left temporary files.
  size_t tmp = 0;
  for (const auto& e : std::filesystem::directory_iterator(s.Dir)) {
    tmp += e.path().filename().string().starts_with(".tmp-");
  }
  EXPECT_EQ(tmp, 3u);

  // Killed after the rename, before the folder flush returns: the step is
  // reached, and the report is already pending whole.
  ASSERT_FALSE(
      testsupport::CrashAt("WriteFileAtomic/flush-folder", [&] { return s.Save("{\"third\":3}"); }));
  std::vector<std::string> names = *s.list();
  ASSERT_EQ(names.size(), 2u);
  // Both saves may fall in the same second, where the random part of the name decides the order,
  // so third is found by elimination.
  const std::string& third = names[0] == first ? names[1] : names[0];
  EXPECT_EQ(testsupport::ReadText(s.Dir + "/" + third), "{\"third\":3}");
}

TEST_F(SpoolTest, SaveFailures) {
  dir_.Write("file", "x");
  Spool under_file{dir_ / "file/spool", 0, log_};
  // The parent is a regular file, so the folder can't be made; Len meets the same obstacle and
  // gives 0.
  EXPECT_TRUE(under_file.Save("{}").Message().starts_with("report: create spool dir: "));
  EXPECT_EQ(under_file.Len(), 0);
  EXPECT_EQ(Spool{}.Save("{}").Message(), "report: no spool directory configured");
  const FlushResult none = Spool{dir_ / "absent", 0, {}}.Flush(Context::Background(), Cfg(), log_);
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.delivered + none.remaining, 0);
}

TEST_F(SpoolTest, FlushOutcomes) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // scripted answers, in order
    int delivered, remaining;
    bool failed;
    int posts;
    int rejected;
  };
  // In the middle row 200 delivers the first of three files and 503 stops at the second, leaving 2
  // after 2 posts. In the first row 422 sets its file aside and the pass goes on, so 2 are
  // delivered and none remain.
  const Case cases[] = {
      {"refused one set aside", {200, 422, 200}, 2, 0, false, 3, 1},
      {"retryable stops", {200, 503}, 1, 2, true, 2, 0},
      {"token refused keeps all", {401}, 0, 4, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "spool");
    const size_t before = fake_->Requests().size();
    // Only the 401 row has a single status; its four files show that one refusal stops the pass
    // with the rest unposted.
    Pending(c.statuses.size() == 1 ? 4 : 3);
    for (int st : c.statuses) fake_->Script(managerfake::kReports, Answer{st, "{}", {}});
    const FlushResult r = MakeSpool().Flush(Context::Background(), Cfg(), log_);
    EXPECT_EQ(r.delivered, c.delivered);
    EXPECT_EQ(r.remaining, c.remaining);
    EXPECT_EQ(static_cast<bool>(r.err), c.failed) << r.err.Message();
    const auto seen = fake_->Requests();
    ASSERT_EQ(seen.size() - before, static_cast<size_t>(c.posts));
    std::set<int> ports;
    for (size_t i = before; i < seen.size(); ++i) {
      ports.insert(seen[i].client_port);
      EXPECT_EQ(seen[i].body, "{\"n\":" + std::to_string(i - before) + "}");
    }
    // One client port for all posts means that they shared a connection.
    EXPECT_EQ(ports.size(), 1u);
    EXPECT_EQ(MakeSpool().listSuffix(".json.rejected")->size(), static_cast<size_t>(c.rejected));
  }
}

}  // namespace
}  // namespace vellbrim::report
