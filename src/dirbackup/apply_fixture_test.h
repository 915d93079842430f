// The fixture of the change-list tests: a volume stand-in with a journal
// and the folders C:\Data and C:\Other, and a catalogue and pack in a
// temporary job folder, in the format the test is run with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "core/clock.h"
#include "dirbackup/apply.h"
#include "dirbackup/fixture_test.h"
#include "dirbackup/journal.h"
#include "dirbackup/packformat.h"
#include "dirbackup/restore.h"
#include "dirbackup/space.h"
#include "dirbackup/writer.h"
#include "platform/winerror.h"
#include "testing/support/data.h"
#include "testing/support/temp_dir.h"
#include "testing/volume_fake/fake_volume.h"

namespace vellbrim::dirbackup {


constexpr int64_t kMiB = int64_t{1} << 20;

class ApplyTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    cat_ = std::move(OpenCatalog(dir_ / "tree.db").value());
    ASSERT_FALSE(setPackFormat(cat_, GetParam()));
    Logger::SetDefault(Logger());
    ASSERT_FALSE(vol_.EnableJournal(0x55));
    ASSERT_FALSE(vol_.Mkdir("Data"));
    ASSERT_FALSE(vol_.Mkdir("Other"));
    // The job folder is on no mapped volume.
    freeSpace = [](const std::string&) -> Result<FreeBytes> {
      return FreeBytes{uint64_t{1} << 50, "J:"};
    };
  }
  void TearDown() override {
    openForReading = saved_open_;
    freeSpace = saved_free_;
    spaceRecheckBytes = saved_recheck_;
    EXPECT_FALSE(cat_.Close());
    Logger::SetDefault(saved_log_);
  }

  std::string Pack() const { return dir_ / "tree.pack"; }
  std::string Text() const { return log_->Text(); }

  // Applies a list naming every file below Data and records the cursor:
  // the state a full build leaves.
  void Seed() {
    Changes ch;
    for (const auto& e : std::filesystem::recursive_directory_iterator(vol_.HostPath("Data"))) {
      if (!e.is_regular_file()) continue;
      std::string rel = e.path().lexically_relative(vol_.Root()).string();
      std::replace(rel.begin(), rel.end(), '/', '\\');
      ch.Modified.push_back("C:\\" + rel);
    }
    Result<JournalPosition> pos = JournalState("C:");
    ASSERT_TRUE(pos);
    ch.JournalID = pos->journalID;
    ch.NextUSN = pos->next;
    ch.Volume = "C:";
    ApplyResult r = Apply(ch);
    ASSERT_FALSE(r.err) << r.err.Message();
  }

  ApplyResult Apply(const Changes& ch) {
    return ApplyChanges("C:\\Data", Pack(), cat_, ch, &logger_);
  }
  // The list since the recorded cursor, applied.
  ApplyResult Update() {
    Result<Changes> ch = JournalChanges(Context::Background(), "C:\\Data", cat_, &logger_);
    if (!ch) return {{}, ch.error()};
    return Apply(*ch);
  }
  Changes ListOf(std::initializer_list<std::string> modified,
                 std::initializer_list<std::string> deleted = {}) {
    Changes ch;
    ch.Modified = modified;
    ch.Deleted = deleted;
    return ch;
  }

  std::map<std::string, File> Rows() {
    std::map<std::string, File> rows;
    EXPECT_FALSE(cat_.Walk([&](const File& f) -> Error {
      rows[f.Path] = f;
      return {};
    }));
    return rows;
  }
  std::string Cursor() { return Cli(dir_ / "tree.db", "SELECT value FROM meta WHERE key='usn:C:'"); }

  // Every row restores equal to its live file, and every live file below
  // Data has a row.
  void ExpectMirror() {
    std::map<std::string, File> rows = Rows();
    size_t live = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(vol_.HostPath("Data"))) {
      if (!e.is_regular_file()) continue;
      ++live;
      const std::string key = "1/" + e.path().lexically_relative(vol_.HostPath("Data")).string();
      EXPECT_TRUE(rows.contains(key)) << key;
    }
    EXPECT_EQ(rows.size(), live);
    for (const auto& [key, f] : rows) {
      const std::string out = dir_ / "restored";
      ReadCount rc = Restore(Pack(), cat_, key, out);
      ASSERT_FALSE(rc.err) << key << ": " << rc.err.Message();
      EXPECT_EQ(testsupport::ReadText(out), testsupport::ReadText(vol_.HostPath("Data/" + key.substr(2))))
          << key;
      std::filesystem::remove(out);
    }
  }

  void FailOpens(std::function<bool(const std::string&)> when) {
    openForReading = [when, real = saved_open_](const std::string& p)
        -> Result<std::unique_ptr<PackFile>> {
      if (when(p)) return Fail(Error::Of(platform::WinError{32}));
      return real(p);
    };
  }

  ScopedClock clock_{Clock::time_point(std::chrono::seconds(1700000000))};
  testsupport::TempDir dir_;
  volume_fake::FakeVolume vol_;
  Catalog cat_;
  std::shared_ptr<CaptureHandler> log_ = std::make_shared<CaptureHandler>();
  Logger logger_{log_};
  Logger saved_log_ = Logger::Default();
  decltype(openForReading) saved_open_ = openForReading;
  FreeSpaceFunc saved_free_ = freeSpace;
  int64_t saved_recheck_ = spaceRecheckBytes;
};

}  // namespace vellbrim::dirbackup
