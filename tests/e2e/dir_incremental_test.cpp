// dir-backup -incremental from the journal stand-in and -reconcile by
// walking: the catalogue follows creations, changes, renames and
// deletions, and a run that cannot trust the journal says what it does.
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dirbackup/catalog.h"
#include "tests/e2e/dirjob.h"

namespace vellbrim::e2e {
namespace {

class DirIncrementalTest : public DirJobTest, public ::testing::WithParamInterface<int> {
 protected:
  // The pack's size on disk, sealed segments included.
  int64_t PackSize() const {
    int64_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(Host(""))) {
      const std::string name = e.path().filename();
      // Prefix and suffix together take in tree.pack and any segment named like it, and pass over
      // a neighbour such as tree.db.
      if (name.starts_with("tree") && name.ends_with(".pack")) n += e.file_size();
    }
    return n;
  }
  // Keeps the first line of output, because a format 2 row is followed by a line about its blocks.
  // The code is checked with EXPECT since a fatal gtest assertion cannot stand in a function that
  // returns a value.
  std::string Row(const std::string& key) {
    RunResult r = Run({"dir-cat", "-catalog", Catalog(), "-path", key});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }
};

TEST_P(DirIncrementalTest, FollowsTheJournal) {
  // The journal has to run before the build, or the catalogue gets no cursor and the -incremental
  // run below turns into a full scan. The volume calls return something that tests true on
  // failure, hence ASSERT_FALSE around them.
  ASSERT_FALSE(vol_.EnableJournal(0xC0FFEE));
  Build(GetParam());
  // Row and pack size are taken before the edits; the checks on the renamed file compare against
  // both.
  const std::string large_row = Row("big/large.bin");
  const int64_t pack_before = PackSize();

  // Created, changed in place, renamed, deleted, and a folder renamed.
  Put("new file.txt", "brand new\n");
  // Five bytes are overwritten at offset 0 and the newline stays, so "alpha\n" becomes "ALPHA\n"
  // at the same six bytes. A run that looked at sizes alone would miss this change.
  ASSERT_FALSE(vol_.Write("tree/a.txt", 0, "ALPHA"));
  files_["a.txt"] = "ALPHA\n";
  ASSERT_FALSE(vol_.Rename("tree/big/large.bin", "tree/big/renamed large.bin"));
  // Copy first, erase second: after the erase, operator[] on the old key would insert an empty
  // string and the expected content would be lost.
  files_["big/renamed large.bin"] = files_["big/large.bin"];
  files_.erase("big/large.bin");
  ASSERT_FALSE(vol_.Remove("tree/z last.txt"));
  files_.erase("z last.txt");
  // The volume sees one rename, of the folder, but the key of the file inside changes with it. The
  // catalogue must move that file too although nothing touched it directly.
  ASSERT_FALSE(vol_.Rename("tree/Ünïcödé", "tree/Ünïcödé moved"));
  files_["Ünïcödé moved/naïve café.txt"] = files_["Ünïcödé/naïve café.txt"];
  files_.erase("Ünïcödé/naïve café.txt");

  RunResult r = Backup({"-incremental"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::istringstream lines(r.out);
  std::string first, second, rest;
  std::getline(lines, first);
  std::getline(lines, second);
  // With '\0' as the delimiter this takes whatever is left, newlines included, so an empty rest
  // proves that the run printed two lines and no more.
  std::getline(lines, rest, '\0');
  EXPECT_TRUE(first.starts_with("incremental: ")) << r.out;
  // Pins the rename count, while the number in front of " deleted" is left open.
  EXPECT_NE(first.find(" deleted, 1 renamed"), std::string::npos) << first;
  // The renamed file is hashed again but its content is not appended.
  EXPECT_TRUE(second.starts_with("  read ")) << second;
  // One decimal of a MiB hides the few small bytes that were added, but large.bin is 3 MiB and 123
  // bytes, so appending it again would show here.
  EXPECT_NE(second.find(", appended 0.0 MiB in "), std::string::npos) << second;
  EXPECT_EQ(rest, "");
  // The same rule measured on disk: growth must stay under 1 MiB, which a second copy of large.bin
  // would exceed about three times over.
  EXPECT_LT(PackSize() - pack_before, 1 << 20);
  // A format 1 row holds a byte offset into the pack. A format 2 row prints offset=-1, and the sum
  // below would mean nothing for it.
  if (GetParam() == 1) {
    // The renamed row points at an extent that was in the pack before.
    const std::string renamed = Row("big/renamed large.bin");
    // 8 is the length of " offset=", so the text from here on starts with the digits; stoll stops
    // at the space after them.
    const size_t at = renamed.find(" offset=") + 8;
    // Offset plus 3145728 + 123 = 3145851 bytes is the end of the extent. An end beyond the old
    // pack size would mean the content had been written again.
    EXPECT_LE(std::stoll(renamed.substr(at)) + (3 << 20) + 123, pack_before) << renamed;
    // Compares from " sha=" to the end of the line, so the part of the row before it, with the new
    // path, may differ.
    EXPECT_EQ(renamed.substr(renamed.find(" sha=")), large_row.substr(large_row.find(" sha=")));
  }
  ExpectEveryFileRestores();
  RunResult gone = Run({"dir-cat", "-catalog", Catalog(), "-path", "z last.txt"});
  EXPECT_EQ(gone.code, 1);
  RunResult listed = Run({"dir-restore", "-pack", Pack(), "-catalog", Catalog(), "-list"});
  // The listing has one line per file, so an old name left behind by a rename or deletion would
  // make the count too high.
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), files_.size()) << listed.out;

  // Nothing changed since: nothing is read.
  r = Backup({"-incremental"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("incremental: 0 record(s), 0 file(s) considered")) << r.out;
}

TEST_P(DirIncrementalTest, ReconcileRepairsWhatTheJournalMissed) {
  Build(GetParam());
  // Started after the build, so the catalogue holds no cursor, then stopped again so that the two
  // edits below go unrecorded. Only a walk can find them.
  ASSERT_FALSE(vol_.EnableJournal(7));
  // Changed while no journal was kept.
  ASSERT_FALSE(vol_.Disable());
  ASSERT_FALSE(vol_.Create("tree/nested/unseen.txt", "unseen\n"));
  files_["nested/unseen.txt"] = "unseen\n";
  ASSERT_FALSE(vol_.Remove("tree/empty.dat"));
  files_.erase("empty.dat");
  ASSERT_FALSE(vol_.EnableJournal(8));
  // One file was added and one removed, so the number on disk now equals the number in the
  // catalogue. That is why the first line is expected to show the same figure twice.
  const int on_disk = static_cast<int>(files_.size());

  // -reconcile wins over -incremental.
  RunResult r = Backup({"-incremental", "-reconcile"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 3u) << r.out;
  EXPECT_EQ(got[0], fmt::format("reconciled: {} on disk, {} were in the catalogue", on_disk,
                                on_disk));
  // unseen.txt is the one added and empty.dat the one forgotten; the rest, on_disk - 1, were there
  // before and did not change.
  EXPECT_EQ(got[1], fmt::format("  changed or added 1, unchanged {}, forgotten 1, extents reused 0",
                                on_disk - 1));
  EXPECT_TRUE(got[2].starts_with("  read ")) << got[2];
  ExpectEveryFileRestores();

  // The cursor recorded before the walk makes the next run incremental.
  RunResult cat = Run({"dir-cat", "-catalog", Catalog()});
  // The id is that of the second journal, 8, and next=0 because it was started after the edits and
  // holds no record yet. The incremental run that follows therefore has nothing to read.
  EXPECT_NE(cat.out.find("    journal C: id=0x8 next=0\n"), std::string::npos) << cat.out;
  r = Backup({"-incremental"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("incremental: 0 record(s)")) << r.out;
}

// Runs each TEST_P above once per pack format.
INSTANTIATE_TEST_SUITE_P(Formats, DirIncrementalTest, ::testing::Values(1, 2));

TEST_F(DirJobTest, IncrementalWithoutACursorBuildsInFull) {
  ASSERT_FALSE(vol_.EnableJournal(5));
  // The first run of a job whose folder does not exist yet.
  RunResult r = Backup({"-incremental"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The expected text spans the newline, which ties the reason to the source line right after it
  // and leaves no room for another message between them.
  EXPECT_TRUE(r.out.starts_with("there is no pack to be incremental against — doing a full "
                                "build\nsource C:\\tree: "))
      << r.out;

  // A catalogue and pack built while no journal was kept have no cursor.
  ASSERT_FALSE(vol_.Disable());
  // A pack and catalogue of their own, because the run above recorded a cursor in the usual pair.
  const std::vector<std::string> job = {"-root", Root(), "-pack", "C:\\job\\cursorless.pack",
                                        "-catalog", "C:\\job\\cursorless.db"};
  std::vector<std::string> args = {"dir-backup"};
  args.insert(args.end(), job.begin(), job.end());
  r = Run(args);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_FALSE(vol_.EnableJournal(5));
  args.push_back("-incremental");
  r = Run(args);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("no usable journal (a full scan is needed: the change journal "
                                "cannot be trusted) — doing a full scan\nsource C:\\tree: "))
      << r.out;
  // The full scan that replaces the incremental run records a cursor, so the job can be
  // incremental from then on.
  EXPECT_NE(r.out.find("  journal   recorded id=0x5 next=0\n"), std::string::npos) << r.out;
  ExpectEveryFileRestores();
}

// A root the catalogue never held has no rows to compare the journal with:
// its files that the journal does not name are packed too.
TEST_F(DirJobTest, IncrementalOfANewRootBuildsItInFull) {
  ASSERT_FALSE(vol_.Mkdir("other"));
  std::map<std::string, std::string> other;
  for (int i = 0; i < 50; i++) {
    const std::string key = fmt::format("f{:02}.txt", i);
    other[key] = testsupport::RandomBytes(100 + static_cast<size_t>(i), static_cast<uint64_t>(i));
    ASSERT_FALSE(vol_.Create("other/" + key, other[key]));
  }
  // The order sets up the trap: 50 files exist before the journal starts and new.txt comes after
  // it. Build(1) gives the catalogue a cursor, but for tree. A run that trusted the journal for
  // this root would pack 1 file instead of 51.
  ASSERT_FALSE(vol_.EnableJournal(5));
  Build(1);
  other["new.txt"] = "new\n";
  ASSERT_FALSE(vol_.Create("other/new.txt", other["new.txt"]));

  RunResult r = Run({"dir-backup", "-root", "C:\\other", "-pack", Pack(), "-catalog", Catalog(),
                     "-incremental"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("no usable journal (C:\\other is new to this catalogue: a full "
                                "scan is needed"))
      << r.out;
  EXPECT_NE(r.out.find("  packed 51/51 files\n"), std::string::npos) << r.out;
  // Swaps the expectation, so that the restore check covers the 51 files of the new root and not
  // those of tree.
  files_ = other;
  ExpectEveryFileRestores();
}

// A pack that is gone or shorter than its catalogue says cannot be appended
// to: -incremental and -reconcile build in full instead, and every file
// restores.
TEST_F(DirJobTest, LostOrTruncatedPackBuildsInFull) {
  // Both modes must give the same reason. A lost pack reads alike in either format, while a
  // truncated one is noticed differently: format 1 by how far its rows reach, format 2 by what the
  // catalogue describes.
  const struct {
    int format;
    bool lost;  // else truncated to half
    const char* mode;
    const char* reason;
  } cases[] = {
      {1, true, "-incremental", "there is no pack to be incremental against"},
      {1, true, "-reconcile", "there is no pack to be incremental against"},
      {2, true, "-incremental", "there is no pack to be incremental against"},
      {2, true, "-reconcile", "there is no pack to be incremental against"},
      {1, false, "-incremental", "the catalogue's rows reach byte "},
      {1, false, "-reconcile", "the catalogue's rows reach byte "},
      {2, false, "-incremental", "this catalogue describes "},
      {2, false, "-reconcile", "this catalogue describes "},
  };
  // Keeps a usable journal throughout, so that the pack's state and not a missing cursor is what
  // forces the full build.
  ASSERT_FALSE(vol_.EnableJournal(5));
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("format {} {} {}", c.format, c.lost ? "lost" : "truncated", c.mode));
    // Clears the job folder, so no case starts from the pack or catalogue of the case before it,
    // which may be of the other format.
    std::filesystem::remove_all(Host(""));
    Build(c.format);
    if (c.lost) {
      // remove returns true only if the file was there, which also confirms that the build wrote
      // the pack. The catalogue stays and now describes a pack that is gone.
      ASSERT_TRUE(std::filesystem::remove(Host("tree.pack")));
    } else {
      std::filesystem::resize_file(Host("tree.pack"), std::filesystem::file_size(Host("tree.pack")) / 2);
    }
    // The format is passed again because this run ends as a full build and should write the format
    // the case is about.
    RunResult r = Backup({c.mode, "-format", std::to_string(c.format)});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with(c.reason)) << r.out;
    EXPECT_NE(r.out.find(" — doing a full build\nsource C:\\tree: "), std::string::npos) << r.out;
    ExpectEveryFileRestores();
  }
}

// A root given as a path of this host is walked where it lies.
TEST_F(DirJobTest, ReconcileOfAHostPathRoot) {
  // Pack and catalogue are host paths too, so the job does not go through the C: names the other
  // tests use.
  const std::vector<std::string> job = {"dir-backup", "-root", vol_.HostPath("tree"), "-pack",
                                        Host("tree.pack"), "-catalog", Host("tree.db")};
  ASSERT_FALSE(vol_.Mkdir("job"));
  RunResult r = Run(job);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  Put("added.txt", "added\n");
  std::vector<std::string> args = job;
  args.push_back("-reconcile");
  r = Run(args);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // added.txt is already in files_, so size() is what lies on disk and size() - 1 is both what the
  // catalogue held and what is unchanged; {1} is used twice for that.
  EXPECT_TRUE(r.out.starts_with(fmt::format("reconciled: {0} on disk, {1} were in the catalogue\n"
                                            "  changed or added 1, unchanged {1},",
                                            files_.size(), files_.size() - 1)))
      << r.out;
  ExpectEveryFileRestores();
}

TEST_F(DirJobTest, IncrementalWithoutAJournalBuildsInFull) {
  ASSERT_FALSE(vol_.EnableJournal(5));
  Build(1);
  // Here the catalogue does have a cursor, but the journal it belongs to is no longer active. The
  // run scans in full and has no new cursor to record, so the one after it cannot be incremental
  // either.
  ASSERT_FALSE(vol_.Disable());
  RunResult r = Backup({"-incremental"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("no usable journal (")) << r.out;
  EXPECT_NE(r.out.find("note: no change journal on C: (the volume change journal is not active); "
                       "the next run will be a full scan too\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("journal   recorded"), std::string::npos) << r.out;
}

TEST_F(DirJobTest, IncrementalAfterRolloverFailsUntilReconciled) {
  ASSERT_FALSE(vol_.EnableJournal(5));
  // Gives the journal a record before the build takes its cursor; two.txt then comes after the
  // cursor, in the part that the rollover drops.
  ASSERT_FALSE(vol_.Create("tree/one.txt", "1"));
  files_["one.txt"] = "1";
  Build(1);
  ASSERT_FALSE(vol_.Create("tree/two.txt", "2"));
  files_["two.txt"] = "2";
  ASSERT_FALSE(vol_.Rollover(1 << 30));

  RunResult r = Backup({"-incremental"});
  // Unlike a missing journal, a rolled over one does not fall back to a full scan: the run stops
  // with code 1 and prints nothing on standard output.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(LastLine(r.err).starts_with("cannot read the journal: ")) << r.err;
  EXPECT_NE(r.err.find("the journal has rolled over: asked from "), std::string::npos) << r.err;

  // The walk finds two.txt without the journal and records a fresh cursor, which is why the next
  // incremental run sees 0 records.
  r = Backup({"-reconcile"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Backup({"-incremental"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("incremental: 0 record(s)")) << r.out;
  ExpectEveryFileRestores();
}

TEST_F(DirJobTest, UnfinishedBuildTurnsIncrementalIntoAFullBuild) {
  ASSERT_FALSE(vol_.EnableJournal(5));
  Build(2);
  {
    // Sets the mark in an otherwise finished catalogue. It is closed before the command opens the
    // same file.
    Result<dirbackup::Catalog> cat = dirbackup::OpenCatalog(Catalog());
    ASSERT_TRUE(cat);
    ASSERT_FALSE(cat->markBuildIncomplete());
    ASSERT_FALSE(cat->Close());
  }
  RunResult r = Backup({"-incremental"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("the previous build did not finish; rebuilding before any "
                                "incremental or reconcile\nsource C:\\tree: "))
      << r.out;
  // The journal is usable here, so a complaint about it would mean that the unfinished build was
  // not the deciding reason.
  EXPECT_EQ(r.out.find("no usable journal"), std::string::npos) << r.out;
  ExpectEveryFileRestores();
}

}  // namespace
}  // namespace vellbrim::e2e
