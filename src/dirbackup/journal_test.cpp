// The change list of a root, read from the volume stand-in's journal.
#include "dirbackup/journal.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/clock.h"
#include "dirbackup/fixture_test.h"
#include "dirbackup/rootpath.h"
#include "testing/volume_fake/fake_volume.h"
#include "usn/journal.h"

namespace vellbrim::dirbackup {
namespace {

using volume_fake::FakeVolume;

// Sorted, with '\' separators.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  // The catalogue may hand back roots with '/', as in the log's root=C:/Data, so separators are
  // made equal before the expected lists are compared.
  for (std::string& p : v) std::replace(p.begin(), p.end(), '/', '\\');
  std::sort(v.begin(), v.end());
  return v;
}

// a and b name the same path, whatever their separators.
bool Same(std::string_view a, std::string_view b) {
  RelResult r = relInside(a, b);
  return r.ok && r.rel == ".";
}

// Gives each test a volume C: with journal 0x77 and two directories: Data, which the catalogue
// holds as a root, and Other, which it does not. Tests take a cursor with Next, change the volume,
// and hand the cursor to Read.
class JournalTest : public CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    // An Error is true when something failed, so ASSERT_FALSE around a call means that it has to
    // succeed.
    ASSERT_FALSE(vol_.EnableJournal(0x77));
    ASSERT_FALSE(vol_.Mkdir("Data"));
    ASSERT_FALSE(vol_.Mkdir("Other"));
    Result<Root> r = cat_.EnsureRoot("C:\\Data");
    ASSERT_TRUE(r) << r.error().Message();
    // Row needs the index to build its keys, so the root is registered before a test can add rows.
    idx_ = r->Index;
  }

  int64_t Next() {
    Result<JournalPosition> p = JournalState("C:");
    // EXPECT and not ASSERT, because a fatal assertion can stand only in a function returning
    // void; on failure the helper reports and returns 0.
    EXPECT_TRUE(p) << p.error().Message();
    return p ? p->next : 0;
  }

  Result<Changes> Read(int64_t from, int64_t to = 0, std::string read_path = "",
                       std::string root = "C:\\Data") {
    Root r;
    r.Path = std::move(root);
    r.ReadPath = std::move(read_path);
    // The id 0x77 matches the one given to EnableJournal in SetUp; any other would end in
    // ErrNeedsFullScan before a record is read.
    return JournalChangesFrom(Context::Background(), r, "C:", 0x77, from, to, cat_, &logger_);
  }

  // The USN of the first record from from whose reasons include reason.
  int64_t FirstWith(int64_t from, uint32_t reason) {
    Result<usn::Journal> j = usn::Open("C:");
    EXPECT_TRUE(j);
    // The loop binds to a member of the temporary that Drain returns, which keeps the whole
    // temporary alive until the loop ends.
    for (const usn::Record& r : j->Drain(Context::Background(), from).records) {
      if ((r.Reason & reason) == reason) return r.USN;
    }
    ADD_FAILURE() << "no record with reason " << reason;
    return 0;
  }

  // A fatal assertion leaves just this helper, so a test goes on after a failed Upsert, though it
  // is marked as failed.
  void Row(const std::string& rel) {
    File f;
    f.Path = Qualify(idx_, rel);
    f.SHA256 = std::string(64, '0');
    ASSERT_FALSE(cat_.Upsert(f));
  }

  ScopedClock clock_{Clock::time_point(std::chrono::seconds(1700000000))};
  FakeVolume vol_;
  int64_t idx_ = 0;
  std::shared_ptr<CaptureHandler> log_ = std::make_shared<CaptureHandler>();
  // Built from log_, which therefore has to be declared before it; tests read the captured text
  // through log_.
  Logger logger_{log_};
};

// Four refusals in turn: a foreign journal id, no volume, a cursor the journal has dropped, and a
// read path outside a shadow copy.
TEST_F(JournalTest, UntrustedJournals) {
  const int64_t from = Next();
  ASSERT_FALSE(vol_.Create("Data\\a.txt", "a"));
  Root r;
  r.Path = "C:\\Data";
  Result<Changes> ch =
      JournalChangesFrom(Context::Background(), r, "C:", 0x78, from, 0, cat_, &logger_);
  ASSERT_FALSE(ch);
  // The extra wrap shows that callers may add context and still recognise the sentinel.
  EXPECT_TRUE(Is(ch.error().Wrapf("update"), ErrNeedsFullScan));
  EXPECT_EQ(ErrNeedsFullScan.Message(), "a full scan is needed: the change journal cannot be trusted");
  ch = JournalChangesFrom(Context::Background(), r, "", 0x77, from, 0, cat_, &logger_);
  EXPECT_TRUE(!ch && Is(ch.error(), ErrNeedsFullScan));

  // The records at from are now gone while the id still matches, so the failure comes from Drain
  // and is passed on as it is, not as ErrNeedsFullScan.
  ASSERT_FALSE(vol_.Rollover(Next()));
  ch = Read(from);
  ASSERT_FALSE(ch);
  EXPECT_FALSE(Is(ch.error(), ErrNeedsFullScan));
  EXPECT_TRUE(ch.error().Message().starts_with("the journal has rolled over: asked from"))
      << ch.error().Message();

  r.ReadPath = "D:\\copy\\Data";
  // The journal is still rolled over here; the read path's own message shows that this check runs
  // before the journal is opened.
  ch = JournalChangesFrom(Context::Background(), r, "C:", 0x77, from, 0, cat_, &logger_);
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().Message(), "D:\\copy\\Data is not inside a shadow copy, so it cannot be "
                                  "read from one");
}

TEST_F(JournalTest, NothingNewAndBounds) {
  const int64_t from = Next();
  Result<Changes> ch = Read(from);
  ASSERT_TRUE(ch) << ch.error().Message();
  EXPECT_TRUE(ch->Modified.empty() && ch->Deleted.empty() && ch->DirRenames.empty());
  EXPECT_EQ(ch->Records, 0);
  EXPECT_EQ(ch->NextUSN, from);
  EXPECT_EQ(ch->JournalID, 0x77u);
  EXPECT_EQ(ch->Volume, "C:");

  ASSERT_FALSE(vol_.Create("Data\\a.txt", "a"));
  // A bound at the first new record leaves it for the next run.
  ch = Read(from, from);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->Records, 0);
  EXPECT_EQ(ch->NextUSN, from);
  // A bound below the cursor never moves it back.
  ch = Read(from, from - 8);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->NextUSN, from);
  ch = Read(from);
  ASSERT_TRUE(ch);
  // With no bound the new cursor is the journal's end, so a following run starts where this one
  // stopped.
  EXPECT_EQ(ch->NextUSN, Next());
  EXPECT_GT(ch->Records, 0);
  EXPECT_EQ(ch->Modified, std::vector<std::string>{"C:\\Data\\a.txt"});
}

// One file for each kind of history, to pin down that the last record of a path decides.
TEST_F(JournalTest, FileHistories) {
  ASSERT_FALSE(vol_.Create("Data\\keep.txt", "k"));
  ASSERT_FALSE(vol_.Create("Data\\back.txt", "b"));
  ASSERT_FALSE(vol_.Create("Data\\old.txt", "o"));
  const int64_t from = Next();
  // Created and deleted within one read: it ends as deleted, although the catalogue never had a
  // row for it.
  ASSERT_FALSE(vol_.Create("Data\\brief.txt", "x"));
  ASSERT_FALSE(vol_.Remove("Data\\brief.txt"));
  // Deleted and then created under the same name: it has to end as modified and must not appear in
  // both lists.
  ASSERT_FALSE(vol_.Remove("Data\\back.txt"));
  ASSERT_FALSE(vol_.Create("Data\\back.txt", "again"));
  // A file's rename needs no pairing: its old path is listed as deleted and its new path as
  // modified.
  ASSERT_FALSE(vol_.Rename("Data\\old.txt", "Data\\new.txt"));
  ASSERT_FALSE(vol_.Write("Data\\keep.txt", 0, "K"));
  ASSERT_FALSE(vol_.Create("Other\\outside.txt", "o"));
  Result<Changes> ch = Read(from);
  ASSERT_TRUE(ch) << ch.error().Message();
  EXPECT_EQ(Sorted(ch->Modified),
            (std::vector<std::string>{"C:\\Data\\back.txt", "C:\\Data\\keep.txt",
                                      "C:\\Data\\new.txt"}));
  EXPECT_EQ(Sorted(ch->Deleted),
            (std::vector<std::string>{"C:\\Data\\brief.txt", "C:\\Data\\old.txt"}));
  EXPECT_TRUE(ch->DirRenames.empty());
  EXPECT_NE(log_->Text().find("msg=\"journal read\" root=C:/Data volume=C:"), std::string::npos)
      << log_->Text();
}

// Four moves: within the root, out of it, into it, and wholly outside. The journal holds just the
// directories' own rename records, since their files were created before the cursor.
TEST_F(JournalTest, DirectoryMoves) {
  ASSERT_FALSE(vol_.Mkdir("Data\\d"));
  ASSERT_FALSE(vol_.Create("Data\\d\\a.txt", "a"));
  ASSERT_FALSE(vol_.Mkdir("Data\\leaving"));
  ASSERT_FALSE(vol_.Create("Data\\leaving\\b.txt", "b"));
  ASSERT_FALSE(vol_.Mkdir("Other\\near"));
  ASSERT_FALSE(vol_.Mkdir("Other\\coming"));
  ASSERT_FALSE(vol_.Mkdir("Other\\coming\\sub"));
  ASSERT_FALSE(vol_.Create("Other\\coming\\sub\\c.txt", "c"));
  ASSERT_FALSE(vol_.Create("Other\\coming\\e.txt", "e"));
  const int64_t from = Next();
  ASSERT_FALSE(vol_.Rename("Data\\d", "Data\\e"));
  ASSERT_FALSE(vol_.Rename("Data\\leaving", "Other\\left"));
  ASSERT_FALSE(vol_.Rename("Other\\coming", "Data\\came"));
  ASSERT_FALSE(vol_.Rename("Other\\near", "Other\\far"));  // both outside: dropped
  Result<Changes> ch = Read(from);
  ASSERT_TRUE(ch) << ch.error().Message();
  // Only the arriving tree is read, down to its subdirectory. a.txt and b.txt are missing here
  // because their moves travel in DirRenames.
  EXPECT_EQ(Sorted(ch->Modified), (std::vector<std::string>{"C:\\Data\\came\\e.txt",
                                                            "C:\\Data\\came\\sub\\c.txt"}));
  EXPECT_TRUE(ch->Deleted.empty());
  std::vector<std::string> moves;
  for (const DirRename& m : ch->DirRenames) {
    moves.push_back(m.Old + ">" + m.New + (m.OldInside ? " in" : " out") +
                    (m.NewInside ? " in" : " out"));
  }
  EXPECT_EQ(Sorted(moves), (std::vector<std::string>{
                               "C:\\Data\\d>C:\\Data\\e in in",
                               "C:\\Data\\leaving>C:\\Other\\left in out",
                               "C:\\Other\\coming>C:\\Data\\came out in"}));
}

TEST_F(JournalTest, ArrivalWithoutItsOldName) {
  ASSERT_FALSE(vol_.Mkdir("Data\\x"));
  ASSERT_FALSE(vol_.Create("Data\\x\\a.txt", "a"));
  ASSERT_FALSE(vol_.Mkdir("Data\\p"));
  ASSERT_FALSE(vol_.Create("Data\\p\\b.txt", "b"));
  // Puts a row below y before anything bears that name, so that the first move finds its
  // destination already catalogued.
  Row("y/a.txt");
  // Each cursor lies between a move's rename-from and rename-to records.
  int64_t start = Next();
  ASSERT_FALSE(vol_.Rename("Data\\x", "Data\\y"));
  Result<Changes> ch = Read(FirstWith(start, usn::ReasonRenameNew));
  ASSERT_TRUE(ch) << ch.error().Message();
  // Nothing is read for y, since HasPrefix finds the row added above.
  EXPECT_TRUE(ch->Modified.empty() && ch->DirRenames.empty());

  start = Next();
  ASSERT_FALSE(vol_.Rename("Data\\p", "Data\\q"));
  ch = Read(FirstWith(start, usn::ReasonRenameNew));
  ASSERT_TRUE(ch) << ch.error().Message();
  // No row lies below q, so its tree is read from disk; without the old name there is no
  // DirRenames entry to make.
  EXPECT_EQ(Sorted(ch->Modified), std::vector<std::string>{"C:\\Data\\q\\b.txt"});
  EXPECT_TRUE(ch->DirRenames.empty());
  EXPECT_NE(log_->Text().find("why=\"arrived with no rename record\""), std::string::npos);
}

TEST_F(JournalTest, WholeVolumeWithNothingInside) {
  const int64_t from = Next();
  ASSERT_FALSE(vol_.Create("Other\\a.txt", "a"));
  // The root names another volume than the journal read.
  ASSERT_TRUE(cat_.EnsureRoot("D:\\"));
  Result<Changes> ch = Read(from, 0, "", "D:\\");
  ASSERT_FALSE(ch);
  EXPECT_TRUE(Is(ch.error(), ErrNeedsFullScan));
  EXPECT_NE(log_->Text().find("level=ERROR msg=\"no journal record landed inside a root that is "
                              "a whole volume"),
            std::string::npos)
      << log_->Text();
  EXPECT_NE(log_->Text().find("inside_root=0"), std::string::npos);
}

// A root the catalogue does not hold has no rows to compare the records
// with, so its files the journal does not name would never be packed.
TEST_F(JournalTest, RootNewToTheCatalogueNeedsAFullScan) {
  const int64_t from = Next();
  ASSERT_FALSE(vol_.Create("Other\\a.txt", "a"));
  Result<Changes> ch = Read(from, 0, "", "C:\\Other");
  ASSERT_FALSE(ch);
  EXPECT_TRUE(Is(ch.error(), ErrNeedsFullScan)) << ch.error().Message();
  Result<std::vector<Root>> roots = cat_.Roots();
  ASSERT_TRUE(roots);
  // Still the root from SetUp alone: a refused run must not register the new root, or the next run
  // would take it as held and skip the scan.
  EXPECT_EQ(roots->size(), 1u);
}

TEST_F(JournalTest, UnplaceableRecords) {
  ASSERT_FALSE(vol_.Mkdir("Other\\tmp"));
  const int64_t from = Next();
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(vol_.Create("Other\\tmp\\f" + std::to_string(i), "x"));
  }
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(vol_.Remove("Other\\tmp\\f" + std::to_string(i)));
  // With the directory gone its id no longer resolves, which leaves the records of the hundred
  // files without a parent path. That they lie outside the root cannot be known, so the run has to
  // fail.
  ASSERT_FALSE(vol_.Remove("Other\\tmp"));
  Result<Changes> ch = Read(from);
  ASSERT_FALSE(ch);
  EXPECT_TRUE(Is(ch.error(), ErrNeedsFullScan));
  const std::string text = log_->Text();
  size_t samples = 0;
  for (size_t at = text.find("parent could not be resolved"); at != std::string::npos;
       at = text.find("parent could not be resolved", at + 1)) {
    ++samples;
  }
  // Far more records than this failed, but the samples stop at kMaxSamples; the summary's
  // unresolved figure is the same capped count.
  EXPECT_EQ(samples, 5u);
  EXPECT_NE(text.find("unresolved=5 snapshot=false"), std::string::npos) << text;
  EXPECT_NE(text.find("record=\"parent=0x"), std::string::npos) << text;
  EXPECT_NE(text.find("could not be placed, so this directory is reconciled in full"),
            std::string::npos);
  EXPECT_NE(text.find("first_err=\"parent 0x"), std::string::npos) << text;
}

// Three files around the moment of the copy: before.txt exists in it, gone.txt is deleted before
// it and created again after it, and after.txt appears only later.
TEST_F(JournalTest, UnboundedSnapshotRun) {
  ASSERT_FALSE(vol_.Create("Data\\gone.txt", "g"));
  const int64_t from = Next();
  ASSERT_FALSE(vol_.Create("Data\\before.txt", "b"));
  ASSERT_FALSE(vol_.Remove("Data\\gone.txt"));
  Result<std::string> device = vol_.ShadowCopy();
  ASSERT_TRUE(device) << device.error().Message();
  Result<JournalPosition> at_copy = JournalStatePath(*device);
  ASSERT_TRUE(at_copy) << at_copy.error().Message();
  // The copy's journal ends where the live one stood when the copy was made, which makes this
  // position the right bound for a run that reads the copy.
  EXPECT_EQ(at_copy->next, Next());
  ASSERT_FALSE(vol_.Create("Data\\gone.txt", "again"));
  ASSERT_FALSE(vol_.Create("Data\\after.txt", "a"));
  // The row is what makes gone.txt a deletion; after.txt has none and drops out.
  Row("gone.txt");
  Result<Changes> ch = Read(from, 0, *device + "\\Data");
  ASSERT_TRUE(ch) << ch.error().Message();
  EXPECT_TRUE(ch->Snapshot);
  EXPECT_EQ(ch->ReadRoot, *device + "\\Data");
  // The last record makes gone.txt modified, but the copy lacks it, so it moves to Deleted;
  // after.txt is in neither list.
  ASSERT_EQ(ch->Modified.size(), 1u);
  EXPECT_TRUE(Same("C:\\Data\\before.txt", ch->Modified[0])) << ch->Modified[0];
  ASSERT_EQ(ch->Deleted.size(), 1u);
  EXPECT_TRUE(Same("C:\\Data\\gone.txt", ch->Deleted[0])) << ch->Deleted[0];

  // Bounded at the copy, the later records wait for the next run.
  ch = Read(from, at_copy->next, *device + "\\Data");
  ASSERT_TRUE(ch) << ch.error().Message();
  EXPECT_EQ(ch->NextUSN, at_copy->next);
  // The same lists by another way: the bound cuts off the later records, so the deletion of
  // gone.txt is the last one seen and no lookup in the copy is needed.
  EXPECT_EQ(ch->Modified.size(), 1u);
  EXPECT_EQ(ch->Deleted.size(), 1u);
}

}  // namespace
}  // namespace vellbrim::dirbackup
