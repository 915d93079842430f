// dir-backup full builds of a generated tree: what it prints, what it
// records, and that every file comes back.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/journal_files.h"
#include "tests/e2e/dirjob.h"

namespace vellbrim::e2e {
namespace {

// Splits text at newlines. A final newline adds no empty entry, but a blank line in the middle
// stays as "", which the expected listing below relies on.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DirBackupTest : public DirJobTest {
 protected:
  // The size in bytes of the volume's journal stream file. The tests expect a backup to record
  // this number as the journal's next position.
  int64_t JournalEnd() const {
    return static_cast<int64_t>(
        std::filesystem::file_size(vol_.StateDir() + "/" + platform::kJournalStreamName));
  }
};

// Runs the same full-build test once per pack format; the parameter is the number handed to
// -format.
class DirBackupFormatTest : public DirBackupTest, public ::testing::WithParamInterface<int> {};

TEST_P(DirBackupFormatTest, BuildsRecordsTheJournalAndRestoresEveryFile) {
  const int format = GetParam();
  // The journal is switched on before the file is created, so that the creation is part of it. An
  // Error that converts to false means success.
  ASSERT_FALSE(vol_.EnableJournal(0xBEEF));
  ASSERT_FALSE(vol_.Create("tree/after the journal.txt", "new"));
  files_["after the journal.txt"] = "new";
  // Read after the last change to the tree and before the backup, so it is the position the backup
  // has to record.
  const int64_t next = JournalEnd();

  RunResult r = Backup({"-format", std::to_string(format)});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::vector<std::string> lines = Lines(r.out);
  std::vector<std::string> want = {
      fmt::format("source C:\\tree: {} files, 0.01 GiB", files_.size()),
      fmt::format("  packed {0}/{0} files", files_.size()),
      "",
      fmt::format("packed {} files, 5 directories", files_.size()),
      "  data      0.01 GiB",
      "  alignment 0.0 MiB of padding",
  };
  // Beyond the fixed lines there must be at least the pack line and the journal line; checking
  // this first keeps the indexing below in range.
  ASSERT_GE(lines.size(), want.size() + 2) << r.out;
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(lines[i], want[i]) << r.out;
  // From here i moves past each line that is present, since the number of lines depends on the
  // format.
  size_t i = want.size();
  // Format 2 stores large.bin's copy and the second zero block once.
  EXPECT_TRUE(lines[i].starts_with(format == 2 ? "  pack      0.00 GiB in " : "  pack      0.01 GiB in "))
      << lines[i];
  EXPECT_TRUE(lines[i++].ends_with(fmt::format("s (format {})", format))) << r.out;
  if (format == 2) {
    // Of 15 blocks in all, 10 are stored and 5 refer to a block already in the pack.
    EXPECT_EQ(lines[i++], "  dedup     49.6% (blocks 10 new, 5 reused)") << r.out;
    EXPECT_TRUE(lines[i++].starts_with("  zstd      ")) << r.out;
  }
  // The rate line is accepted but not required.
  if (lines[i].starts_with("  rate      ")) i++;
  // Exactly one line may remain, so any unexpected extra output fails here.
  ASSERT_EQ(lines.size(), i + 1) << r.out;
  EXPECT_EQ(lines[i], fmt::format("  journal   recorded id=0xbeef next={}", next));

  ExpectEveryFileRestores();

  r = Run({"dir-cat", "-catalog", Catalog(), "-ids"});
  ASSERT_EQ(r.code, 0) << r.err;
  lines = Lines(r.out);
  // The index of the root line, which format 2 prints one line later. After it come the journal
  // line and five id lines, so the listing has 8 lines for format 1 and 9 for format 2.
  const size_t roots = format == 2 ? 2 : 1;
  ASSERT_EQ(lines.size(), roots + 2 + 5) << r.out;
  EXPECT_EQ(lines[0], fmt::format("{} files, {:.1f} MiB", files_.size(), TotalBytes() / 1048576.0));
  EXPECT_EQ(lines[roots], "  root 1   C:/tree");
  EXPECT_EQ(lines[roots + 1], fmt::format("    journal C: id=0xbeef next={}", next));
  EXPECT_TRUE(lines[roots + 2].starts_with("  1/a.txt id=")) << r.out;
  EXPECT_TRUE(lines[roots + 2].ends_with(" size=6")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Formats, DirBackupFormatTest, ::testing::Values(1, 2));

// The journal is never enabled here. The backup must still succeed and restore in full, with a
// note as its first line and no recorded journal position.
TEST_F(DirBackupTest, WithoutJournalTheNoteAndNoJournalLine) {
  RunResult r = Backup();
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "note: no change journal on C: (the volume change journal is not active); the next run "
            "will be a full scan too");
  EXPECT_EQ(r.out.find("journal   recorded"), std::string::npos) << r.out;
  ExpectEveryFileRestores();
}

// The steps build on each other: the first run leaves a format-1 catalogue, and the second meets
// it while asking for format 2.
TEST_F(DirBackupTest, FormatChoices) {
  // 0 means 1.
  RunResult r = Backup({"-format", "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(" (format 1)\n"), std::string::npos) << r.out;

  // A catalogue that describes a format-1 pack keeps it, with a warning.
  r = Backup({"-format", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(" (format 1)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("  dedup"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("  zstd"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("level=WARN"), std::string::npos) << r.err;
  ExpectEveryFileRestores();

  // Uses a new pack and catalogue, since the existing ones would hold the run to format 1 and the
  // number 3 would not be put to the test.
  r = Run({"dir-backup", "-root", Root(), "-pack", "C:\\job3\\tree.pack", "-catalog",
           "C:\\job3\\tree.db", "-format", "3"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(LastLine(r.err), "packing failed: pack format 3 is not one this agent can write");
}

// Mistakes on the command line exit with 2, while a well-formed command whose source cannot be
// read exits with 1.
TEST_F(DirBackupTest, FlagAndSourceErrors) {
  const std::string usage =
      "usage: vellbrim dir-backup -root <dir> -pack <file> -catalog <file> [-incremental]\n";
  RunResult r = Run({"dir-backup", "-root", Root(), "-pack", Pack()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, usage);
  // An empty -root counts as a missing one and gets the same usage line.
  r = Run({"dir-backup", "-root", "", "-pack", Pack(), "-catalog", Catalog()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, usage);
  // The required flags are missing too, but the unreadable value is reported first.
  r = Run({"dir-backup", "-format", "two"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("invalid value \"two\" for flag -format: parse error\n")) << r.err;
  r = Run({"dir-backup", "-h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("pack format for a full build: 1 (one extent per file) or 2 (1 MiB block "
                       "dedup) (default 1)"),
            std::string::npos)
      << r.err;

  r = Run({"dir-backup", "-root", "C:\\missing", "-pack", Pack(), "-catalog", Catalog()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(LastLine(r.err).starts_with("cannot read C:\\missing: ")) << r.err;
}

}  // namespace
}  // namespace vellbrim::e2e
