/*
 * Checks how the file-run history is stored and published, what becomes of it when the file is
 * damaged or a write fails or is killed, how volumes reach the live state and which destination a
 * summary names. Histories are built from numbered records whose Files count is the number, so a
 * whole list can be compared as a row of integers, both as loadFileRuns reads it back and as the
 * live reporter shows it. No backup runs here; the functions are called directly.
 */
#include "cmd/vellbrim/service_filejob.h"

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "cmd/vellbrim/service_fixture_test.h"
#include "core/files.h"
#include "platform/process.h"
#include "testing/support/crash.h"
#include "testing/support/data.h"

namespace vellbrim::cli {
namespace {

using namespace std::chrono_literals;

const Clock::time_point kAt = Clock::time_point(1741125605123456789ns);  // 2025-03-04 22:00:05.123456789

live::FileRun Record(int n) {
  live::FileRun r;
  r.Job = r.ID = "docs";
  r.At = kAt + std::chrono::seconds(n);
  r.OK = true;
  r.Files = n;
  return r;
}

// The Files counts of a history, in order: the runs' numbers.
std::vector<int64_t> Numbers(const std::vector<live::FileRun>& runs) {
  std::vector<int64_t> out;
  for (const live::FileRun& r : runs) out.push_back(r.Files);
  return out;
}

// Builds the text of a history file newest first, the order in which the program stores it:
// History(1, 3) holds the records 3, 2, 1, with a comma before each but the first.
std::string History(int from, int to) {
  std::string s = "[";
  for (int n = to; n >= from; --n) {
    JsonWriter w;
    Record(n).WriteJson(w);
    s += (n == to ? "" : ",") + w.str();
  }
  return s + "]";
}

class FileRunsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    path_ = fileRunsPath(cfg_path_);
  }
  void Write(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }
  std::vector<int64_t> Live() const {
    auto runs = reporter_->Snapshot().FileRuns;
    return runs ? Numbers(*runs) : std::vector<int64_t>{};
  }

  std::string path_;
  std::shared_ptr<CaptureHandler> logs_ = std::make_shared<CaptureHandler>();
  Logger log_{logs_};
};

TEST_F(FileRunsTest, NewestFirstKeepsTenAndWritesTheLiveStateForm) {
  EXPECT_EQ(path_, (dir_ / "file_runs.json").string());
  for (int n = 1; n <= 11; ++n) recordFileRun(cfg_path_, Record(n), log_);
  const std::vector<int64_t> want{11, 10, 9, 8, 7, 6, 5, 4, 3, 2};
  EXPECT_EQ(Numbers(loadFileRuns(cfg_path_)), want);
  EXPECT_EQ(Live(), want);

  const std::string text = testsupport::ReadText(path_);
  // The first record is number 11: kAt plus 11 seconds turns 22:00:05 into 22:00:16.
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"job\": \"docs\",\n    \"id\": \"docs\",\n"
                               "    \"at\": \"2025-03-04T22:00:16.123456789Z\",\n"
                               "    \"ok\": true,\n    \"files\": 11\n  },\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\n  }\n]")) << text;
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
  EXPECT_EQ(logs_->Text(), "");
}

TEST_F(FileRunsTest, RecordWithoutTimeIsStampedNow) {
  ScopedClock clock(kAt);
  live::FileRun r = Record(1);
  // The zero time means that no time was given; with the clock held at kAt the stamp can be
  // compared exactly.
  r.At = {};
  recordFileRun(cfg_path_, r, log_);
  EXPECT_EQ(loadFileRuns(cfg_path_).at(0).At, kAt);
}

// A cut file or one record of the wrong type costs the whole list, even the records before the
// damage, while unknown keys are passed over.
TEST_F(FileRunsTest, DamagedHistoryReadsEmptyOrFirstTenAndIsReplacedWhole) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<int64_t> read;
  };
  // 1048576 spaces and two brackets: valid JSON, but two bytes over the limit.
  const std::string big = "[" + std::string(fileRunsMaxBytes, ' ') + "]";
  const std::string fifteen = History(1, 15);
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"truncated", fifteen.substr(0, fifteen.size() / 2), {}},
      {"not a list", R"({"job":"docs"})", {}},
      {"wrong type", R"([{"job":"docs","id":"docs","at":"2025-03-04T22:00:05Z","ok":"yes"}])", {}},
      {"bad time", R"([{"job":"docs","id":"docs","at":"yesterday","ok":true}])", {}},
      {"over 1 MiB", big, {}},
      {"fifteen", fifteen, {15, 14, 13, 12, 11, 10, 9, 8, 7, 6}},
      {"unknown keys", R"([{"job":"docs","id":"docs","at":"2025-03-04T22:00:05Z","ok":true,)"
                       R"("files":3,"colour":"red"}])",
       {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    EXPECT_EQ(Numbers(loadFileRuns(cfg_path_)), c.read);
    recordFileRun(cfg_path_, Record(99), log_);
    // The new record goes before whatever could be read, and the file is rewritten from that: for
    // "fifteen" the read gives 15 to 6, and after recording 99 the file holds 99 and 15 to 7.
    std::vector<int64_t> after{99};
    after.insert(after.end(), c.read.begin(), c.read.end());
    if (after.size() > fileRunsKeep) after.resize(fileRunsKeep);
    EXPECT_EQ(Numbers(loadFileRuns(cfg_path_)), after);
  }
  std::filesystem::remove(path_);
  EXPECT_TRUE(loadFileRuns(cfg_path_).empty());
}

TEST_F(FileRunsTest, FailedWriteKeepsTheOldHistoryAndStillShowsTheNewOne) {
  recordFileRun(cfg_path_, Record(1), log_);
  const std::string before = testsupport::ReadText(path_);
  {
    // The write fails as on a full disk until this block ends. The old file must stay byte for
    // byte, while the live list already shows record 2, since it does not depend on the write.
    testsupport::FailAt fail("WriteFileAtomic/write", ENOSPC);
    recordFileRun(cfg_path_, Record(2), log_);
  }
  EXPECT_EQ(testsupport::ReadText(path_), before);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
  EXPECT_EQ(Live(), (std::vector<int64_t>{2, 1}));
  EXPECT_NE(logs_->Text().find("could not save the file run history"), std::string::npos)
      << logs_->Text();
}

// python3's json module reads path: the number of records, or its error.
std::string PythonCount(const std::string& path) {
  // A parser independent of the program's own confirms that the file is whole JSON. On failure the
  // error text is returned, so it appears in the failed comparison.
  platform::ProcessOptions o;
  o.program = "python3";
  o.args = {"-c", "import json,sys; print(len(json.load(open(sys.argv[1]))))", path};
  auto r = platform::RunProcess(Context::Background(), o);
  if (!r) return r.error().Message();
  return r->exit_code == 0 ? r->out : r->err;
}

TEST_F(FileRunsTest, KilledWriteLeavesTheOldOrTheNewHistory) {
  for (const char* point : {"WriteFileAtomic/write", "WriteFileAtomic/flush", "WriteFileAtomic/close",
                            "WriteFileAtomic/rename", "WriteFileAtomic/flush-folder"}) {
    SCOPED_TRACE(point);
    // An empty file reads as no history, so each round starts afresh with records 1 and 2.
    Write("");
    recordFileRun(cfg_path_, Record(1), log_);
    recordFileRun(cfg_path_, Record(2), log_);
    const std::string old_text = testsupport::ReadText(path_);
    liveReporter.store(nullptr);  // the child posts nothing
    ASSERT_FALSE(testsupport::CrashAt(point, [&] {
      recordFileRun(cfg_path_, Record(3), log_);
      return Error{};
    }));
    liveReporter.store(reporter_);
    const std::vector<int64_t> got = Numbers(loadFileRuns(cfg_path_));
    // Either outcome is allowed at each point, but nothing in between: the old file unchanged or
    // the new list in full. A file that reads as empty lands in the else branch and fails there.
    if (got.size() == 2) {
      EXPECT_EQ(testsupport::ReadText(path_), old_text);
    } else {
      EXPECT_EQ(got, (std::vector<int64_t>{3, 2, 1}));
    }
    EXPECT_EQ(PythonCount(path_), std::to_string(got.size()) + "\n");
  }
}

TEST_F(FileRunsTest, VolumesArePublishedOncePerVolumeInOrder) {
  auto result = [](std::string vol, std::string journal, int64_t max) {
    agent::FileBackupResult r;
    r.Volume = std::move(vol);
    r.Journal = std::move(journal);
    r.JournalMaxBytes = max;
    return r;
  };
  // D: comes twice and its first entry wins; the result without a volume is skipped. The order is
  // that of first appearance, so D: stays before C:.
  recordFileVolumes({result("D:", "active", 32 << 20), result("", "", 0), result("C:", "created", 0),
                     result("D:", "inactive", 1)});
  auto vols = reporter_->Snapshot().FileVolumes;
  ASSERT_TRUE(vols);
  ASSERT_EQ(vols->size(), 2u);
  EXPECT_EQ((*vols)[0].Volume, "D:");
  EXPECT_EQ((*vols)[0].Journal, "active");
  EXPECT_EQ((*vols)[0].JournalMaxBytes, 32 << 20);
  EXPECT_EQ((*vols)[1].Volume, "C:");

  // Results without a volume leave the published list alone.
  recordFileVolumes({result("", "", 0)});
  EXPECT_EQ(reporter_->Snapshot().FileVolumes->size(), 2u);
}

TEST(FileRunDestination, NamedDestinationElsePBS) {
  config::Config cfg;
  cfg.PBS.Datastore = " store1 ";
  cfg.Targets["nas"] = config::Target{.Type = "SMB", .Root = "\\\\nas\\b", .Username = "", .Secret = ""};
  cfg.Targets["usb"] = config::Target{.Type = "", .Root = "E:\\b", .Username = "", .Secret = ""};
  struct Case {
    std::vector<std::string> targets;
    bool with_cfg;
    std::optional<runsummary::DestinationInfo> want;
  };
  using D = runsummary::DestinationInfo;
  // Blank names are ignored, and a single name left over decides. Its type comes from the
  // configuration in lower case, SMB as smb, and is local when the type is blank or when the
  // target or the configuration is missing. The datastore name loses its outer spaces.
  const std::vector<Case> cases = {
      {{}, true, D{"store1", "pbs"}},
      {{"", " "}, true, D{"store1", "pbs"}},
      {{}, false, std::nullopt},
      {{"", "nas"}, true, D{"nas", "smb"}},
      {{"usb"}, true, D{"usb", "local"}},
      {{"gone"}, true, D{"gone", "local"}},
      {{"nas"}, false, D{"nas", "local"}},
      {{"nas", "usb"}, true, D{"store1", "pbs"}},  // two destinations: the backup refuses
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.targets));
    auto got = fileRunDestination(c.with_cfg ? &cfg : nullptr, c.targets);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->name, c.want->name);
      EXPECT_EQ(got->type, c.want->type);
    }
  }
}

}  // namespace
}  // namespace vellbrim::cli
