// usn-probe over the journal stand-in of a test volume.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/journal_files.h"
#include "testing/volume_fake/fake_volume.h"
#include "tests/e2e/e2e.h"

namespace vellbrim::e2e {
namespace {

// Runs usn-probe as a child process against a fake volume whose journal is a file on disk, then
// compares its exit code, stdout and stderr with exact text. Each test starts with a fresh volume
// and a fresh home directory. Header and End read the journal file at the moment they are called,
// so expected text must be built after the journal change it describes.
class UsnProbeTest : public ::testing::Test {
 protected:
  RunResult Probe(std::vector<std::string> args) {
    args.insert(args.begin(), "usn-probe");
    platform::ProcessOptions opts;
    opts.program = VB_VELLBRIM_EXE;
    opts.args = std::move(args);
    opts.env = {{"ProgramData", home_.path()}, {"TZ", "UTC"}, {"VELLBRIM_VOLUMES", vol_.MapFile()}};
    opts.timeout = std::chrono::minutes(1);
    return RunToEnd(opts);
  }
  // The next USN is the byte size of the journal stream, so USNs here are offsets into that file.
  int64_t End() const {
    return static_cast<int64_t>(std::filesystem::file_size(vol_.StateDir() + "/" + platform::kJournalStreamName));
  }
  std::string Header() const {
    Result<platform::JournalFile> j = platform::LoadJournalFile(vol_.StateDir());
    EXPECT_TRUE(j);
    // When the journal cannot be loaded, the id and first USN fall back to 0, so the test fails
    // without reading an empty result.
    return fmt::format("journal  id=0x{:016x} first={} next={}\n", j ? j->id : 0, j ? j->first_usn : 0, End());
  }

  TempDir home_;
  volume_fake::FakeVolume vol_;
};

TEST_F(UsnProbeTest, WithoutJournalThenEnabled) {
  RunResult r = Probe({"-volume", "C:"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "C: has no change journal, so incremental backups cannot be trusted there.\n"
            "Create it with: vellbrim usn-probe -volume C: -enable\n");

  // Without -volume the probe works on C:. Header runs after it and so sees the journal just
  // created.
  r = Probe({"-enable"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "journal created on C:\n" + Header() +
                       "reading from the current end of the journal (0)\n"
                       "read 0 record(s)\n");
}

TEST_F(UsnProbeTest, PrintsRecordsAndFailures) {
  ASSERT_FALSE(vol_.EnableJournal(0xFEED));
  ASSERT_FALSE(vol_.Mkdir("docs"));
  // Taken after Mkdir, so the folder's own records lie before the starting point and stay out of
  // the expected output.
  const int64_t since = End();
  ASSERT_FALSE(vol_.Create("docs\\a.txt", "x"));
  const uint64_t id = vol_.ID("docs\\a.txt"), parent = vol_.ID("docs");
  // One Create with content leaves three records, 72 bytes apart for this file name.
  const std::string records = fmt::format(
      "  usn={} id={} parent={} create                       a.txt\n"
      "  usn={} id={} parent={} data-extend,create           a.txt\n"
      "  usn={} id={} parent={} data-extend,create           a.txt\n",
      since, id, parent, since + 72, id, parent, since + 144, id, parent);

  RunResult r = Probe({"-since", std::to_string(since)});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Header() + records + "read 3 record(s)\n");

  // Watching: the count is that of the last read only.
  r = Probe({"-since", std::to_string(since), "-watch", "1s"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Header() + records + "read 0 record(s)\n");

  // USN 8 now lies before the first valid one, 4096. The header still reaches stdout because it is
  // printed before the read fails.
  ASSERT_FALSE(vol_.Rollover(4096));
  r = Probe({"-volume", "c", "-since", "8"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, Header());
  EXPECT_EQ(r.err, "read failed: the journal has rolled over: asked from 8 but the first valid USN is 4096\n");

  r = Probe({"-volume", "Q:"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "cannot open the journal: open \\\\.\\Q:: The system cannot find the file specified.\n");
  r = Probe({"-volume", "Q:", "-enable"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cannot enable the journal: open \\\\.\\Q:: The system cannot find the file specified.\n");
  r = Probe({"-since", "x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("invalid value \"x\" for flag -since")) << r.err;
}

}  // namespace
}  // namespace vellbrim::e2e
