// The push against the fake server: the commit chain, resuming, the
// refusals, the lock wait and the catalogue's two carriers.
#include "dirbackup/push.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dirbackup/fixture_test.h"
#include "dirbackup/packset.h"
#include "dirbackup/push_fixture_test.h"
#include "dirbackup/restore_scratch.h"
#include "core/gotext.h"
#include "core/syserror.h"
#include "pbs/backup_reader.h"
#include "pbs/blob.h"
#include "pbs/retry.h"
#include "testing/pbs_fake/relist.h"
#include "testing/support/crash.h"
#include "testing/support/fake_pbs.h"

namespace vellbrim::dirbackup {
namespace {

// Runs Push on a real pack and catalogue in a temporary folder against a fake server, then
// compares the stats, the log text and the committed snapshots with what the bytes should give.
// The fixture builds a 22 MiB pack described by one catalogue row; tests then grow, cut or relabel
// the two files and push again. Server faults, swapped clocks and log handlers that run code at a
// given message stand in for failures and rival writers. The expected byte counts rest on 4 MiB
// chunks: resuming at 22 MiB starts reading at 20 MiB, the start of the chunk that holds that end.
constexpr int64_t kMiB = 1 << 20;

// The generator's output is fixed by its seed, so equal seeds give equal bytes and different seeds
// give packs that share no chunks. Whole 8-byte words are filled and a remainder stays zero: for n
// = 20 the words at 0 and 8 are written and the last 4 bytes are zero.
std::string RandomBytes(int64_t n, uint64_t seed) {
  std::string s(static_cast<size_t>(n), '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= s.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// Creates the file when it is absent, even for empty data. The stream is a temporary, so it is
// flushed and closed when the statement ends and the next line already sees the new size.
void Append(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::app) << data;
}

class PushTest : public ::testing::Test {
 protected:
  // The client takes its settings from the running fake, so the server has to be up first. Grow
  // comes last and leaves a 22 MiB pack, which the default step of 8 MiB cuts at 8, 16 and 22 MiB.
  void SetUp() override {
    ::mkdir((dir_ / "job").c_str(), 0755);
    pack_ = dir_ / "job/tree.pack";
    catalog_ = dir_ / "job/tree.db";
    fake_ = testsupport::StartFake();
    ASSERT_TRUE(fake_);
    auto c = pbs::NewClient(fake_->ClientConfig());
    ASSERT_TRUE(c);
    client_ = std::make_unique<pbs::Client>(*c);
    Grow(22 * kMiB, 1);
  }

  // Appends n random bytes to the pack and records them as one file.
  void Grow(int64_t n, uint64_t seed) {
    // Has to be read before the append: the old end of the pack is the offset of the new file's
    // bytes. On the first call there is no pack yet and the offset is 0.
    const int64_t at = std::filesystem::exists(pack_) ? std::filesystem::file_size(pack_) : 0;
    Append(pack_, RandomBytes(n, seed));
    auto cat = OpenCatalog(catalog_);
    ASSERT_TRUE(cat);
    File f;
    // The seed names the row as well as choosing the bytes, so calls on one catalogue need
    // different seeds to describe different files.
    f.Path = "f" + std::to_string(seed);
    f.Size = n;
    f.Offset = at;
    f.Length = n;
    // A placeholder of the right length; it is not the hash of the bytes just written.
    f.SHA256 = std::string(64, 'a');
    ASSERT_FALSE(cat->Upsert(f));
    // Gives a new catalogue its generation and leaves an existing one in place, which is what lets
    // a push after Grow resume instead of reading everything.
    ASSERT_TRUE(cat->EnsurePackGeneration());
    ASSERT_FALSE(cat->Close());
  }

  // Changes the generation without touching the pack, so the next push meets the same bytes under
  // another identity.
  void NewGeneration() {
    auto cat = OpenCatalog(catalog_);
    ASSERT_TRUE(cat);
    ASSERT_TRUE(cat->NewPackGeneration());
    ASSERT_FALSE(cat->Close());
  }

  // A step of 64 MiB is larger than the packs used here and so puts the whole push into one
  // commit. Without a logger of its own the push logs to capture_, where the tests look for
  // messages.
  PushOutcome Run(int64_t step = 8 * kMiB, const Logger* log = nullptr) {
    PushOptions opt;
    opt.ID = id_;
    opt.CommitEvery = step;
    opt.Log = log ? log : &log_;
    return Push(Context::Background(), *client_, pack_, catalog_, opt);
  }

  // A failed listing is reported but does not stop the test, since the fatal ASSERT macros need a
  // function that returns void. The caller then gets an empty list, so a test that indexes it
  // should check the size first.
  std::vector<pbs::SnapshotInfo> Snapshots() {
    auto s = client_->ListSnapshots(Context::Background(), "host", id_);
    EXPECT_TRUE(s);
    return s ? *s : std::vector<pbs::SnapshotInfo>{};
  }

  // Returns 0 for a name the snapshot does not list, so a comparison with 0 doubles as a test for
  // presence.
  static uint64_t SizeOf(const pbs::SnapshotInfo& s, std::string_view name) {
    for (const auto& f : s.Files) {
      if (f.Filename == name) return f.Size;
    }
    return 0;
  }

  // Opens a reader session for one snapshot of the current group and passes a failed start on as
  // the result's error, so callers see one kind of failure for both steps.
  Result<std::string> Blob(int64_t time, std::string_view name) {
    auto r = pbs::StartRead(*client_, Context::Background(), {"host", id_, time});
    if (!r) return Fail(r.error());
    return (*r)->Blob(Context::Background(), name);
  }

  std::string id_ = "job1";

  // The group is fixed to job1 and does not follow id_, so this holds for tests that keep the
  // default id.
  std::string SnapshotDir(int64_t time) {
    return fake_->datastore().Abs(pbsfake::Datastore::SnapshotDir({{"", "host", "job1"}, time}));
  }

  // The checker script over the datastore folder; its exit code.
  int Check(pbsfake::Fake* fake = nullptr) {
    // Without an argument the fixture's own server is checked; a test that starts a second server
    // passes that one. The group is job1 here too, whatever id_ says.
    if (fake == nullptr) fake = fake_.get();
    const std::string cmd = std::string(VB_CHECK_DATASTORE) + " " +
                            fake->datastore().root() + " host/job1 " + dir_ / "job" + " " +
                            catalog_ + " >" + dir_ / "check.out" + " 2>&1";
    const int rc = std::system(cmd.c_str());
    check_output_ = testsupport::ReadText(dir_ / "check.out");
    // std::system returns a wait status, not the exit code itself. The script's output is kept in
    // check_output_ so that a failed expectation can print it.
    return WEXITSTATUS(rc);
  }

  // Members are destroyed in reverse order: the client goes before the server it talks to, and the
  // folder goes after both.
  testsupport::TempDir dir_;
  std::string pack_, catalog_, check_output_;
  std::unique_ptr<pbsfake::Fake> fake_;
  std::unique_ptr<pbs::Client> client_;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  Logger log_{capture_};
};

TEST_F(PushTest, ChainOfCommitsThenUnchangedThenGrown) {
  // Taken before the push so that the backup times can be bounded. Whole seconds are used because
  // backup times are whole seconds.
  const int64_t before = std::chrono::floor<std::chrono::seconds>(Clock::now())
                             .time_since_epoch()
                             .count();
  PushOutcome first = Run();
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_EQ(first.stats.TotalBytes, 22 * kMiB);
  EXPECT_EQ(first.stats.Prefixes, 3);
  EXPECT_EQ(first.stats.ResumedFrom, 0);
  EXPECT_EQ(first.stats.Generation.size(), 32u);
  EXPECT_EQ(first.stats.TailBytesRead, 22 * kMiB);
  auto snaps = Snapshots();
  ASSERT_EQ(snaps.size(), 3u);
  // Commits of one chain are a second apart and start about a minute in the past. The first is
  // stamped base + 1, with base 60 seconds before now; the upper bound of 59 allows for the clock
  // passing into the next second after it was read above.
  const int64_t base = snaps[0].BackupTime - 1;
  EXPECT_GE(base, before - 60);
  EXPECT_LE(base, before - 59);
  for (int k = 0; k < 3; ++k) {
    // The ends are 8, 16 and min(22, 24) = 22 MiB. The catalogue goes with the last commit alone,
    // since it describes the whole pack and the earlier images hold just a part of it.
    const int64_t end = std::min<int64_t>(22 * kMiB, (k + 1) * 8 * kMiB);
    EXPECT_EQ(snaps[k].BackupTime, base + k + 1);
    EXPECT_EQ(SizeOf(snaps[k], "pack.img.fidx"), uint64_t(end));
    EXPECT_EQ(SizeOf(snaps[k], "catalog.db.blob") != 0, k == 2);
    EXPECT_EQ(*Blob(snaps[k].BackupTime, "packgen.blob"),
              packGenerationRecord(first.stats.Generation, "pack.img.fidx", end));
  }
  // The record is spelled out here as well, because the loop compares it with the function that
  // builds it and would not notice a change of format. 8388608 is the first end, 8 MiB.
  EXPECT_EQ(*Blob(base + 1, "packgen.blob"),
            R"({"generation":")" + first.stats.Generation +
                R"(","archive":"pack.img.fidx","bytes":8388608})");
  EXPECT_EQ(Check(), 0) << check_output_;

  // An unchanged pack still gets a new snapshot with a catalogue, but no pack byte is read for it.
  PushOutcome same = Run();
  ASSERT_FALSE(same.err) << same.err.Message();
  EXPECT_EQ(same.stats.Prefixes, 1);
  EXPECT_EQ(same.stats.ResumedFrom, 22 * kMiB);
  EXPECT_EQ(same.stats.TailBytesRead + same.stats.SealedBytesRead, 0);
  EXPECT_NE(capture_->Text().find("the pack has not changed, committing a snapshot without "
                                  "reading it"),
            std::string::npos);
  EXPECT_NE(SizeOf(Snapshots().back(), "catalog.db.blob"), 0u);

  // 3 MiB more: the chunk the old end fell in is read again.
  Grow(3 * kMiB, 2);
  PushOutcome grown = Run();
  ASSERT_FALSE(grown.err) << grown.err.Message();
  EXPECT_EQ(grown.stats.ResumedFrom, 22 * kMiB);
  // The pack is now 25 MiB. The old end at 22 MiB lies in the chunk from 20 to 24 MiB, so reading
  // starts at 20 and covers 5 MiB, not just the 3 that were added.
  EXPECT_EQ(grown.stats.TailBytesRead, 5 * kMiB);
  EXPECT_EQ(Check(), 0) << check_output_;

  // Another generation reads everything again and says why.
  NewGeneration();
  PushOutcome rebuilt = Run(64 * kMiB);
  ASSERT_FALSE(rebuilt.err) << rebuilt.err.Message();
  EXPECT_EQ(rebuilt.stats.ResumedFrom, 0);
  EXPECT_EQ(rebuilt.stats.TailBytesRead, 25 * kMiB);
  // All 25 MiB are read, yet nothing is uploaded: the bytes are the same, so the server already
  // holds their chunks from the earlier commits.
  EXPECT_EQ(rebuilt.stats.UploadedChunk, 0u);
  EXPECT_NE(capture_->Text().find("so the pack was rebuilt"), std::string::npos);
}

TEST_F(PushTest, RefusedBeforeAnySession) {
  // An unfinished build.
  {
    auto cat = OpenCatalog(catalog_);
    ASSERT_TRUE(cat);
    // Leaves the mark of a build in progress in the catalogue, as a build that dies halfway would.
    ASSERT_FALSE(cat->markBuildIncomplete());
    ASSERT_FALSE(cat->Close());
  }
  PushOutcome r = Run();
  EXPECT_NE(r.err.Message().find("the pack was left by a build that did not finish (pid="),
            std::string::npos)
      << r.err.Message();
  // A missing catalogue is refused and not created.
  const std::string missing = dir_ / "job/none.db";
  PushOptions opt;
  opt.ID = "job1";
  r = Push(Context::Background(), *client_, pack_, missing, opt);
  EXPECT_TRUE(r.err.Message().starts_with("open the catalogue to read the pack generation: stat " +
                                          missing))
      << r.err.Message();
  // The cause has to survive the wrapping, so that callers can test for a missing file without
  // reading the message.
  EXPECT_TRUE(Is(r.err, ErrNotExist));
  // Opening a SQLite database for writing creates it when it is missing, which would turn a
  // mistyped path into an empty catalogue.
  EXPECT_FALSE(std::filesystem::exists(missing));
  // An empty pack.
  std::filesystem::resize_file(pack_, 0);
  // The catalogue was marked as unfinished above, yet the error that comes back is the pack's, so
  // the pack is looked at first.
  r = Run();
  EXPECT_TRUE(r.err.Message().starts_with("open pack: ")) << r.err.Message();
  EXPECT_TRUE(Snapshots().empty());
}

TEST_F(PushTest, CatalogueDescribingBytesPastThePack) {
  // The one row still covers bytes 0 to 23068672 (22 MiB), while the pack is cut to 10485760 (10
  // MiB).
  std::filesystem::resize_file(pack_, 10 * kMiB);
  PushOutcome r = Run();
  EXPECT_EQ(r.err.Message(),
            "read the catalogue: the catalogue describes pack bytes up to 23068672, but the pack "
            "holds 10485760");
  EXPECT_TRUE(Snapshots().empty());
}

TEST_F(PushTest, CatalogueHeldByAnotherReader) {
  // The push waits this long for the other connection before it gives up; 50 ms keeps the test
  // short.
  Swap<std::chrono::milliseconds> busy(sqliteBusyTimeout, std::chrono::milliseconds(50));
  // A reader's snapshot keeps the log from being folded in whole.
  auto reader = Db::Open(catalog_);
  ASSERT_TRUE(reader);
  auto tx = (*reader)->Begin();
  ASSERT_TRUE(tx);
  // In SQLite a plain BEGIN takes no snapshot until the first read, so this query is what pins the
  // reader to the current state.
  ASSERT_TRUE((*reader)->QueryRow("SELECT COUNT(*) FROM files"));
  // Has to come after the reader's query. The new row then sits in the log past the reader's
  // snapshot, and a checkpoint cannot fold it in while that reader is open.
  Grow(kMiB, 3);
  PushOutcome r = Run();
  EXPECT_EQ(r.err.Message(),
            "read the catalogue: checkpoint the catalogue: another connection is using it");
  EXPECT_TRUE(Snapshots().empty());
}

TEST_F(PushTest, SegmentThatDisagreesWithItsRow) {
  // Turns the pack into sealed segment 1, and the append of nothing creates the empty active pack
  // that follows it.
  std::filesystem::rename(pack_, dir_ / "job/tree-000001.pack");
  Append(pack_, "");
  auto cat = OpenCatalog(catalog_);
  ASSERT_TRUE(cat);
  // Records one byte less than the segment file holds, so that the smallest possible difference
  // has to be noticed. The refusal must name the segment file.
  ASSERT_FALSE(cat->recordSegment(1, 22 * kMiB - 1, {}));
  ASSERT_FALSE(cat->Close());
  PushOutcome r = Run();
  EXPECT_NE(r.err.Message().find("tree-000001.pack"), std::string::npos) << r.err.Message();
  EXPECT_TRUE(Snapshots().empty());
}

TEST_F(PushTest, TruncatedUnderItsOwnSnapshot) {
  ASSERT_FALSE(Run().err);
  // The catalogue says less, and so does the pack.
  {
    auto cat = OpenCatalog(catalog_);
    ASSERT_TRUE(cat);
    // The row now ends at byte 1, so the check of the catalogue against the 10 MiB pack passes and
    // the push gets as far as comparing the pack with the committed snapshot.
    ASSERT_TRUE(cat->db->Exec("UPDATE files SET archive_length = 1"));
    ASSERT_FALSE(cat->Close());
  }
  std::filesystem::resize_file(pack_, 10 * kMiB);
  PushOutcome r = Run();
  EXPECT_EQ(r.err.Message(),
            "the committed snapshot is 23068672 bytes and carries this pack's generation, but the "
            "pack is 10485760: the pack was truncated under a snapshot that describes it, "
            "refusing to upload it");
  // The three snapshots are those of the first push; the refused one added none.
  EXPECT_EQ(Snapshots().size(), 3u);
}

TEST_F(PushTest, FailureInTheThirdCommitResumesFromTheSecond) {
  // Shortens the pause between upload attempts, so that the retries against the broken connection
  // take no noticeable time.
  Swap<Duration> backoff(pbs::uploadBackoff, std::chrono::milliseconds(1));
  // Chunks 1-2 go in the first commit, 3-4 in the second.
  fake_->faults().DropAfterChunks(5);
  PushOutcome r = Run();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Message().starts_with("upload to 23068672 bytes: ")) << r.err.Message();
  EXPECT_EQ(r.stats.Prefixes, 2);
  fake_->faults().Reset();
  PushOutcome next = Run();
  ASSERT_FALSE(next.err) << next.err.Message();
  // The second commit ended at 16 MiB and stands on its own as a snapshot, so one more commit from
  // 16 to 22 MiB finishes the job.
  EXPECT_EQ(next.stats.ResumedFrom, 16 * kMiB);
  EXPECT_EQ(next.stats.Prefixes, 1);
  EXPECT_EQ(Check(), 0) << check_output_;
}

TEST_F(PushTest, TwoChainsWithinOneSecond) {
  ASSERT_FALSE(Run().err);
  // With the same generation the second push would find the pack unchanged and make a single
  // commit. The new one forces a full chain of three.
  NewGeneration();
  PushOutcome second = Run();
  ASSERT_FALSE(second.err) << second.err.Message();
  EXPECT_EQ(second.stats.Prefixes, 3);
  // Both chains would start from nearly the same clock reading. Six snapshots mean that the second
  // chain was stamped after the first and replaced none of its times.
  EXPECT_EQ(Snapshots().size(), 6u);
}

// A catalogue past the blob limit goes as an image read from a copy that
// leaves no file behind; one that is as large but compresses under the
// limit still goes as a blob.
TEST_F(PushTest, LargeCatalogueGoesAsAnImage) {
  struct Case {
    const char* padding;
    bool image;
  };
  int k = 0;
  // Both paddings are 20 MiB (20971520 bytes), but random bytes do not compress and zeros do. The
  // image case has to stay first: it gets the id job1, the group that Check looks at.
  for (const Case& c : {Case{"randomblob(20971520)", true}, Case{"zeroblob(20971520)", false}}) {
    SCOPED_TRACE(c.padding);
    id_ = "job" + std::to_string(++k);
    {
      auto cat = OpenCatalog(catalog_);
      ASSERT_TRUE(cat);
      ASSERT_TRUE(cat->db->Exec("DROP TABLE IF EXISTS padding"));
      // Dropping a table leaves its pages in the file. Without the rebuild, random bytes from the
      // first case could remain and keep the second catalogue from compressing.
      ASSERT_TRUE(cat->db->Exec("VACUUM"));
      ASSERT_TRUE(cat->db->Exec("CREATE TABLE padding (b BLOB)"));
      ASSERT_TRUE(cat->db->Exec(std::string("INSERT INTO padding VALUES (") + c.padding + ")"));
      ASSERT_FALSE(cat->Close());
    }
    // The log is shared by both cases, so the search below starts at this offset and cannot match
    // a message of the earlier case.
    const size_t logged = capture_->Text().size();
    PushOutcome r = Run(64 * kMiB);
    ASSERT_FALSE(r.err) << r.err.Message();
    auto snaps = Snapshots();
    ASSERT_EQ(snaps.size(), 1u);
    const uint64_t size = std::filesystem::file_size(catalog_);
    ASSERT_GT(size, uint64_t(20 * kMiB));
    EXPECT_EQ(SizeOf(snaps[0], "catalog.db.img.fidx"), c.image ? size : 0);
    EXPECT_EQ(SizeOf(snaps[0], "catalog.db.blob") > 0, !c.image);
    EXPECT_EQ(capture_->Text().find("the catalogue is too large for a blob", logged) !=
                  std::string::npos,
              c.image);
    EXPECT_FALSE(std::filesystem::exists(catalog_ + ".push-copy"));
    if (c.image) {
      EXPECT_EQ(Check(), 0) << check_output_;
    } else {
      auto blob = Blob(snaps[0].BackupTime, kCatalogueBlob);
      ASSERT_TRUE(blob) << blob.error().Message();
      // The blob is listed at its compressed size, but reading it has to give back as many bytes
      // as the catalogue file holds.
      EXPECT_EQ(blob->size(), size);
    }
  }
}

// Two pushes of one catalogue too large for a blob, at once: each copies
// the catalogue under a name of its own and removes only that, and both
// images hold the catalogue whole. A copy left by a killed push goes with
// the next push; one of a live process stays.
TEST_F(PushTest, PushesOfOneLargeCatalogueKeepTheirOwnCopies) {
  {
    auto cat = OpenCatalog(catalog_);
    ASSERT_TRUE(cat);
    ASSERT_TRUE(cat->db->Exec("CREATE TABLE padding (b BLOB)"));
    ASSERT_TRUE(cat->db->Exec("INSERT INTO padding VALUES (randomblob(20971520))"));
    ASSERT_FALSE(cat->Close());
  }
  auto copies = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "job")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("tree.db.push")) names.push_back(name);
    }
    return names;
  };
  const std::string live = catalog_ + ".push-live00";
  ASSERT_EQ(::mkdir(live.c_str(), 0700), 0);
  // Marks the folder as belonging to this process, which is still running, so the pushes below
  // must leave it alone.
  ASSERT_FALSE(writeScratchOwner(live));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    PushOutcome outs[2];
    {
      // The threads join when this block ends, so both outcomes are complete before they are read.
      // They need no lock, since each thread writes its own element.
      std::vector<std::jthread> pushes;
      for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        pushes.emplace_back([&, i] {
          PushOptions opt;
          opt.ID = "pair" + std::to_string(i);
          opt.CommitEvery = 64 * kMiB;
          opt.Log = &log_;
          outs[i] = Push(Context::Background(), *client_, pack_, catalog_, opt);
        });
      }
    }
    // Read after both pushes are done, because their checkpoints fold the log into the main file
    // and may change it.
    const std::string want = testsupport::ReadText(catalog_);
    for (int i = 0; i < 2; ++i) {
      ASSERT_FALSE(outs[i].err) << outs[i].err.Message();
      const std::string id = "pair" + std::to_string(i);
      auto snaps = client_->ListSnapshots(Context::Background(), "host", id);
      ASSERT_TRUE(snaps);
      ASSERT_EQ(snaps->size(), size_t(round + 1));
      int64_t newest = 0;
      for (const pbs::SnapshotInfo& snap : *snaps) newest = std::max(newest, snap.BackupTime);
      auto img = PushedImage(*client_, id, newest, kCatalogueImage);
      ASSERT_TRUE(img) << img.error().Message();
      // Every page as the catalogue holds it; only the copy's file header
      // (its first 100 bytes) says other things of the file.
      ASSERT_EQ(img->size(), want.size());
      // Compared as a plain condition, so that a mismatch does not print 20 MiB of binary data.
      EXPECT_TRUE(img->compare(100, std::string::npos, want, 100) == 0) << id;
    }
    EXPECT_EQ(copies(), std::vector<std::string>{"tree.db.push-live00"});
  }

  // Killed with its copy made: the folder stays until the next push.
  Error killed = testsupport::CrashAt("push-catalogue-copy/open", [&]() -> Error {
    return catalogSnapshot(catalog_, 22 * kMiB).error();
  });
  ASSERT_FALSE(killed) << killed.Message();
  // The prepared folder of the live process and the one the killed call left behind.
  EXPECT_EQ(copies().size(), 2u);
  // This call has to clear the dead process's folder and also leave no copy of its own, so the
  // live folder is the one left in the list below.
  ASSERT_TRUE(catalogSnapshot(catalog_, 22 * kMiB));
  EXPECT_EQ(copies(), std::vector<std::string>{"tree.db.push-live00"});
}

// Pushes that start at one instant checkpoint the catalogue at once: one
// waits for the other instead of failing.
TEST_F(PushTest, CheckpointsAtOnceWaitTheirTurn) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    // A new row per round gives the checkpoint something to fold in. The seeds start at 100, clear
    // of the row that SetUp wrote with seed 1.
    Grow(4096, 100 + round);
    std::atomic<int> ready{0};
    Error errs[3];
    {
      std::vector<std::jthread> takes;
      for (Error& err : errs) {
        takes.emplace_back([&] {
          ready.fetch_add(1);
          // Spins until all three threads have arrived, so that the calls start as close together
          // as possible. Thread start-up alone would spread them out and the checkpoints might not
          // meet.
          while (ready.load() < 3) {
          }
          // 1 GiB is far above the pack's real size of a little over 22 MiB, so the check for rows
          // past the end of the pack cannot be what fails here.
          Result<catalogueState> st = catalogSnapshot(catalog_, 1 << 30);
          if (!st) err = st.error();
        });
      }
    }
    for (const Error& err : errs) ASSERT_FALSE(err) << err.Message();
  }
}

TEST_F(PushTest, ListedSizesThatLie) {
  struct Case {
    const char* name;
    uint64_t listed;
    bool refused;
  };
  for (const Case& c : {Case{"too large", 30 * kMiB, true}, Case{"too small", 5 * kMiB, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Run(64 * kMiB).err);
    // Every later snapshot list claims another image size.
    class Liar : public pbsfake::Handler {
     public:
      Liar(std::shared_ptr<pbsfake::PbsHandler> in, uint64_t size) : in_(in), size_(size) {}
      pbsfake::Response Rest(const pbsfake::Request& req) override {
        pbsfake::Response r = in_->Rest(req);
        // Changes successful snapshot listings and passes other replies through. Sessions go
        // through Upgrade unchanged, so the push sees a false size in the list but reads the true
        // index.
        if (!req.path.ends_with("/snapshots") || r.status != 200) return r;
        auto doc = nlohmann::json::parse(r.body);
        for (auto& s : doc["data"]) {
          for (auto& f : s["files"]) {
            if (f["filename"] == "pack.img.fidx") f["size"] = size_;
          }
        }
        r.body = doc.dump();
        return r;
      }
      std::unique_ptr<pbsfake::Session> Upgrade(const pbsfake::Request& req,
                                                pbsfake::Response* refusal) override {
        return in_->Upgrade(req, refusal);
      }

     private:
      std::shared_ptr<pbsfake::PbsHandler> in_;
      uint64_t size_;
    };
    pbsfake::FakeOptions fo;
    fo.root = dir_ / (c.refused ? "store-large" : "store-small");
    const uint64_t listed = c.listed;
    fo.wrap_handler = [listed](std::shared_ptr<pbsfake::PbsHandler> in) {
      return std::make_shared<Liar>(in, listed);
    };
    // The same datastore, served by a lying server.
    std::filesystem::copy(fake_->datastore().root(), fo.root,
                          std::filesystem::copy_options::recursive);
    // Started after the copy, so that the server finds the earlier snapshots in its folder. Each
    // case has a folder of its own.
    auto liar = testsupport::StartFake(fo);
    ASSERT_TRUE(liar);
    auto lc = pbs::NewClient(liar->ClientConfig());
    ASSERT_TRUE(lc);
    PushOptions opt;
    opt.ID = "job1";
    opt.CommitEvery = 8 * kMiB;
    opt.Log = &log_;
    PushOutcome r = Push(Context::Background(), *lc, pack_, catalog_, opt);
    if (c.refused) {
      // 31457280 is the listed 30 MiB. It exceeds the 22 MiB pack under the same generation, which
      // looks like a truncated pack, so the push refuses.
      EXPECT_TRUE(r.err.Message().starts_with("the committed snapshot is 31457280 bytes"))
          << r.err.Message();
    } else {
      // From 5 MiB to 13: the real previous image is longer, so all 13 MiB
      // are read; then 12 to 21 and 20 to 22.
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(r.stats.ResumedFrom, 5 * kMiB);
      // With steps of 8 MiB from 5, the commits end at 13, 21 and 22 MiB. The reads are 13, then 9
      // (12 to 21), then 2 (20 to 22), together 24 MiB.
      EXPECT_EQ(r.stats.TailBytesRead, 24 * kMiB);
      EXPECT_EQ(Check(liar.get()), 0) << check_output_;
    }
  }
}

TEST_F(PushTest, LockedGroupWaitsThenClears) {
  Clock::time_point fake_now = Clock::now();
  std::vector<double> waits;
  Swap<NowFunc> clock(lockClock, [&] { return fake_now; });
  // The replacement returns at once and moves the fake clock by the time asked for, so ten minutes
  // of waiting pass without a sleep and the deadline is still reached.
  Swap<std::function<Error(const Context&, Duration)>> wait(
      lockWait, [&](const Context&, Duration d) {
        waits.push_back(std::chrono::duration<double>(d).count());
        fake_now += d;
        return Error();
      });
  fake_->faults().RefuseNext("upgrade-backup", 6, 400, "another backup is already running");
  PushOutcome r = Run(64 * kMiB);
  ASSERT_FALSE(r.err) << r.err.Message();
  // Six refusals cost six waits, doubling from 2 s up to a ceiling of 32 s. The seventh attempt
  // gets the lock, hence attempts=7 in the log.
  EXPECT_EQ(waits, (std::vector<double>{2, 4, 8, 16, 32, 32}));
  EXPECT_NE(capture_->Text().find("the backup group lock cleared\" attempts=7"), std::string::npos)
      << capture_->Text();

  waits.clear();
  fake_->faults().RefuseNext("upgrade-backup", 1000, 400, "another backup is already running");
  r = Run(64 * kMiB);
  EXPECT_TRUE(r.err.Message().starts_with("the backup group stayed locked for 10m0s: start backup "
                                          "host/job1: "))
      << r.err.Message();
  // After 2, 4, 8 and 16 s, 32 s each until 10 minutes have passed.
  EXPECT_EQ(waits.size(), 22u);

  waits.clear();
  // Most of the 1000 refusals are still armed and would otherwise answer the next push with the
  // lock message.
  fake_->faults().Reset();
  fake_->faults().RefuseNext("upgrade-backup", 1, 400, "backup owner check failed (a != b)");
  r = Run(64 * kMiB);
  EXPECT_NE(r.err.Message().find("backup owner check failed"), std::string::npos);
  // The status is 400 as before, but the text is not about the lock. Waiting cannot cure an
  // ownership error, so the push fails at once.
  EXPECT_TRUE(waits.empty());
}

// A push that planned to resume its grown pack while another writer of the
// same group commits: while it waits on the group lock, or between its plan
// and its session. The other writer holds another pack, or this pack further
// along. No image of this pack may hold another pack's bytes, and the log
// says why the planned snapshot was not extended.
TEST_F(PushTest, AnotherWriterCommitsBeforeTheResumedSession) {
  struct Case {
    const char* name;
    bool while_waiting;  // else between the plan and the session
    bool this_pack;      // the other writer's image is this pack's first 27 MiB
    const char* logged;
  };
  const Case cases[] = {
      {"another pack while waiting", true, false,
       "not extending the planned snapshot, reading the whole pack"},
      {"another pack after the plan", false, false,
       "not extending the planned snapshot, reading the whole pack"},
      {"this pack further while waiting", true, true,
       "not extending the planned snapshot, resuming from the group's newest"},
      {"this pack further after the plan", false, true,
       "not extending the planned snapshot, resuming from the group's newest"},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    id_ = "job" + std::to_string(++k);
    // Removing both files gives the case a pack with a generation of its own, and its new id a
    // group without snapshots.
    std::filesystem::remove(pack_);
    std::filesystem::remove(catalog_);
    Grow(22 * kMiB, k * 10);
    {
      // The first push long ago, so that a commit fits between it and now.
      ScopedClock past([] { return Clock::now() - std::chrono::minutes(10); });
      ASSERT_FALSE(Run(64 * kMiB).err);
    }
    Grow(8 * kMiB, k * 10 + 1);
    auto gen = catalogueGeneration(catalog_);
    ASSERT_TRUE(gen);
    // 27 MiB lies between the 22 already committed and the 30 the pack holds now, so the other
    // writer's snapshot is ahead of the plan but still a prefix of this pack. The alternative
    // shares neither bytes nor generation with it.
    const std::string other =
        c.this_pack ? testsupport::ReadText(pack_).substr(0, 27 * kMiB) : RandomBytes(28 * kMiB, 7);
    const std::string other_gen = c.this_pack ? *gen : std::string(32, 'b');
    const int64_t newest = Snapshots().back().BackupTime;

    std::unique_ptr<pbs::BackupWriter> held;
    int waits = 0;
    Swap<std::function<Error(const Context&, Duration)>> wait(
        lockWait, [&](const Context&, Duration) {
          ++waits;
          // The first wait is the moment the other writer commits and lets go of the group. The
          // push's next attempt then meets a snapshot that its plan did not know.
          if (held) {
            EXPECT_FALSE(held->Finish(Context::Background()));
          }
          held.reset();
          return Error();
        });
    // Between the plan and the session: when the plan is logged.
    class AtPlan : public CaptureHandler {
     public:
      std::function<void()> fn;
      void Handle(const Record& r) override {
        CaptureHandler::Handle(r);
        // The function is taken out before it is called, so a repeated message does not commit a
        // second time.
        if (r.message == "resuming from the newest committed snapshot" && fn) std::exchange(fn, {})();
      }
    };
    auto at_plan = std::make_shared<AtPlan>();
    if (c.while_waiting) {
      held = OpenOtherWriter(*client_, id_, newest + 1, other, other_gen);
    } else {
      at_plan->fn = [&] {
        // The push stamps its own commit about a minute back. 61 seconds puts the other snapshot
        // just before that and well after the first push of ten minutes ago, so the server accepts
        // both in order.
        const int64_t t =
            std::chrono::floor<std::chrono::seconds>(Now() - std::chrono::seconds(61))
                .time_since_epoch()
                .count();
        auto w = OpenOtherWriter(*client_, id_, t, other, other_gen);
        ASSERT_TRUE(w);
        EXPECT_FALSE(w->Finish(Context::Background()));
      };
    }
    Logger log(at_plan);
    PushOutcome r = Run(64 * kMiB, &log);
    ASSERT_FALSE(r.err) << r.err.Message() << "\n" << at_plan->Text();
    EXPECT_EQ(waits, c.while_waiting ? 1 : 0);
    EXPECT_NE(at_plan->Text().find(c.logged), std::string::npos) << at_plan->Text();
    if (!c.this_pack) {
      EXPECT_EQ(at_plan->Text().find("extending a committed snapshot"), std::string::npos)
          << at_plan->Text();
    }
    EXPECT_EQ(r.stats.ResumedFrom, c.this_pack ? 27 * kMiB : 0);
    // The helper counts the images that belong to this pack. They end at 22, 27 and 30 MiB when
    // the other writer held the same pack, and at 22 and 30 when its image is foreign and left
    // out.
    EXPECT_EQ(ExpectImagesOfThePack(*client_, id_, testsupport::ReadText(pack_), *gen),
              c.this_pack ? 3 : 2);
  }
}

// Another writer commits a later snapshot between the push's listing and
// its first session, so the server refuses the push's backup time: the push
// lists the group again and plans once more, after the newest snapshot. A
// second such refusal fails it, naming the other writer's snapshot.
TEST_F(PushTest, AnotherWriterCommitsALaterSnapshotBeforeTheFirstSession) {
  constexpr char kPlansAgain[] =
      "another writer committed to the group since this push planned, so it plans again";
  struct Case {
    const char* name;
    bool this_pack;  // the other writer's image is this pack's first 12 MiB
    bool twice;      // and it commits once more when the push plans again
  };
  const Case cases[] = {
      {"another pack", false, false},
      {"this pack in part", true, false},
      {"again after the new plan", false, true},
  };
  auto gen = catalogueGeneration(catalog_);
  ASSERT_TRUE(gen);
  const std::string pack = testsupport::ReadText(pack_);
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    id_ = "race" + std::to_string(++k);
    const std::string other = c.this_pack ? pack.substr(0, 12 * kMiB) : RandomBytes(9 * kMiB, 9);
    const std::string other_gen = c.this_pack ? *gen : std::string(32, 'b');
    const int64_t now = std::chrono::floor<std::chrono::seconds>(Now()).time_since_epoch().count();
    auto commitOther = [&](int64_t t) {
      auto w = OpenOtherWriter(*client_, id_, t, other, other_gen);
      ASSERT_TRUE(w);
      EXPECT_FALSE(w->Finish(Context::Background()));
    };
    // Runs a callback when a log message equals its key, after the record is captured. Since the
    // push logs from its own thread of control, the callback's commit is complete before the push
    // goes on.
    class Hook : public CaptureHandler {
     public:
      std::map<std::string, std::function<void()>> at;
      void Handle(const Record& r) override {
        CaptureHandler::Handle(r);
        if (auto it = at.find(r.message); it != at.end()) std::exchange(it->second, {})();
      }
    };
    auto hook = std::make_shared<Hook>();
    // The group is new, so the first plan reads the whole pack and logs this message. A commit
    // stamped now is about a minute later than the time the push has chosen, and the server
    // refuses the older one.
    hook->at["reading the whole pack"] = [&] {
      commitOther(now);
    };
    // An hour ahead is later than a time chosen just after the snapshot at now, so the second plan
    // is refused as well.
    if (c.twice) hook->at[kPlansAgain] = [&] { commitOther(now + 3600); };
    Logger log(hook);
    PushOutcome r = Run(64 * kMiB, &log);
    EXPECT_NE(hook->Text().find(kPlansAgain), std::string::npos) << hook->Text();
    if (c.twice) {
      const std::string theirs = fmt::format(
          "host/{}/{}", id_, FormatRFC3339(Clock::time_point(std::chrono::seconds(now + 3600)), true));
      EXPECT_NE(r.err.Message().find("another writer committed the snapshot " + theirs),
                std::string::npos)
          << r.err.Message();
      EXPECT_NE(r.err.Message().find("backup timestamp is older than last backup."),
                std::string::npos);
      // Both sessions were refused before anything was committed.
      EXPECT_EQ(r.stats.Prefixes, 0);
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.Message() << "\n" << hook->Text();
    EXPECT_EQ(r.stats.Prefixes, 1);
    // The new plan sees the other writer's snapshot. If it is a 12 MiB prefix of this pack the
    // push goes on from there; a foreign one gives it nothing to extend.
    EXPECT_EQ(r.stats.ResumedFrom, c.this_pack ? 12 * kMiB : 0);
    auto snaps = Snapshots();
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(ExpectImagesOfThePack(*client_, id_, pack, *gen), c.this_pack ? 2 : 1);
  }
}

TEST(PlanResumeTest, Reasons) {
  // The presence of index.json.blob is what makes a snapshot count as finished, so leaving it out
  // imitates a backup that was cut off.
  auto snap = [](int64_t t, uint64_t size, bool finished = true) {
    pbs::SnapshotInfo s;
    s.BackupTime = t;
    s.Files = {{"pack.img.fidx", size}};
    if (finished) s.Files.push_back({"index.json.blob", 100});
    return s;
  };
  auto gen = [](Result<std::string> g) {
    return [g](const Context&, const pbs::SnapshotInfo&) { return g; };
  };
  const std::string mine(32, 'a');
  struct Case {
    const char* name;
    std::vector<pbs::SnapshotInfo> snaps;
    Result<std::string> readGen;
    int64_t want;
    std::string reason;
  };
  // The newest finished snapshot decides, even when an older one is larger: times 1 and 2 with 100
  // and 50 bytes give 50. A resume has an empty reason, while a start from 0 says why. A record
  // that cannot be read is such a reason and not an error of the plan.
  const Case cases[] = {
      {"none", {}, mine, 0, "no committed snapshot holds this archive"},
      {"same generation", {snap(1, 100), snap(2, 50)}, mine, 50, ""},
      {"unfinished newest is skipped", {snap(1, 100), snap(2, 150, false)}, mine, 100, ""},
      {"equal times take the larger", {snap(2, 40), snap(2, 60)}, mine, 60, ""},
      {"no record", {snap(1, 100)}, std::string(), 0,
       "the committed snapshot at 100 bytes records no pack generation, so it was written before "
       "this pack carried one"},
      {"another", {snap(1, 100)}, std::string(32, 'b'), 0,
       "the committed snapshot at 100 bytes was built from pack generation " +
           std::string(32, 'b') + " and this pack is " + mine + ", so the pack was rebuilt"},
      {"unreadable", {snap(1, 100)}, Fail(Error::New("blob CRC mismatch")), 0,
       "the committed snapshot's pack generation could not be read: blob CRC mismatch"},
  };
  for (const Case& c : cases) {
    // The pack size of 1000 is above all listed sizes, so no case runs into the refusal of a
    // truncated pack.
    auto rp = planResume(Context::Background(), c.snaps, "pack.img.fidx", mine, 1000,
                         gen(c.readGen));
    ASSERT_TRUE(rp) << c.name;
    EXPECT_EQ(rp->Bytes, c.want) << c.name;
    EXPECT_EQ(rp->Reason, c.reason) << c.name;
  }
}

TEST_F(PushTest, GenerationRecordsThatDoNotRead) {
  ASSERT_FALSE(Run(64 * kMiB).err);
  const int64_t t = Snapshots()[0].BackupTime;
  const std::string file = SnapshotDir(t) + "/packgen.blob";
  const std::string good = testsupport::ReadText(file);
  auto encoded = [](std::string payload) { return *pbs::EncodeBlob(payload, false); };
  std::string bad_crc = good;
  // Flips one bit of the payload and leaves the checksum in the blob's header as it was.
  bad_crc.back() ^= 1;
  // kStale has no branch in the loop: the manifest goes on describing the good record while the
  // file differs or is gone. kAsStored lists the changed file again, so that the manifest agrees
  // and the fault is found in the blob itself.
  enum class Listing { kAsStored, kUnlisted, kStale };
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: removed
    Listing listing;                    // how the manifest lists the record
    std::string want;                   // the reader's result or error text
  };
  const pbsfake::SnapshotKey key{{"", "host", "job1"}, t};
  // An empty result means that no generation is recorded, which covers a missing file, an unlisted
  // one and a record without the key. A want of "error" accepts any error text, one that ends in a
  // colon and a space is matched as a prefix, and the others must match exactly.
  const Case cases[] = {
      {"missing", std::nullopt, Listing::kStale, ""},
      {"unlisted", good, Listing::kUnlisted, ""},
      {"other than listed", encoded(R"({"generation":"x"})"), Listing::kStale,
       "error: packgen.blob in snapshot host/job1/" + std::to_string(t) + ": "},
      {"bad crc", bad_crc, Listing::kAsStored, "error: blob CRC mismatch"},
      {"not json", encoded("not json"), Listing::kAsStored, "error"},
      {"number", encoded(R"({"generation":7})"), Listing::kAsStored, "error"},
      {"no key", encoded(R"({"archive":"x"})"), Listing::kAsStored, ""},
  };
  const auto readGen = snapshotGeneration(*client_, "host", "job1", log_);
  for (const Case& c : cases) {
    // Puts back the good record and its manifest entry first, so that no case inherits the damage
    // of the one before.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << good;
    ASSERT_FALSE(pbsfake::RelistFile(fake_->datastore(), key, "packgen.blob"));
    if (c.stored) {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << *c.stored;
    } else {
      std::filesystem::remove(file);
    }
    if (c.listing == Listing::kAsStored) {
      ASSERT_FALSE(pbsfake::RelistFile(fake_->datastore(), key, "packgen.blob"));
    } else if (c.listing == Listing::kUnlisted) {
      ASSERT_FALSE(pbsfake::UnlistFile(fake_->datastore(), key, "packgen.blob"));
    }
    // The snapshot is listed again in each round because its file list comes from the manifest
    // that was just changed.
    auto g = readGen(Context::Background(), Snapshots()[0]);
    const std::string got = g ? *g : "error: " + g.error().Message();
    if (c.want == "error" || c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want == "error" ? "error: " : c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(OpenCatalogReadTest, ProbesAndNeverWrites) {
  testsupport::TempDir dir;
  // A catalogue from before descriptors were kept.
  const std::string old = dir / "old.db";
  Cli(old, "CREATE TABLE files (path TEXT PRIMARY KEY, size INTEGER); "
           "INSERT INTO files VALUES ('a', 1);");
  const std::string before = testsupport::ReadText(old);
  auto cat = OpenCatalogRead(old);
  ASSERT_TRUE(cat) << cat.error().Message();
  // The old table has neither the column nor the descriptor table. Both flags must be false
  // without the open failing, so that such catalogues can still be read.
  EXPECT_FALSE(cat->sdColumn);
  EXPECT_FALSE(cat->descriptorTable);
  // The open must be read-only for SQLite as well, so that a stray write fails. The bytes compared
  // after the close show that opening and probing changed nothing either.
  EXPECT_FALSE(cat->db->Exec("INSERT INTO files VALUES ('b', 2)"));
  EXPECT_FALSE(cat->Close());
  EXPECT_EQ(testsupport::ReadText(old), before);

  const std::string missing = dir / "none.db";
  auto none = OpenCatalogRead(missing);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("open the catalogue " + missing +
                                                 " for reading: "));
  EXPECT_FALSE(std::filesystem::exists(missing));

  // SQLite does not look at a file's header until the first query, so a file of plain text opens
  // without complaint and it is the probe that finds it out. The message therefore differs from
  // that of a missing file.
  const std::string text = dir.Write("text.db", std::string(4096, 'x'));
  auto notdb = OpenCatalogRead(text);
  ASSERT_FALSE(notdb);
  EXPECT_TRUE(notdb.error().Message().starts_with(text + " is not a readable catalogue: "))
      << notdb.error().Message();
}

}  // namespace
}  // namespace vellbrim::dirbackup
