// The journal and the file-id lookups over the volume stand-in, driven by the
// test volume.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/files.h"
#include "core/syserror.h"
#include "platform/journal_files.h"
#include "platform/process.h"
#include "platform/volumes.h"
#include "testing/volume_fake/fake_volume.h"
#include "usn/ids.h"
#include "usn/journal.h"
#include "usn/plan.h"

namespace vellbrim::usn {
namespace {

using volume_fake::FakeVolume;

// Must match what read_journal.py prints character for character, because the test below compares
// both outputs as whole strings. A change of format here needs the same change in the script.
std::string Line(const Record& r) {
  return fmt::format("{} {} {} {:#x} {:#x} {}", r.USN, r.FileID, r.ParentID, r.Reason, r.Attrs, r.Name);
}

// Gives a test its own fake volume, mapped as C:, whose journal has the id 0x1234. Calls on the
// volume return an Error that converts to true when something went wrong, which is why success is
// written as ASSERT_FALSE throughout.
class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(vol_.EnableJournal(0x1234)); }

  Journal MustOpen() {
    Result<Journal> j = Open("C:");
    EXPECT_TRUE(j) << j.error().Message();
    // A failed open has been reported by the expectation above; the empty Journal lets the
    // function return without moving a value out of an error.
    return j ? std::move(*j) : Journal();
  }
  std::string Stream() const { return vol_.StateDir() + "/" + platform::kJournalStreamName; }

  // Declared before vol_, so the time is fixed before the volume is built and stays fixed until
  // the volume is gone.
  ScopedClock clock_{Clock::time_point(std::chrono::seconds(1700000000))};
  FakeVolume vol_;
};

TEST_F(VolumeTest, RecordsOfCreateRenameAndDelete) {
  ASSERT_FALSE(vol_.Mkdir("docs"));
  ASSERT_FALSE(vol_.Create("docs\\a.txt", "hello"));
  // The ids are taken while these paths still exist: the rename and the removal below leave
  // nothing under "docs\a.txt" to look up.
  const uint64_t root = vol_.ID(""), docs = vol_.ID("docs"), file = vol_.ID("docs\\a.txt");
  ASSERT_FALSE(vol_.Rename("docs\\a.txt", "docs\\b.txt"));
  ASSERT_FALSE(vol_.Remove("docs\\b.txt"));

  Journal j = MustOpen();
  EXPECT_EQ(j.State.ID, 0x1234u);
  EXPECT_EQ(j.State.FirstUSN, 0);
  // A USN is a byte position in the stream, so the next one equals the size of the stream file.
  EXPECT_EQ(j.State.NextUSN, static_cast<int64_t>(std::filesystem::file_size(Stream())));
  Drained d = j.Drain(Context::Background(), 0);
  ASSERT_FALSE(d.err) << d.err.Message();
  EXPECT_EQ(d.next, j.State.NextUSN);

  struct Want {
    uint64_t id, parent;
    uint32_t reason, attrs;
    std::string name;
  };
  // Reasons pile up until the file is closed, and the closing record repeats them with 0x80000000
  // added: creating with content gives 0x100, 0x102, 0x80000102. A rename writes the old name with
  // 0x1000, then the new name with 0x2000 and a closing record. The removal is a single closing
  // record with 0x200.
  const Want want[] = {
      {docs, root, 0x100, 0x10, "docs"},
      {docs, root, 0x80000100, 0x10, "docs"},
      {file, docs, 0x100, 0x20, "a.txt"},
      {file, docs, 0x102, 0x20, "a.txt"},
      {file, docs, 0x80000102, 0x20, "a.txt"},
      {file, docs, 0x1000, 0x20, "a.txt"},
      {file, docs, 0x2000, 0x20, "b.txt"},
      {file, docs, 0x80002000, 0x20, "b.txt"},
      {file, docs, 0x80000200, 0x20, "b.txt"},
  };
  ASSERT_EQ(d.records.size(), std::size(want));
  int64_t usn = 0;
  std::string lines;
  for (size_t i = 0; i < d.records.size(); ++i) {
    const Record& r = d.records[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.USN, usn);
    EXPECT_EQ(r.FileID, want[i].id);
    EXPECT_EQ(r.ParentID, want[i].parent);
    EXPECT_EQ(r.Reason, want[i].reason);
    EXPECT_EQ(r.Attrs, want[i].attrs);
    EXPECT_EQ(r.Name, want[i].name);
    // An exact comparison works because the clock stands still during the test.
    EXPECT_EQ(r.When, Now());
    // A record takes 60 bytes and two for each UTF-16 unit, rounded up to a multiple of 8: "docs"
    // needs 68 and takes 72, "a.txt" needs 70 and also takes 72. Name.size() counts UTF-8 bytes,
    // which equals the number of units because these names are ASCII.
    usn += static_cast<int64_t>((60 + 2 * r.Name.size() + 7) / 8 * 8);
    lines += Line(r) + "\n";
  }

  // A reader written apart from this code sees the same stream.
  platform::ProcessOptions py;
  py.program = "python3";
  py.args = {std::string(VB_USN_TESTDATA) + "/read_journal.py", Stream()};
  Result<platform::ProcessResult> out = platform::RunProcess(Context::Background(), py);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->exit_code, 0) << out->err;
  EXPECT_EQ(out->out, lines);

  // From the middle: the records from there on.
  Result<Batch> b = j.ReadSince(d.records[5].USN);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->records.size(), 4u);
  EXPECT_EQ(b->records[0].Reason, 0x1000u);
  EXPECT_EQ(b->next, j.State.NextUSN);
  // From inside a record: the records after it.
  b = j.ReadSince(d.records[5].USN + 8);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->records.size(), 3u);
  EXPECT_EQ(b->records[0].USN, d.records[6].USN);
  EXPECT_FALSE(j.Close());
}

TEST_F(VolumeTest, WritesTruncationsAndAttributes) {
  ASSERT_FALSE(vol_.Create("f", "0123"));
  // The present size is the USN that the next record will get, so draining from here leaves out
  // the records of the creation.
  const int64_t before = static_cast<int64_t>(std::filesystem::file_size(Stream()));
  const uint64_t id = vol_.ID("f");
  // The file holds 4 bytes, so 4 bytes written at 2 overwrite two and add two: reasons 0x1 and 0x2
  // together, 0x3. The write at 0 stays inside the file and gives 0x1 alone.
  ASSERT_FALSE(vol_.Write("f", 2, "abcd"));
  ASSERT_FALSE(vol_.Write("f", 0, "x"));
  ASSERT_FALSE(vol_.Truncate("f", 1));
  ASSERT_FALSE(vol_.SetAttributes("f", 0x21));
  EXPECT_EQ(vol_.ID("f"), id);

  Journal j = MustOpen();
  Drained d = j.Drain(Context::Background(), before);
  ASSERT_FALSE(d.err);
  std::vector<std::string> got;
  for (const Record& r : d.records) got.push_back(fmt::format("{:#x} {:#x}", r.Reason, r.Attrs));
  // The four operations leave two records apiece, the change and then the same reason with the
  // closing bit. The new attributes 0x21 show in the records of the last operation and not before.
  EXPECT_EQ(got, (std::vector<std::string>{"0x3 0x20", "0x80000003 0x20", "0x1 0x20", "0x80000001 0x20",
                                           "0x4 0x20", "0x80000004 0x20", "0x8000 0x21",
                                           "0x80008000 0x21"}));
}

TEST_F(VolumeTest, PathsByID) {
  ASSERT_FALSE(vol_.Mkdir("docs"));
  ASSERT_FALSE(vol_.Create("docs\\a.txt", "x"));
  // A path longer than the first buffer of 512 characters.
  const std::string deep = std::string(200, 'd') + "\\" + std::string(200, 'e') + "\\" + std::string(200, 'f');
  // Lengths 200 and 401 cut the path just before its separators, so the outer folder exists before
  // the inner one and both before the file.
  ASSERT_FALSE(vol_.Mkdir(deep.substr(0, 200)));
  ASSERT_FALSE(vol_.Mkdir(deep.substr(0, 401)));
  ASSERT_FALSE(vol_.Create(deep, ""));

  // A lower-case path below the root opens the volume as well; the paths found through the handle
  // still begin with "C:\".
  Result<platform::UniqueHandle> h = OpenVolumeForIDs("c:\\docs");
  ASSERT_TRUE(h) << h.error().Message();
  struct Case {
    std::string rel;
    std::string want;
  };
  // The root keeps its trailing backslash, while folders below it have none.
  const Case cases[] = {{"", "C:\\"}, {"docs", "C:\\docs"}, {"docs\\a.txt", "C:\\docs\\a.txt"}, {deep, "C:\\" + deep}};
  for (const Case& c : cases) {
    Result<std::string> p = PathByID(*h, vol_.ID(c.rel));
    EXPECT_EQ(p ? *p : p.error().Message(), c.want);
  }

  // Renamed after the first lookup: found again; removed: not there.
  const uint64_t file = vol_.ID("docs\\a.txt");
  ASSERT_FALSE(vol_.Rename("docs\\a.txt", "docs\\b.txt"));
  Result<std::string> p = PathByID(*h, file);
  EXPECT_EQ(p ? *p : p.error().Message(), "C:\\docs\\b.txt");
  ASSERT_FALSE(vol_.Remove("docs\\b.txt"));
  p = PathByID(*h, file);
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), ErrNotExist));
  EXPECT_FALSE(h->Close());

  Result<platform::UniqueHandle> none = OpenVolumeForIDs("Q:");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "The system cannot find the file specified.");
}

TEST_F(VolumeTest, JournalFaults) {
  ASSERT_FALSE(vol_.Create("f", "0123"));

  // Rolled over before the opening: refused without a read.
  ASSERT_FALSE(vol_.Rollover(4096));
  // This failure stays pending through ReadSince(0), which is refused from the journal state, and
  // comes out at the next ReadSince(4096). Had the refused call read the journal, it would have
  // used up the failure itself.
  ASSERT_FALSE(vol_.FailNextRead(1117));
  Journal j = MustOpen();
  EXPECT_EQ(j.State.FirstUSN, 4096);
  EXPECT_EQ(j.State.NextUSN, 4096);
  Result<Batch> b = j.ReadSince(0);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "the journal has rolled over: asked from 0 but the first valid USN is 4096");
  b = j.ReadSince(4096);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(),
            "read the journal: The request could not be performed because of an I/O device error.");
  ASSERT_FALSE(vol_.Write("f", 0, "z"));
  // The journal was opened when NextUSN was 4096, yet records written since then are returned:
  // State is a snapshot from the opening and sets no upper limit to a read.
  b = j.ReadSince(4096);
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ(b->records.size(), 2u);
  EXPECT_EQ(b->records[0].USN, 4096);

  // Rolled over or replaced after the opening: the read itself fails.
  ASSERT_FALSE(vol_.Rollover(8192));
  b = j.ReadSince(4096);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "read the journal: The journal entry has been deleted from the journal.");
  ASSERT_FALSE(vol_.SetJournalID(99));
  // 8192 is a valid position by now; what no longer fits is the journal id remembered from the
  // opening.
  b = j.ReadSince(8192);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "read the journal: The parameter is incorrect.");

  ASSERT_FALSE(vol_.ShortQuery(32));
  Result<Journal> o = Open("C:");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "query the journal returned 32 bytes");
  // A reply of 40 bytes is enough for the id and the USNs. MaximumSize lies behind them in the
  // structure, so it is reported as 0.
  ASSERT_FALSE(vol_.ShortQuery(40));
  o = Open("C:");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->State.MaximumSize, 0u);
  EXPECT_EQ(o->State.ID, 99u);

  ASSERT_FALSE(vol_.MarkDeleting());
  o = Open("C:");
  ASSERT_FALSE(o);
  // The two journal states are compared with SameAs because callers can tell these errors apart by
  // identity, without parsing a message.
  EXPECT_TRUE(o.error().SameAs(ErrDeleteInProgress));
  EXPECT_EQ(Enable("C:").Message(), "create the journal on C:: The volume change journal is being deleted.");

  ASSERT_FALSE(vol_.Disable());
  o = Open("C:");
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().SameAs(ErrNotActive));
}

TEST_F(VolumeTest, EnableCreatesOrResizes) {
  // The fixture has already enabled a journal, so it is removed first to see Enable create one.
  ASSERT_FALSE(vol_.Disable());
  // A bare lower-case letter is accepted as the name of the volume.
  ASSERT_FALSE(Enable("c"));
  Journal j = MustOpen();
  // 536870912 bytes are 512 MiB.
  EXPECT_EQ(j.State.MaximumSize, 536870912u);
  EXPECT_EQ(j.State.FirstUSN, 0);
  EXPECT_EQ(j.State.NextUSN, 0);
  ASSERT_FALSE(vol_.Create("f", ""));

  // Again on the present journal: the same id and records, new sizes.
  ASSERT_FALSE(vol_.ShortQuery(0));
  ASSERT_FALSE(EnablePath("\\\\.\\C:", "C:"));
  Journal again = MustOpen();
  EXPECT_EQ(again.State.ID, j.State.ID);
  Drained d = again.Drain(Context::Background(), 0);
  // The empty file leaves two records, the creation and its closing; without content there is no
  // record of added data. Finding them again shows that the second call kept the stream.
  EXPECT_EQ(d.records.size(), 2u);
}

TEST_F(VolumeTest, DamagedFilesAndVolumesWithoutJournal) {
  ASSERT_FALSE(vol_.Create("f", "1"));
  // Opened before the damage, so the query succeeds and the fault has to show up in the read.
  Journal j = MustOpen();
  {
    // std::ios::in keeps the existing content; an output stream opened without it would empty the
    // file. The inner block closes the stream, so the byte is on disk before the journal is read.
    std::ofstream damage(Stream(), std::ios::binary | std::ios::in);
    // Offset 4 follows the 4-byte record length and is the low byte of the major version.
    damage.seekp(4);
    damage.put('\x07');
  }
  Result<Batch> b = j.ReadSince(0);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "read the journal: The file or directory is corrupted and unreadable.");

  // The closing brace is missing, so the state can't be parsed and the query fails before any
  // record is read.
  ASSERT_FALSE(WriteFileAtomic(vol_.StateDir() + "/journal.json", "{\"id\": \"x\"", 0644));
  Result<Journal> o = Open("C:");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "query the journal: The file or directory is corrupted and unreadable.");

  Result<platform::VolumeMap> map = platform::VolumeMap::Parse(
      fmt::format(R"([{{"volume": "D:", "path": "{}", "filesystem": "FAT32"}}])", vol_.Root()));
  ASSERT_TRUE(map);
  platform::ScopedVolumeMap scoped(std::move(*map));
  o = Open("D:");
  ASSERT_FALSE(o);
  const std::string no_journal =
      "Incorrect function. (D: has no change journal on this platform: give its entry in the "
      "VELLBRIM_VOLUMES map a \"state\" folder)";
  EXPECT_EQ(o.error().Message(), "query the journal: " + no_journal);
  EXPECT_EQ(Enable("D:").Message(), "create the journal on D:: " + no_journal);
  o = Open("E:");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "open \\\\.\\E:: The system cannot find the file specified.");
  Result<std::string> fs = FileSystemName("d:\\x");
  // The filesystem name comes from the map entry, and a path below the drive is enough to find it.
  EXPECT_EQ(fs ? *fs : fs.error().Message(), "FAT32");
  fs = FileSystemName("e");
  EXPECT_EQ(fs ? *fs : fs.error().Message(), "read the filesystem of e: The system cannot find the path specified.");
}

// A shadow copy made by hand as the copy stand-in lays it out: the folder,
// the journal files at copy time and the ids of every entry.
TEST_F(VolumeTest, ShadowCopyKeepsPathsAndJournalOfItsTime) {
  namespace fs = std::filesystem;
  ASSERT_FALSE(vol_.Mkdir("docs"));
  ASSERT_FALSE(vol_.Create("docs\\a.txt", "x"));
  // Both folders sit beside the state folder. The paths contain "..", which weakly_canonical
  // removes before they go into the map.
  const std::string copy = vol_.StateDir() + "/../copy1", copy_state = vol_.StateDir() + "/../copy1-state";
  fs::copy(vol_.Root(), copy, fs::copy_options::recursive);
  fs::create_directories(copy_state);
  fs::copy(vol_.StateDir() + "/journal.json", copy_state);
  fs::copy(Stream(), copy_state);
  std::vector<platform::CopyID> ids;
  // Copied host files can't be relied on to keep the ids of their originals, so the live ids are
  // saved with the copy, the root under an empty path.
  for (const char* rel : {"", "docs", "docs\\a.txt"}) ids.push_back({vol_.ID(rel), rel});
  ASSERT_FALSE(platform::SaveCopyIDs(copy_state, ids));
  const int64_t at_copy = static_cast<int64_t>(fs::file_size(Stream()));

  const std::string device = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";
  // In the raw string "\\\\" is JSON for two backslashes, and doubled braces are fmt's escape for
  // single ones.
  Result<platform::VolumeMap> map = platform::VolumeMap::Parse(fmt::format(
      R"([{{"volume": "C:", "path": "{}", "state": "{}"}},
          {{"volume": "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1", "path": "{}", "state": "{}"}}])",
      vol_.Root(), vol_.StateDir(), fs::weakly_canonical(copy).string(),
      fs::weakly_canonical(copy_state).string()));
  ASSERT_TRUE(map) << map.error().Message();
  platform::ScopedVolumeMap scoped(std::move(*map));
  // Renamed after the copy was made: one id now has the path "papers" on the live volume and
  // "docs" in the copy. The lookups below take the id by its new name and expect the old path.
  ASSERT_FALSE(vol_.Rename("docs", "papers"));

  Result<platform::UniqueHandle> h = OpenPathForIDs(device + "\\");
  ASSERT_TRUE(h) << h.error().Message();
  Result<std::string> p = PathByIDOnDevice(*h, vol_.ID("papers"));
  EXPECT_EQ(p ? *p : p.error().Message(), device + "\\docs");
  p = PathByIDOnDevice(*h, vol_.ID("papers\\a.txt"));
  EXPECT_EQ(p ? *p : p.error().Message(), device + "\\docs\\a.txt");
  p = PathByIDOnDevice(*h, 123456789);
  EXPECT_TRUE(!p && Is(p.error(), ErrNotExist));
  // The drive form names no shadow copy.
  Result<platform::UniqueHandle> f = OpenByID(*h, vol_.ID("papers"));
  ASSERT_TRUE(f);
  // PathOf asks for a path with a drive letter, which a shadow copy does not have; the same id was
  // found above in the device form.
  p = PathOf(*f);
  EXPECT_EQ(p ? *p : p.error().Message(), "The system cannot find the path specified.");

  Result<Journal> j = OpenPath(device);
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(j->State.ID, 0x1234u);
  EXPECT_EQ(j->State.NextUSN, at_copy);
  Result<Journal> live = Open("C:");
  ASSERT_TRUE(live);
  // The rename added records to the live journal, while the copy's still ends at the size it had
  // when copied.
  EXPECT_GT(live->State.NextUSN, at_copy);
}

}  // namespace
}  // namespace vellbrim::usn
