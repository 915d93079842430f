// Change lists applied to a catalogue and pack in both formats, over the
// volume stand-in and its journal.
#include "dirbackup/apply.h"

#include <gtest/gtest.h>

#include "dirbackup/apply_fixture_test.h"

#include <filesystem>
#include <map>

#include "core/clock.h"
#include "dirbackup/buildlock.h"
#include "dirbackup/fixture_test.h"
#include "dirbackup/journal.h"
#include "dirbackup/packformat.h"
#include "dirbackup/reconcile.h"
#include "dirbackup/restore.h"
#include "dirbackup/retries.h"
#include "dirbackup/rootpath.h"
#include "dirbackup/writer.h"
#include "platform/winerror.h"
#include "testing/support/data.h"
#include "testing/support/temp_dir.h"
#include "testing/volume_fake/fake_volume.h"

namespace vellbrim::dirbackup {
namespace {

namespace fs = std::filesystem;

// Puts each kind of change into one list: a new file, an edit, a rename, a deletion, and a folder
// moved out of the root and another into it. The exact counts show that none is missed or handled
// twice, and ExpectMirror then compares the restored content.
TEST_P(ApplyTest, WholeRoad) {
  ASSERT_FALSE(vol_.Create("Data\\keep.txt", "keep"));
  ASSERT_FALSE(vol_.Create("Data\\edit.txt", "edit me"));
  ASSERT_FALSE(vol_.Create("Data\\old.txt", testsupport::RandomBytes(3 * kMiB, 1)));
  ASSERT_FALSE(vol_.Create("Data\\gone.txt", "gone"));
  ASSERT_FALSE(vol_.Mkdir("Data\\out"));
  ASSERT_FALSE(vol_.Create("Data\\out\\o.txt", "o"));
  ASSERT_FALSE(vol_.Mkdir("Other\\in"));
  ASSERT_FALSE(vol_.Create("Other\\in\\i.txt", "i"));
  Seed();
  ExpectMirror();
  const std::string before = Cursor();

  ASSERT_FALSE(vol_.Create("Data\\new.txt", testsupport::RandomBytes(kMiB + 5, 2)));
  ASSERT_FALSE(vol_.Write("Data\\edit.txt", 0, "EDIT"));
  ASSERT_FALSE(vol_.Rename("Data\\old.txt", "Data\\renamed.txt"));
  ASSERT_FALSE(vol_.Remove("Data\\gone.txt"));
  // The files inside the two folders are not touched themselves. out/o.txt must lose its row and
  // in/i.txt must gain one from the move of the parent folder alone.
  ASSERT_FALSE(vol_.Rename("Data\\out", "Other\\out"));
  ASSERT_FALSE(vol_.Rename("Other\\in", "Data\\in"));
  ApplyResult r = Update();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stats.Rewritten, 3);  // new, edit, in/i.txt
  // A rename appears in two counts: renamed.txt reuses the stored content, and old.txt is among
  // the deleted rows.
  EXPECT_EQ(r.stats.Reused, 1);     // renamed
  EXPECT_EQ(r.stats.Deleted, 3);    // old, gone, out/o.txt
  EXPECT_NE(Cursor(), before);
  ExpectMirror();
  EXPECT_NE(Text().find("msg=\"applied changes\""), std::string::npos);

  // A reconcile in place of the journal ends the same way.
  ASSERT_FALSE(vol_.Create("Data\\late.txt", "late"));
  ASSERT_FALSE(vol_.Remove("Data\\keep.txt"));
  // Reconcile is given no change list, so it has to find late.txt and the missing keep.txt by
  // itself.
  ReconcileResult rr = Reconcile(Context::Background(), "C:\\Data", Pack(), cat_, &logger_);
  ASSERT_FALSE(rr.err) << rr.err.Message();
  EXPECT_EQ(rr.stats.Applied.Rewritten, 1);
  EXPECT_EQ(rr.stats.Applied.Deleted, 1);
  ExpectMirror();
}

// Covers the lists that add no bytes to the pack: a rename, a file whose attributes alone changed,
// and lists naming no file at all.
TEST_P(ApplyTest, RenameUnchangedAndEmptyLists) {
  ASSERT_FALSE(vol_.Create("Data\\a.txt", testsupport::RandomBytes(100000, 3)));
  ASSERT_FALSE(vol_.Create("Data\\same.txt", "same"));
  Seed();
  const File same = Rows()["1/same.txt"];

  ASSERT_FALSE(vol_.Rename("Data\\a.txt", "Data\\b.txt"));
  // The change puts same.txt on the list, so it is hashed, found equal to its row and counted as
  // unchanged.
  ASSERT_FALSE(vol_.SetAttributes("Data\\same.txt", 0x21));  // time and mode only
  ApplyResult r = Update();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stats.Reused, 1);
  EXPECT_EQ(r.stats.BytesAppend, 0);
  EXPECT_EQ(r.stats.Unchanged, 1);
  EXPECT_EQ(r.stats.Deleted, 1);
  std::map<std::string, File> rows = Rows();
  EXPECT_FALSE(rows.contains("1/a.txt"));
  EXPECT_TRUE(rows.contains("1/b.txt"));
  // Equal content does not reach the store step, so the row keeps the time it was seeded with.
  EXPECT_EQ(rows["1/same.txt"].ModTime, same.ModTime);

  // Nothing since the cursor: the list is empty and the cursor still moves
  // when the journal has moved on outside the root.
  ASSERT_FALSE(vol_.Create("Other\\x.txt", "x"));
  Result<Changes> ch = JournalChanges(Context::Background(), "C:\\Data", cat_, &logger_);
  ASSERT_TRUE(ch) << ch.error().Message();
  EXPECT_TRUE(ch->Modified.empty() && ch->Deleted.empty());
  r = Apply(*ch);
  ASSERT_FALSE(r.err) << r.err.Message();
  // The stored cursor is the journal id in decimal, a space and the next USN. The fixture's id
  // 0x55 reads as 85, and the newline comes from the command-line tool.
  EXPECT_EQ(Cursor(), fmt::format("85 {}\n", ch->NextUSN));
  ch = JournalChanges(Context::Background(), "C:\\Data", cat_, &logger_);
  ASSERT_TRUE(ch);
  // The record of x.txt lies behind the moved cursor. Had the empty list left the cursor alone, it
  // would be read again here.
  EXPECT_EQ(ch->Records, 0);
  r = Apply(*ch);
  EXPECT_FALSE(r.err);
}

// Applies the same list three times, and just the last one may move the cursor. Repeating is
// harmless: the first pass stores the new content, and the later ones find it unchanged.
TEST_P(ApplyTest, CursorOnlyWhenTheApplyOwnsIt) {
  ASSERT_FALSE(vol_.Create("Data\\a.txt", "a"));
  Seed();
  const std::string seeded = Cursor();
  ASSERT_FALSE(vol_.Write("Data\\a.txt", 0, "b"));
  Result<Changes> ch = JournalChanges(Context::Background(), "C:\\Data", cat_, &logger_);
  ASSERT_TRUE(ch);
  Changes deferred = *ch;
  deferred.DeferCursor = true;
  ASSERT_FALSE(Apply(deferred).err);
  EXPECT_EQ(Cursor(), seeded);
  // A journal id of zero stands for a list that has no cursor to record, although Volume is still
  // set.
  Changes no_id = *ch;
  no_id.JournalID = 0;
  ASSERT_FALSE(Apply(no_id).err);
  EXPECT_EQ(Cursor(), seeded);
  ASSERT_FALSE(Apply(*ch).err);
  EXPECT_EQ(Cursor(), fmt::format("85 {}\n", ch->NextUSN));
}

// Sets the cases of a missing file side by side: on a live volume, in a snapshot, under a name too
// long to open, and left over from an earlier skip.
TEST_P(ApplyTest, VanishedAndMissingFiles) {
  ASSERT_FALSE(vol_.Create("Data\\a.txt", "a"));
  ASSERT_FALSE(vol_.Create("Data\\b.txt", "b"));
  Seed();
  ASSERT_FALSE(vol_.Remove("Data\\a.txt"));
  // A live run forgets a file that vanished.
  ApplyResult r = Apply(ListOf({"C:\\Data\\a.txt", "C:\\Data\\..\\Other\\x.txt"}));
  ASSERT_FALSE(r.err) << r.err.Message();
  // The one deleted row is a.txt. The second path leaves the root through its \"..\" part and
  // therefore counts nowhere.
  EXPECT_EQ(r.stats.Deleted, 1);
  // A file is counted as considered after a successful stat, which a vanished one does not reach.
  EXPECT_EQ(r.stats.Considered, 0);
  EXPECT_NE(Text().find("a listed file vanished before it could be read\" path=a.txt"),
            std::string::npos);

  // The copy is taken after a.txt was removed, so it lacks that file but still holds b.txt. A
  // snapshot list naming a.txt thus contradicts the snapshot.
  Result<std::string> device = vol_.ShadowCopy();
  ASSERT_TRUE(device);
  Changes snap = ListOf({"C:\\Data\\a.txt"});
  snap.Snapshot = true;
  snap.ReadRoot = *device + "\\Data";
  snap.Volume = "C:";
  r = Apply(snap);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Message().starts_with("C:\\Data\\a.txt is missing from the snapshot, so this "
                                          "run cannot claim to hold it (a.txt): "))
      << r.err.Message();
  // A name past 260 bytes cannot be opened, so it is skipped.
  const std::string longname = "C:\\Data\\" + std::string(200, 'n') + "\\" + std::string(60, 'n');
  // The live path has 8 + 200 + 1 + 60 = 269 characters, while each single name stays below 255,
  // so it is the whole length that makes it unopenable.
  snap.Modified = {longname};
  r = Apply(snap);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stats.Skipped.Count, 1);
  // A file a previous run skipped and that is gone now is forgotten.
  ASSERT_FALSE(cat_.setMeta(pendingRetriesKey(1), "[\"b.txt\"]"));
  ASSERT_FALSE(vol_.Remove("Data\\b.txt"));
  // The apply looks into the shadow copy, not the live folder, so b.txt has to go there too. The
  // last part of the device name is the copy's folder on the host.
  fs::remove(vol_.DevicesDir() + "/" + device->substr(device->rfind('\\') + 1) + "/Data/b.txt");
  // The list is empty on purpose: b.txt can enter this run through the recorded retries alone.
  snap.Modified = {};
  r = Apply(snap);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stats.Deleted, 1);
  EXPECT_TRUE(Rows().empty());
}

// Removes the snapshot while its first file is being processed. The apply must end with an error
// that says so, instead of skipping the files as unreadable.
TEST_P(ApplyTest, SnapshotRemovedMidApply) {
  ASSERT_FALSE(vol_.Create("Data\\a.txt", "a"));
  ASSERT_FALSE(vol_.Create("Data\\b.txt", "b"));
  Seed();
  const std::string seeded = Cursor();
  ASSERT_FALSE(vol_.Write("Data\\a.txt", 0, "A"));
  ASSERT_FALSE(vol_.Write("Data\\b.txt", 0, "B"));
  Result<std::string> device = vol_.ShadowCopy();
  ASSERT_TRUE(device);
  const std::string copy = vol_.DevicesDir() + "/" + device->substr(device->rfind('\\') + 1);
  // The upper end of the list is the journal position inside the copy, so the list covers what the
  // snapshot holds and nothing written later.
  Result<JournalPosition> at = JournalStatePath(*device);
  ASSERT_TRUE(at);
  Root r;
  r.Path = "C:\\Data";
  r.ReadPath = *device + "\\Data";
  Result<JournalCursorValue> cur = cat_.JournalCursor("C:");
  ASSERT_TRUE(cur);
  Result<Changes> ch = JournalChangesFrom(Context::Background(), r, "C:", cur->journalID,
                                          cur->next, at->next, cat_, &logger_);
  ASSERT_TRUE(ch) << ch.error().Message();
  ASSERT_EQ(ch->Modified.size(), 2u);
  // OnFile runs between the stat and the hash. The stat has therefore succeeded, and the failure
  // appears in the read.
  ch->OnFile = [&](const std::string&, int64_t) { fs::remove_all(copy); };
  ApplyResult res = Apply(*ch);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.Message(), "the snapshot of C: was removed by Windows during the run: " +
                                   *device + "\\Data is gone");
  // With the cursor unmoved, the next run lists both edits again.
  EXPECT_EQ(Cursor(), seeded);
}

// Locks one file at the hash and another at the append, then checks that both are remembered and
// stored by the next run, although nothing writes to them again.
TEST_P(ApplyTest, SharingViolationsAreRetriedNextRun) {
  ASSERT_FALSE(vol_.Create("Data\\locked.txt", "v1"));
  ASSERT_FALSE(vol_.Create("Data\\late.txt", "v1"));
  Seed();
  const std::map<std::string, File> seeded = Rows();
  ASSERT_FALSE(vol_.Write("Data\\locked.txt", 0, "L2"));
  ASSERT_FALSE(vol_.Write("Data\\late.txt", 0, "v2"));
  // locked.txt cannot be opened at all; late.txt is hashed, then locked.
  int late_opens = 0;
  // The counter rises just for late.txt: its first open, for the hash, succeeds and its second,
  // for the append, fails. Opens of locked.txt fail each time.
  FailOpens([&](const std::string& p) {
    if (p.ends_with("locked.txt")) return true;
    return p.ends_with("late.txt") && ++late_opens == 2;
  });
  ApplyResult r = Update();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stats.Skipped.Count, 2);
  std::map<std::string, File> rows = Rows();
  // The failed hash ends the work on locked.txt before its row is touched, so v1 stays restorable.
  EXPECT_EQ(rows["1/locked.txt"].SHA256, seeded.at("1/locked.txt").SHA256);
  // Format 1 keeps the old row of a file whose append failed; format 2
  // drops it.
  EXPECT_EQ(rows.contains("1/late.txt"), GetParam() == 1);
  std::vector<std::string> retry = pendingRetries(cat_, 1, "C:\\Data").value();
  // Sorted because the order in which files were skipped is not part of what is tested.
  std::sort(retry.begin(), retry.end());
  EXPECT_EQ(retry, (std::vector<std::string>{"C:\\Data\\late.txt", "C:\\Data\\locked.txt"}));

  openForReading = saved_open_;
  r = Update();
  ASSERT_FALSE(r.err) << r.err.Message();
  // Both files come from the retry list, since the journal has no new records for them.
  EXPECT_EQ(r.stats.Rewritten, 2) << Text();
  EXPECT_EQ(cat_.Meta(pendingRetriesKey(1)).value(), "");
  ExpectMirror();
}

// Counts how often free space is asked for during an apply, then checks that a full disk stops one
// before any file is examined.
TEST_P(ApplyTest, FreeSpaceCheckedBeforeAndEveryFurtherStep) {
  ASSERT_FALSE(vol_.Create("Data\\seed.txt", "s"));
  Seed();
  // Each file has 1.5 MiB, more than the step of 1 MiB set below, so each append makes a check
  // due: at 1.5, at 3 (due from 2.5) and at 4.5 (due from 4).
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(vol_.Create("Data\\f" + std::to_string(i), testsupport::RandomBytes(kMiB + kMiB / 2, 10 + i)));
  }
  spaceRecheckBytes = kMiB;
  std::vector<uint64_t> asked;
  freeSpace = [&](const std::string&) -> Result<FreeBytes> {
    asked.push_back(1);
    return FreeBytes{uint64_t{1} << 50, "C:"};
  };
  ApplyResult r = Update();
  ASSERT_FALSE(r.err) << r.err.Message();
  // Before the first file, after 1.5 MiB and after 3 MiB; after 4.5 MiB in
  // format 2 too, whose estimate keeps room for block headers.
  EXPECT_EQ(asked.size(), GetParam() == 1 ? 3u : 4u);

  // One free byte cannot hold f0, which is listed again after the write, so the check before the
  // first file fails and Considered stays 0.
  freeSpace = [&](const std::string&) -> Result<FreeBytes> { return FreeBytes{1, "C:"}; };
  ASSERT_FALSE(vol_.Write("Data\\f0", 0, "changed"));
  r = Update();
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.stats.Considered, 0);
}

// Moves one folder into an excluded place and another out of it. No file inside changes, so the
// rows must follow from the folder moves and the policy.
TEST_P(ApplyTest, DirectoriesAcrossTheExclusionPolicy) {
  ASSERT_FALSE(vol_.Mkdir("Data\\keep"));
  ASSERT_FALSE(vol_.Create("Data\\keep\\k.txt", "k"));
  ASSERT_FALSE(vol_.Mkdir("Data\\skip"));
  ASSERT_FALSE(vol_.Mkdir("Data\\skip\\back"));
  ASSERT_FALSE(vol_.Create("Data\\skip\\back\\b.txt", "b"));
  // Seed sets no filter, so the files below skip get rows as well, before the policy exists.
  Seed();
  Result<Exclusions> policy = CompileExclusions({"C:\\Data\\skip"}, {"C:\\Data"});
  ASSERT_TRUE(policy) << policy.error().Message();
  const std::string before = Text();
  ASSERT_FALSE(vol_.Rename("Data\\keep", "Data\\skip\\keep"));
  ASSERT_FALSE(vol_.Rename("Data\\skip\\back", "Data\\back"));
  Result<Changes> ch = JournalChanges(Context::Background(), "C:\\Data", cat_, &logger_);
  ASSERT_TRUE(ch) << ch.error().Message();
  // The filter is attached after the list was made, which leaves it to the apply to judge the
  // moved folders.
  ch->Filter = policy->Filter("C:\\Data");
  ApplyResult r = Apply(*ch);
  ASSERT_FALSE(r.err) << r.err.Message();
  std::map<std::string, File> rows = Rows();
  EXPECT_FALSE(rows.contains("1/keep/k.txt"));
  EXPECT_TRUE(rows.contains("1/back/b.txt"));
  EXPECT_EQ(r.stats.Deleted, 1);  // keep/k.txt
  // The path is given relative to the root, and files=1 stands for k.txt.
  EXPECT_NE(Text().find("a directory moved out of the job's policy\" from=keep files=1"),
            std::string::npos)
      << Text();
  EXPECT_NE(Text().find("a directory entered the job's policy"), std::string::npos);
}

// Holds the catalogue's lock and checks that both ways of updating it are refused before they
// write anything.
TEST_P(ApplyTest, LockHeldElsewhere) {
  ASSERT_FALSE(vol_.Create("Data\\a.txt", "a"));
  Result<UnlockFunc> held = takeLock(cat_.path + ".lock");
  ASSERT_TRUE(held);
  ApplyResult r = Apply(ListOf({"C:\\Data\\a.txt"}));
  ASSERT_TRUE(r.err);
  // The test itself holds the lock, so the pid in the message is its own.
  EXPECT_TRUE(r.err.Message().starts_with(
      fmt::format("another build (pid {}) is already running against this catalogue", ::getpid())))
      << r.err.Message();
  ReconcileResult rr = Reconcile(Context::Background(), "C:\\Data", Pack(), cat_, &logger_);
  ASSERT_TRUE(rr.err);
  EXPECT_TRUE(rr.err.Message().starts_with("another build (pid")) << rr.err.Message();
  EXPECT_TRUE(Rows().empty());
  // A refused reconcile must not leave a completion mark, or the catalogue would look freshly
  // checked.
  EXPECT_TRUE(Is(cat_.Meta("reconciled_at").error(), ErrNoRows));
  (*held)();
}

// The parameter is the pack format that SetUp gives the catalogue, so each test above runs once
// per format, named Format1 and Format2.
INSTANTIATE_TEST_SUITE_P(Formats, ApplyTest, ::testing::Values(1, 2),
                         [](const auto& info) { return "Format" + std::to_string(info.param); });

// Format 2 only: block sharing inside one list.
class ApplyV2Test : public ApplyTest {};

// Checks sharing at two levels: a whole file equal to another one in the same list, and a shorter
// file made up of blocks already stored.
TEST_P(ApplyV2Test, IdenticalFilesShareBlocks) {
  ASSERT_FALSE(vol_.Create("Data\\seed.txt", "s"));
  Seed();
  const std::string content = testsupport::RandomBytes(2 * kMiB + 7, 4);
  ASSERT_FALSE(vol_.Create("Data\\one.bin", content));
  ASSERT_FALSE(vol_.Create("Data\\two.bin", content));
  ApplyResult r = Update();
  ASSERT_FALSE(r.err) << r.err.Message();
  // Whichever copy comes first is stored, and the other finds that content although both arrive in
  // one list.
  EXPECT_EQ(r.stats.Rewritten, 1);
  EXPECT_EQ(r.stats.Reused, 1);
  // Content whose every block is stored appends nothing.
  ASSERT_FALSE(vol_.Create("Data\\three.bin", content.substr(0, 2 * kMiB)));
  r = Update();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stats.BytesAppend, 0);
  // three.bin lacks the last 7 bytes, so it equals no stored file as a whole, yet both its blocks
  // are in the pack: 0 new and 2 reused give 100.0 percent.
  EXPECT_NE(Text().find("blocks_new=0 blocks_reused=2 dedup_percent=100.0"), std::string::npos)
      << Text();
  ExpectMirror();
}

// A separate fixture class allows this suite to run with format 2 alone, while the tests of
// ApplyTest run with both.
INSTANTIATE_TEST_SUITE_P(Format2, ApplyV2Test, ::testing::Values(2));

}  // namespace
}  // namespace vellbrim::dirbackup
