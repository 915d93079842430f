/*
 * Runs image and blob uploads, session finishing and session restarts against a fake server, then
 * compares the returned stats, the requests the fake recorded and the snapshot it stored. Tests of
 * a single session open a writer themselves or go through Backup; those about a lost session go
 * through RunBackup, whose callback may run again with a new writer. Faults and delays are armed
 * on the fake before the request that is to meet them. The retry waits and the chunk timeout are
 * globals shared by all tests, so the fixture saves, shortens and restores them.
 */
#include "pbs/upload_image.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "core/thread_start_test.h"
#include "pbs/api.h"
#include "pbs/backup_reader.h"
#include "pbs/backup_writer.h"
#include "pbs/blob.h"
#include "pbs/change_set.h"
#include "pbs/fake_session_test.h"
#include "pbs/retry.h"
#include "testing/support/data.h"

namespace vellbrim::pbs {
namespace {

using testing::At;
using testing::FakePbs;
using testing::kBlock;
using testing::kTime;
using testing::MemImage;
using testsupport::RandomBytes;

// Blocks: A, A again, zeros, B, and a short tail.
std::string MixedImage() {
  // The second argument differs for A, B and the tail, so the five blocks hold four distinct
  // contents and the image is 4 * kBlock + 1000 bytes long.
  const std::string a = RandomBytes(kBlock, 1);
  return a + a + std::string(kBlock, '\0') + RandomBytes(kBlock, 2) + RandomBytes(1000, 3);
}

// Saves the global waits before each test and puts them back afterwards, so a test may set its own
// values in its body without affecting the next one.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {uploadBackoff, uploadMaxBackoff, sessionBackoff, sessionMaxBackoff,
              chunkUploadTimeout};
    // Refused requests are sent again almost at once, which keeps the retry tests short.
    uploadBackoff = uploadMaxBackoff = std::chrono::milliseconds(1);
    sessionBackoff = sessionMaxBackoff = std::chrono::milliseconds(50);
  }
  // The tie must list the globals in the order SetUp saved them: all five have the same type, so a
  // swapped pair would compile and leave later tests with the wrong waits.
  void TearDown() override {
    std::tie(uploadBackoff, uploadMaxBackoff, sessionBackoff, sessionMaxBackoff,
             chunkUploadTimeout) = saved_;
  }

  // One snapshot with the image and one blob; returns the image's stats.
  ImageStats Backup(const Client& c, int64_t time, const std::string& image,
                    const ImageOptions& opts = {}) {
    // EXPECT is used throughout because the fatal ASSERT macros need a function returning void. A
    // failed opening therefore returns empty stats, and the caller's own checks fail too.
    auto w = StartBackup(c, Context::Background(), "vm", "100", At(time));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Message());
    if (!w) return {};
    MemImage src(image);
    auto st =
        (*w)->UploadImage(Context::Background(), "drive-scsi0.img.fidx", src, image.size(), opts);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
    EXPECT_TRUE(
        (*w)->UploadBlob(Context::Background(), "qemu-server.conf.blob", "memory: 512\n").ok());
    // Runs even when the upload above failed, so the first failure reported is the one to look at.
    Error fin = (*w)->Finish(Context::Background());
    EXPECT_TRUE(fin.ok()) << fin.Message();
    return st ? *st : ImageStats{};
  }

  std::tuple<Duration, Duration, Duration, Duration, Duration> saved_;
  FakePbs fake_;
  // Must stay below fake_: members are initialised in order of declaration, and this one is built
  // from the fake. It is also destroyed first.
  Client client_ = fake_.NewTestClient();
};

// The second A repeats a digest already seen in this image, so five blocks give four uploads and
// one reuse. Nothing is skipped, as no change set is passed.
TEST_F(UploadTest, MixedImageUploadsEachDistinctChunkOnce) {
  const std::string image = MixedImage();
  ImageStats st = Backup(client_, kTime, image);
  EXPECT_EQ(st.Size, image.size());
  EXPECT_EQ(st.Chunks, 5u);
  EXPECT_EQ(st.UploadedChunks, 4u);
  EXPECT_EQ(st.ReusedChunks, 1u);
  EXPECT_EQ(st.SkippedChunks, 0u);

  // The set and the plain count are both needed: the set alone would hide a digest sent twice.
  std::set<std::string> sent;
  for (const auto& c : fake_.calls().Calls("/fixed_chunk")) sent.insert(c.Param("digest"));
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_EQ(fake_.calls().Calls("/fixed_chunk").size(), 4u);
  const auto closes = fake_.calls().Calls("/fixed_close");
  ASSERT_EQ(closes.size(), 1u);
  // Counts the positions in the index, not the uploads, so the repeated A is included.
  EXPECT_EQ(closes[0].Param("chunk-count"), "5");
  EXPECT_EQ(closes[0].Param("size"), std::to_string(image.size()));

  Error v = fake_.Verify("100", kTime);
  EXPECT_TRUE(v.ok()) << v.Message();

  auto r = StartRead(client_, Context::Background(), SnapshotRef{"vm", "100", kTime});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto m = (*r)->Manifest(Context::Background());
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  const ManifestFile* img = m->File("drive-scsi0.img.fidx");
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->Size, image.size());
  std::vector<Digest> digests;
  // The last step starts at 4 * kBlock, where substr stops at the end of the image: the tail is
  // digested as 1000 bytes, without padding.
  for (size_t off = 0; off < image.size(); off += kBlock) {
    digests.push_back(ChunkDigest(std::string_view(image).substr(off, kBlock)));
  }
  // The checksum covers one digest per position in image order, so A's digest goes in twice.
  EXPECT_EQ(img->Csum, Csum(digests).Hex());
  const ManifestFile* conf = m->File("qemu-server.conf.blob");
  ASSERT_NE(conf, nullptr);
  // The manifest describes the blob as encoded, so size and checksum are compared with the
  // encoder's output and not with the 12 plain bytes.
  auto blob = EncodeBlob("memory: 512\n", true);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(conf->Size, blob->size());
  EXPECT_EQ(conf->Csum, ChunkDigest(*blob).Hex());
  EXPECT_EQ(closes[0].Param("csum"), img->Csum);
}

// Three snapshots at rising times: a full one, an unchanged one that finds every digest in the
// previous index, and one where the change set leaves a single block to read.
TEST_F(UploadTest, PreviousIndexAndChangeSetLimitWhatIsSent) {
  std::string image = MixedImage();
  Backup(client_, kTime, image);
  // Drops the first backup's requests, so the chunk checks below see just the later ones.
  fake_.calls().Clear();

  ImageStats again = Backup(client_, kTime + 1, image);
  EXPECT_EQ(again.UploadedChunks, 0u);
  EXPECT_EQ(again.ReusedChunks, 5u);
  EXPECT_TRUE(fake_.calls().Calls("/fixed_chunk").empty());

  // Overwrites the first 10 bytes of B and keeps the length, so only block 3 gets a new digest.
  image.replace(3 * kBlock, 10, "0123456789");
  Bitmap dirty = NewBitmap(5);
  dirty.Set(3);
  ImageOptions opts;
  opts.Dirty = &dirty;
  std::vector<uint64_t> progress;
  opts.Progress = [&](uint64_t done, uint64_t total, uint64_t) {
    EXPECT_EQ(total, 5u);
    progress.push_back(done);
  };
  ImageStats changed = Backup(client_, kTime + 2, image, opts);
  // Skipped blocks are counted apart from reused ones: 4 skipped + 1 uploaded + 0 reused = 5.
  EXPECT_EQ(changed.SkippedChunks, 4u);
  EXPECT_EQ(changed.UploadedChunks, 1u);
  EXPECT_EQ(changed.ReusedChunks, 0u);
  // The four skipped blocks cause no call of their own. They are already in the count when the one
  // dirty block settles, so the single call reports 4 + 1 = 5.
  EXPECT_EQ(progress, std::vector<uint64_t>{5});
  const auto chunks = fake_.calls().Calls("/fixed_chunk");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].Param("digest"),
            ChunkDigest(std::string_view(image).substr(3 * kBlock, kBlock)).Hex());
  Error v = fake_.Verify("100", kTime + 2);
  EXPECT_TRUE(v.ok()) << v.Message();
}

// Zero blocks, made as they are read.
class ZeroSource : public ImageSource {
 public:
  // Ignores the offset and always fills the whole buffer, so an image of any size can be read
  // without holding it in memory.
  ReadAtResult ReadAt(std::span<uint8_t> buf, uint64_t) override {
    std::memset(buf.data(), 0, buf.size());
    return {buf.size(), {}};
  }
};

TEST_F(UploadTest, ZeroImageSendsOneChunkAndAppendsInBatches) {
  auto w = StartBackup(client_, Context::Background(), "vm", "100", At(kTime));
  ASSERT_TRUE(w.has_value());
  ZeroSource src;
  ImageOptions opts;
  // Takes the fallback for a worker count below 1.
  opts.Workers = 0;
  // A plain integer is enough, since Progress runs on the thread that called UploadImage. Each
  // call must raise done by exactly one.
  uint64_t calls = 0;
  opts.Progress = [&](uint64_t done, uint64_t total, uint64_t) {
    EXPECT_EQ(done, ++calls);
    EXPECT_EQ(total, 300u);
  };
  auto st = (*w)->UploadImage(Context::Background(), "zero.img.fidx", src, 300 * kBlock, opts);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // With identical blocks going to several workers, the digest must still be sent once: 1 uploaded
  // + 299 reused = 300.
  EXPECT_EQ(st->UploadedChunks, 1u);
  EXPECT_EQ(st->ReusedChunks, 299u);
  EXPECT_EQ(calls, 300u);
  std::vector<size_t> batches;
  for (const auto& c : fake_.calls().Calls("/fixed_index")) {
    // Other requests to the same path are left out, so only the appends are counted.
    if (c.method == "PUT") batches.push_back(c.entries);
  }
  // Full batches hold 128 entries and the rest goes in a last one: 128 + 128 + 44 = 300.
  EXPECT_EQ(batches, (std::vector<size_t>{128, 128, 44}));
  ASSERT_TRUE((*w)->Finish(Context::Background()).ok());
  Error v = fake_.Verify("100", kTime);
  EXPECT_TRUE(v.ok()) << v.Message();
}

TEST_F(UploadTest, RefusedArgumentsSendNothing) {
  // The extra 900 ms must be cut off, not rounded, or the snapshot's time would become kTime + 1.
  auto w = StartBackup(client_, Context::Background(), "vm", "100",
                       At(kTime) + std::chrono::milliseconds(900));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)->Ref.Time, kTime);
  MemImage src("x");
  // Each call has one bad argument and is otherwise valid, so the message shows which check
  // refused it.
  EXPECT_EQ((*w)->UploadImage(Context::Background(), "disk.img", src, 1, {}).error().Message(),
            "image archive name must end in .fidx");
  EXPECT_EQ((*w)->UploadImage(Context::Background(), "disk.fidx", src, 0, {}).error().Message(),
            "image size is zero");
  EXPECT_EQ((*w)->UploadBlob(Context::Background(), "notes.txt", "x").Message(),
            "blob name must end in .blob");
  EXPECT_TRUE(fake_.calls().Calls("/fixed_index").empty());
  EXPECT_TRUE(fake_.calls().Calls("/blob").empty());
  (*w)->Abort();
}

// The source holds 10 bytes less than the announced size. Block 0 reads in full; the second block
// wants 20 bytes and finds 10.
TEST_F(UploadTest, ShortSourceFailsWithoutRetryAndWithoutClose) {
  MemImage src(std::string(kBlock + 10, 'x'));
  auto w = StartBackup(client_, Context::Background(), "vm", "100", At(kTime));
  ASSERT_TRUE(w.has_value());
  auto st = (*w)->UploadImage(Context::Background(), "d.fidx", src, kBlock + 20, {});
  ASSERT_FALSE(st.has_value());
  // The message gives the offset where the block starts, kBlock, not kBlock + 10 where the data
  // ends.
  EXPECT_EQ(st.error().Message(), fmt::format("read at {}: unexpected EOF", kBlock));
  // Another session would meet the same short source, so the error must not count as retryable.
  EXPECT_FALSE(Retryable(st.error()));
  EXPECT_TRUE(fake_.calls().Calls("/fixed_close").empty());
}

// Backup opens one session only, so its success shows that the refused chunks were sent again
// within it. The two repeats count as retries and leave UploadedChunks at 4.
TEST_F(UploadTest, TwoChunkRefusalsAreRetriedInPlace) {
  fake_.faults().RefuseNext("fixed_chunk", 2, 503, "busy");
  ImageStats st = Backup(client_, kTime, MixedImage());
  EXPECT_EQ(st.UploadRetries, 2u);
  EXPECT_EQ(st.UploadedChunks, 4u);
  Error v = fake_.Verify("100", kTime);
  EXPECT_TRUE(v.ok()) << v.Message();
}

TEST_F(UploadTest, RefusalsNameTheirStep) {
  fake_.faults().RefuseNext("upgrade-backup", 1, 400, "backup owner check failed (a@pbs != b@pbs)");
  auto refused = StartBackup(client_, Context::Background(), "vm", "100", At(kTime));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "start backup vm/100: pbs: HTTP 400: backup owner check failed (a@pbs != b@pbs) (the "
            "backup group is "
            "owned by another PBS user/token, usually because the token was replaced; on the PBS "
            "server change the owner of the group vm/100 to '<this token>' in its namespace)");
  // The added step name and ownership hint must still let callers find the server's error inside.
  EXPECT_NE(As<APIError>(refused.error()), nullptr);

  auto w = StartBackup(client_, Context::Background(), "vm", "100", At(kTime));
  ASSERT_TRUE(w.has_value());
  fake_.faults().RefuseNext("blob", 1, 500, "disk full");
  Error blob = (*w)->UploadBlob(Context::Background(), "a.blob", "x");
  EXPECT_EQ(blob.Message(), "upload blob a.blob: pbs: HTTP 500: disk full");
  // Only one refusal was armed, so getting it back shows that UploadBlob does not repeat the
  // request itself; it leaves that choice to the caller.
  EXPECT_TRUE(Retryable(blob));
  fake_.faults().RefuseNext("finish", 1, 400, "no");
  Error fin = (*w)->Finish(Context::Background());
  EXPECT_EQ(fin.Message(), "finish: pbs: HTTP 400: no");
  // The session is closed: nothing more goes through it.
  EXPECT_FALSE((*w)->UploadBlob(Context::Background(), "b.blob", "x").ok());
}

// Runs a backup of image through the session driver.
BackupRun::Outcome RunBackup(const Client& c, const std::string& image,
                             ImageStats* last = nullptr) {
  // Each attempt reads from a new source over the same image, and the error the callback returns
  // is what the driver decides on.
  BackupRun run = NewBackupRun(c, "vm", "100", At(kTime));
  return run.Run(Context::Background(), [&](BackupWriter& w) -> Error {
    MemImage src(image);
    auto st = w.UploadImage(Context::Background(), "drive-scsi0.img.fidx", src, image.size(), {});
    if (!st) return st.error();
    // Written only after a successful upload, so after a restart it holds the stats of the last
    // session that got this far.
    if (last) *last = *st;
    return w.Finish(Context::Background());
  });
}

TEST_F(UploadTest, DroppedConnectionRestartsWithTheSameBackupTime) {
  // The group stays locked for a while after the drop, as on the real server.
  // The fake starts that hold only once it has wound the dropped connection
  // down, which takes a while on a loaded machine: the reopenings wait well
  // beyond the hold.
  sessionBackoff = sessionMaxBackoff = std::chrono::milliseconds(250);
  fake_.faults().SetLockHoldAfterDrop(std::chrono::milliseconds(120));
  // The image needs four distinct chunks, so the connection goes while the upload is still under
  // way.
  fake_.faults().DropAfterChunks(2);
  const std::string image = MixedImage();
  BackupRun::Outcome out = RunBackup(client_, image);
  ASSERT_TRUE(out.err.ok()) << out.err.Message();
  EXPECT_EQ(out.restarts, 1);
  // A lower bound, because a reopening that meets the lock is one more upgrade but not one more
  // restart.
  EXPECT_GE(fake_.calls().Upgrades(), 2u);
  EXPECT_TRUE(fake_.Finished("100", kTime));
  Error v = fake_.Verify("100", kTime);
  EXPECT_TRUE(v.ok()) << v.Message();
}

// The callback sees Finish fail although the server has committed. The run must still end in
// success, with the snapshot at its original time.
TEST_F(UploadTest, LostFinishReplyCountsAsCommitted) {
  fake_.calls().DropReplyOfNext("/finish");
  BackupRun::Outcome out = RunBackup(client_, RandomBytes(1000, 9));
  ASSERT_TRUE(out.err.ok()) << out.err.Message();
  EXPECT_EQ(out.restarts, 1);
  EXPECT_TRUE(fake_.Finished("100", kTime));
}

// After a lost session the server may still hold the group, may keep the
// lost session's unfinished folder (it was restarted), or may already hold
// the snapshot the lost session committed. The first is retried at the same
// time, the second at once at a later time; the third counts as done only
// when that snapshot is really there.
TEST_F(UploadTest, RefusedReopenAfterALostSession) {
  struct Case {
    const char* refusal;
    bool succeeds;
    bool new_time;
  };
  const Case cases[] = {
      {"another backup is already running", true, false},
      {"backup directory already exists.", true, true},
      {"backup timestamp is older than last backup.", false, false},
  };
  for (const Case& c : cases) {
    // A new fake for each case keeps snapshots, locks and upgrade counts from carrying over.
    FakePbs fake;
    Client client = fake.NewTestClient();
    const std::string image = RandomBytes(1000, 5);
    int sessions = 0;
    BackupRun run = NewBackupRun(client, "vm", "100", At(kTime));
    BackupRun::Outcome out = run.Run(Context::Background(), [&](BackupWriter& w) -> Error {
      // The refusal is armed inside the first session because, armed before Run, it would hit the
      // first opening instead of the reopening. The returned error then makes the driver treat the
      // session as lost.
      if (++sessions == 1) {
        fake.faults().RefuseNext("upgrade-backup", 1, 400, c.refusal);
        return Error::New("read: Connection reset by peer");
      }
      MemImage src(image);
      auto st = w.UploadImage(Context::Background(), "d.img.fidx", src, image.size(), {});
      if (!st) return st.error();
      return w.Finish(Context::Background());
    });
    EXPECT_EQ(out.restarts, 1) << c.refusal;
    // A run that succeeds upgrades three times: the first session, the refused reopening and the
    // accepted one. The failing case stops after the second.
    EXPECT_EQ(fake.calls().Upgrades(), c.succeeds ? 3u : 2u) << c.refusal;
    EXPECT_EQ(run.Ref.Time > kTime, c.new_time) << c.refusal;
    EXPECT_EQ(fake.Finished("100", run.Ref.Time), c.succeeds) << c.refusal;
    if (c.succeeds) {
      EXPECT_TRUE(out.err.ok()) << c.refusal << ": " << out.err.Message();
    } else {
      // The caller gets the server's refusal, not the connection error that led to the reopening.
      const APIError* api = As<APIError>(out.err);
      ASSERT_NE(api, nullptr) << out.err.Message();
      EXPECT_EQ(api->Msg, c.refusal);
    }
  }
}

// The upgrade's reply is what got lost: the client gave up waiting while the
// server opened the session and took the group's lock. The reopenings that
// meet the lock are retried within the same budget.
TEST_F(UploadTest, LostOpeningIsRetriedWhileTheLockIsHeld) {
  // The bound is wide enough for a loaded machine's undelayed upgrades.
  sessionBackoff = sessionMaxBackoff = std::chrono::milliseconds(500);
  fake_.faults().SetLockHoldAfterDrop(std::chrono::milliseconds(300));
  fake_.calls().DelayNextUpgrade(std::chrono::milliseconds(1000));
  // The client waits 500 ms for an upgrade reply that is held back for 1000 ms, so it gives up on
  // the first opening.
  auto impatient = NewClient(fake_.NewTestClient().cfg(),
                             ClientOptions{.upgrade_reply_timeout = std::chrono::milliseconds(500)});
  ASSERT_TRUE(impatient.has_value());
  const std::string image = RandomBytes(1000, 11);
  BackupRun::Outcome out = RunBackup(*impatient, image);
  ASSERT_TRUE(out.err.ok()) << out.err.Message();
  // No session had been handed to the callback when the opening was lost, so repeated openings do
  // not count as restarts.
  EXPECT_EQ(out.restarts, 0);
  // At least the lost opening, one that met the lock and the one that got through.
  EXPECT_GE(fake_.calls().Upgrades(), 3u);
  EXPECT_TRUE(fake_.Finished("100", kTime));
}

TEST_F(UploadTest, TimedOutShortChunkIsSentAgainInANewSession) {
  // The bound is wide enough for a loaded machine's undelayed chunks.
  chunkUploadTimeout = std::chrono::milliseconds(400);
  // The held-back reply keeps the lost session's lock until it is sent.
  sessionBackoff = sessionMaxBackoff = std::chrono::milliseconds(600);
  // Held back for three times the 400 ms chunk timeout, so the first attempt is sure to time out.
  fake_.calls().DelayNext("/fixed_chunk", std::chrono::milliseconds(1200));
  ImageStats st;
  BackupRun::Outcome out = RunBackup(client_, RandomBytes(1000, 7), &st);
  ASSERT_TRUE(out.err.ok()) << out.err.Message();
  EXPECT_EQ(out.restarts, 1);
  // The stats come from the second session, where the chunk went through at the first try.
  EXPECT_EQ(st.UploadRetries, 0u);
  Error v = fake_.Verify("100", kTime);
  EXPECT_TRUE(v.ok()) << v.Message();
}

// Compare with the refusals above: a 401 on the opening ends the run after a single upgrade, with
// the server's error kept inside the step's message.
TEST_F(UploadTest, UnauthorizedUpgradeIsNotRetried) {
  Client bad = fake_.NewTestClient("wrong");
  BackupRun::Outcome out = RunBackup(bad, "x");
  const APIError* api = As<APIError>(out.err);
  ASSERT_NE(api, nullptr) << out.err.Message();
  EXPECT_EQ(api->Status, 401);
  EXPECT_EQ(out.restarts, 0);
  EXPECT_EQ(fake_.calls().Upgrades(), 1u);
  EXPECT_TRUE(out.err.Message().starts_with("start backup vm/100: "));
}

// A worker that cannot start ends the run with that error: the tasks already
// started stop, nothing is committed and the run is not redone.
TEST_F(UploadTest, FailedWorkerStartAbortsTheSession) {
  BackupRun::Outcome out;
  {
    // The inner scope limits the injected failure to the run itself.
    vellbrim::testing::FailThreadStart fail("start upload worker", 3);
    out = RunBackup(client_, MixedImage());
  }
  EXPECT_EQ(out.err.Message(), "start upload worker: Resource temporarily unavailable");
  EXPECT_EQ(out.restarts, 0);
  EXPECT_EQ(fake_.calls().Upgrades(), 1u);
  EXPECT_TRUE(fake_.calls().Calls("/fixed_close").empty());
  EXPECT_FALSE(fake_.Finished("100", kTime));
}

// Cancels the upload once a few blocks were read.
class CancellingSource : public ImageSource {
 public:
  // The counter belongs to the test and is reached by pointer, so it can still be read after the
  // source is destroyed.
  CancellingSource(CancelFunc cancel, std::atomic<int>* reads)
      : cancel_(std::move(cancel)), reads_(reads) {}
  ReadAtResult ReadAt(std::span<uint8_t> buf, uint64_t) override {
    // fetch_add returns the value before the increment, so the cancel falls in the fifth read.
    // That read still returns a full block.
    if (reads_->fetch_add(1) == 4) cancel_({});
    // Filling with the running count gives each block its own content, so no block is a repeat of
    // an earlier one.
    std::memset(buf.data(), reads_->load(), buf.size());
    return {buf.size(), {}};
  }

 private:
  CancelFunc cancel_;
  std::atomic<int>* reads_;
};

TEST_F(UploadTest, CancellingStopsEveryTaskAndSendsNoClose) {
  auto w = StartBackup(client_, Context::Background(), "vm", "100", At(kTime));
  ASSERT_TRUE(w.has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> reads{0};
  {
    CancellingSource src(cancel, &reads);
    // Only the upload gets the cancellable context; the session was opened on the background one.
    auto st = (*w)->UploadImage(ctx, "d.fidx", src, 64 * kBlock, {});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().Message();
  }
  // Every task has ended: the source is gone and nothing reads any more.
  const int seen = reads.load();
  // How many reads follow the cancel depends on timing, so the check asks only that the reader
  // stopped before the last of the 64 blocks.
  EXPECT_LT(seen, 64);
  EXPECT_TRUE(fake_.calls().Calls("/fixed_close").empty());
  (*w)->Abort();
}

}  // namespace
}  // namespace vellbrim::pbs
