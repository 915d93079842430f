// Restores from the fake server's snapshots of pushed packs: one file, the
// whole tree, the snapshot choice, and every way a server or its files can
// be wrong. Each test's temporary directory must be empty afterwards.
#include "dirbackup/restore_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "core/gotext.h"
#include "dirbackup/push.h"
#include "dirbackup/restore_fetch_chunks.h"
#include "dirbackup/restore_fixture_test.h"
#include "dirbackup/security.h"
#include "pbs/backup_writer.h"
#include "pbs/api.h"
#include "pbs/blob.h"
#include "pbs/manifest.h"
#include "testing/pbs_fake/relist.h"
#include "testing/support/env.h"
#include "testing/support/fake_pbs.h"

namespace vellbrim::dirbackup {
namespace {

using testsupport::RandomBytes;
using testsupport::ReadText;

constexpr int64_t kMiB = 1 << 20;

TEST(ChunkRangesTest, SpansSortAndTouchingOnesMerge) {
  constexpr int64_t k4 = 4 * kMiB;
  struct Case {
    const char* name;
    std::vector<ByteRange> in;
    int64_t chunk;
    std::vector<ChunkRange> want;
  };
  // In the unsorted case the ranges map to {9, 10}, {1, 1}, {0, 0}, {2, 3} and {6, 6}. Once
  // sorted, the first three spans touch and become {0, 3}, while 6 touches neither 3 nor 9 and
  // stays alone.
  const std::vector<Case> cases = {
      {"a chunk and the next byte", {{0, k4}, {k4, 1}}, k4, {{0, 1}}},
      {"apart", {{0, 1}, {3 * k4, 1}}, k4, {{0, 0}, {3, 3}}},
      {"empty and negative", {{5, 0}, {-1, 10}}, k4, {}},
      {"unsorted, overlapping, touching",
       {{9 * k4, 2 * k4}, {k4, 1}, {0, 10}, {2 * k4 + 5, k4}, {6 * k4, 1}},
       k4,
       {{0, 3}, {6, 6}, {9, 10}}},
      {"no chunk size", {{0, 10}}, 0, {}},
      {"an end past the int64 limit", {{INT64_MAX - 1, 10}}, k4, {{(INT64_MAX - 1) / k4, INT64_MAX / k4}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ChunkRanges(c.in, c.chunk), c.want) << c.name;
}

// Chunks of 4 MiB filled with their index, the last one shorter; counts the
// fetches of each.
class CountingSource final : public packChunkSource {
 public:
  CountingSource(int64_t chunks, int64_t last) : chunks_(chunks), last_(last) {}
  Result<std::string> Chunk(int64_t i) override {
    // Records the order as well as the number of calls; a read served from the cache leaves no
    // entry.
    fetches.push_back(i);
    return std::string(static_cast<size_t>(i == chunks_ - 1 ? last_ : kPackChunkSize),
                       static_cast<char>('a' + i));
  }
  int64_t Chunks() const override { return chunks_; }
  std::vector<int64_t> fetches;

 private:
  int64_t chunks_, last_;
};

TEST(ChunkReaderAtTest, ReadsAcrossBordersAndRefusesReadsPastTheEnd) {
  // Two full chunks and one of 2 MiB make up the 10 MiB given as the size.
  CountingSource src(3, 2 * kMiB);
  auto r = newChunkReaderAt(src, 10 * kMiB);
  EXPECT_EQ(r->PackSize(), 10 * kMiB);
  std::string buf(8, '\0');
  auto span = std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
  // Starts four bytes before the first border, so the read takes four bytes from chunk 0 and four
  // from chunk 1.
  IOResult got = r->ReadAt(span, kPackChunkSize - 4);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(buf, "aaaabbbb");
  EXPECT_EQ(src.fetches, (std::vector<int64_t>{0, 1}));

  // Four of the eight bytes exist, yet none are delivered: the range is checked before any chunk
  // is looked up, so the fetch count stays at two.
  got = r->ReadAt(span, 10 * kMiB - 4);
  EXPECT_EQ(got.err.Message(), "read 8 bytes at 10485756, past the 10485760 byte pack");
  EXPECT_EQ(got.n, 0u);
  EXPECT_EQ(src.fetches.size(), 2u);
  EXPECT_EQ(r->ReadAt(span, -1).err.Message(), "read 8 bytes at -1, past the 10485760 byte pack");

  // A source whose last chunk is shorter than the size claims.
  CountingSource short_src(3, kMiB);
  auto s = newChunkReaderAt(short_src, 10 * kMiB);
  // Offset 9 MiB is within the claimed 10 MiB, so the size check passes. It is byte 1 MiB of chunk
  // 2, which holds exactly 1 MiB, so the read fails at the chunk instead.
  got = s->ReadAt(span, 9 * kMiB);
  EXPECT_EQ(got.err.Message(), "chunk 2 holds 1048576 bytes but the read needs byte 1048576 of it");
  // Chunks() is the bound here, not the pack size.
  EXPECT_EQ(s->chunk(3).error().Message(), "chunk 3 is outside the 3 chunks the archive holds");
  EXPECT_EQ(s->chunk(-1).error().Message(), "chunk -1 is outside the 3 chunks the archive holds");
}

TEST(ChunkReaderAtTest, EvictsInFetchOrderAndCountsRepeats) {
  CountingSource src(10, kPackChunkSize);
  auto r = newChunkReaderAt(src, 40 * kMiB);
  // Fills all eight places of the cache, chunk 0 being the oldest.
  ASSERT_FALSE(r->Prefetch({{0, 7}}));
  ASSERT_TRUE(r->chunk(0));  // a hit does not make chunk 0 the newest
  ASSERT_TRUE(r->chunk(8));  // evicts chunk 0
  ASSERT_TRUE(r->chunk(1));  // still cached
  ASSERT_TRUE(r->chunk(0));  // fetched again, evicting chunk 1
  // The hits on chunks 0 and 1 leave no entry; only the second fetch of chunk 0 repeats.
  EXPECT_EQ(src.fetches, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 0}));

  // A plan of ten chunks read through in order fetches every chunk twice.
  CountingSource big(10, kPackChunkSize);
  auto p = newChunkReaderAt(big, 40 * kMiB);
  // Leaves chunks 2 to 9 cached. Reading chunk 0 then evicts 2, reading 1 evicts 3, reading 2
  // evicts 4, and so on: each chunk is dropped shortly before its turn, so none of the prefetched
  // ones is ever hit.
  ASSERT_FALSE(p->Prefetch({{0, 9}}));
  std::string buf(static_cast<size_t>(kMiB), '\0');
  // Four reads of 1 MiB fall in each chunk; the first fetches it and the other three hit the
  // cache.
  for (int64_t off = 0; off < 40 * kMiB; off += kMiB) {
    ASSERT_FALSE(p->ReadAt(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()), off).err);
  }
  EXPECT_EQ(p->Fetched, 20);
}

// The fake's own answers, with the chunks its reader sessions served
// counted and any session reply open to a test's rewrite.
class Tap final : public pbsfake::Handler {
 public:
  using Rewrite = std::function<void(const pbsfake::Request&, pbsfake::Response&)>;
  explicit Tap(std::shared_ptr<pbsfake::PbsHandler> in) : in_(std::move(in)) {}
  pbsfake::Response Rest(const pbsfake::Request& req) override { return in_->Rest(req); }
  std::unique_ptr<pbsfake::Session> Upgrade(const pbsfake::Request& req,
                                            pbsfake::Response* refusal) override {
    std::unique_ptr<pbsfake::Session> s = in_->Upgrade(req, refusal);
    // A refused upgrade has no session to wrap; the refusal passes through as the fake gave it.
    if (!s) return s;
    return std::make_unique<Tapped>(std::move(s), *this);
  }
  void Set(Rewrite r) {
    // Session calls run the rewrite under the same lock, so it cannot be replaced while one is
    // using it.
    std::lock_guard lock(mu_);
    rewrite_ = std::move(r);
  }
  // A running total that the tests do not reset, so a later fetch in the same test is checked
  // against the sum so far.
  std::atomic<int> chunks{0};

 private:
  class Tapped final : public pbsfake::Session {
   public:
    Tapped(std::unique_ptr<pbsfake::Session> in, Tap& tap) : in_(std::move(in)), tap_(tap) {}
    pbsfake::Response Call(const pbsfake::Request& req) override {
      pbsfake::Response r = in_->Call(req);
      // Counts requests, whatever the reply, and does so before a rewrite can change it.
      if (req.path.ends_with("/chunk")) ++tap_.chunks;
      std::lock_guard lock(tap_.mu_);
      // Runs with mu_ held, so a rewrite must not call Set, which would lock the same mutex again.
      if (tap_.rewrite_) tap_.rewrite_(req, r);
      return r;
    }
    void Closed() override { in_->Closed(); }

   private:
    std::unique_ptr<pbsfake::Session> in_;
    Tap& tap_;
  };
  std::shared_ptr<pbsfake::PbsHandler> in_;
  std::mutex mu_;
  Rewrite rewrite_;
};

std::string MadeDir(const std::string& path) {
  std::filesystem::create_directories(path);
  return path;
}

// The value of a query parameter.
std::string Param(const pbsfake::Request& req, std::string_view name) {
  for (const auto& [k, v] : req.query) {
    if (k == name) return v;
  }
  return "";
}

// Runs a fake server on a temporary datastore, with its handler wrapped in a Tap. A test builds a
// job with the tree fixture's helpers, pushes it with PushJob and restores it with Fetch or Tree,
// which log into capture_. TearDown then requires scratch_ to be empty, so a fetch that leaves its
// folder behind fails the test even if its result was right.
class FetchTest : public TreeFixture {
 protected:
  void SetUp() override {
    pbsfake::FakeOptions fo;
    fo.root = home_ / "datastore";
    fo.wrap_handler = [this](std::shared_ptr<pbsfake::PbsHandler> in) {
      // Kept so that tests can count chunk requests and rewrite replies of the server they talk
      // to.
      tap_ = std::make_shared<Tap>(std::move(in));
      return tap_;
    };
    fake_ = testsupport::StartFake(fo);
    ASSERT_TRUE(fake_);
    auto c = pbs::NewClient(fake_->ClientConfig());
    ASSERT_TRUE(c);
    client_ = std::make_unique<pbs::Client>(*c);
  }
  void TearDown() override {
    // Every fetch removed its scratch folder.
    EXPECT_EQ(EntriesBelow(scratch_), std::set<std::string>{});
    TreeFixture::TearDown();
  }

  // Pushes the job in E:\job as host/job1; the snapshot times, oldest first.
  std::vector<int64_t> PushJob(int64_t every = 0) {
    // Push is given the catalogue by its path, so the fixture's open handle is closed first. A
    // test that changes the catalogue after a push has to open it again.
    EXPECT_FALSE(cat_.Close());
    PushOptions opt;
    opt.ID = "job1";
    opt.CommitEvery = every;
    opt.Log = &quiet_;
    PushOutcome p = Push(Context::Background(), *client_, kPack, kCatalogue, opt);
    EXPECT_FALSE(p.err) << p.err.Message();
    std::vector<int64_t> times;
    auto snaps = client_->ListSnapshots(Context::Background(), "host", "job1");
    EXPECT_TRUE(snaps);
    if (snaps) {
      for (const auto& s : *snaps) times.push_back(s.BackupTime);
    }
    return times;
  }

  // A format-1 job: 3 MiB of other bytes, then a 10 MiB file "1/big", and
  // the empty file "1/empty"; pushed.
  void FormatOneJob() {
    // The file runs from 3 MiB to 13 MiB, so it lies in chunks 0 to 3 and neither of its ends
    // falls on a chunk border.
    const std::string big = RandomBytes(10 * kMiB, 1);
    HandMade(RandomBytes(3 * kMiB, 2) + big);
    Row("1/big", 3 * kMiB, big);
    Row("1/empty", 0, "");
    big_sha_ = HexEncode(Sha256(big));
    // The times are oldest first, so the last one belongs to this push.
    snapshot_ = PushJob().back();
  }

  FetchOptions Options() {
    FetchOptions o;
    o.ID = "job1";
    o.Log = &quiet_;
    return o;
  }
  FetchFileOutcome Fetch(std::string_view path, const std::string& out, FetchOptions o) {
    return FetchFile(Context::Background(), *client_, std::move(o), path, out);
  }
  FetchFileOutcome Fetch(std::string_view path, const std::string& out) {
    return Fetch(path, out, Options());
  }
  FetchTreeOutcome Tree(const std::string& out, FetchOptions o) {
    return FetchTree(Context::Background(), *client_, std::move(o), out);
  }

  std::string SnapshotFile(int64_t time, const std::string& name) {
    return fake_->datastore().Abs(pbsfake::Datastore::SnapshotDir({{"", "host", "job1"}, time})) +
           "/" + name;
  }
  // Rewrites the image size an index file on the server claims, in the
  // manifest too.
  void ClaimSize(int64_t time, uint64_t size) {
    const std::string path = SnapshotFile(time, "pack.img.fidx");
    std::string idx = ReadText(path);
    // The size is stored as eight little-endian bytes from offset 64 on: 4 MiB + 1, or 0x400001,
    // becomes 01 00 40 00 and four zeros. The chunk digests stay as they were, so the claim and
    // the stored chunks disagree.
    for (int i = 0; i < 8; ++i) idx[64 + i] = static_cast<char>(size >> (8 * i));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << idx;
    ASSERT_FALSE(pbsfake::RelistFile(fake_->datastore(), {{"", "host", "job1"}, time},
                                     "pack.img.fidx"));
  }

  // The system's temporary directory is scratch_ while the test runs.
  testsupport::TempDir home_;
  // Members are initialised in the order they are declared: home_ must come before the folders
  // made in it, scratch_ before tmpdir_, and capture_ before quiet_.
  testsupport::TempDir out_{home_.path()};
  std::string scratch_ = MadeDir(home_ / "scratch");
  testsupport::EnvOverride tmpdir_{"TMPDIR", scratch_};
  std::unique_ptr<pbsfake::Fake> fake_;
  std::shared_ptr<Tap> tap_;
  std::unique_ptr<pbs::Client> client_;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  Logger quiet_{capture_};
  std::string big_sha_;
  int64_t snapshot_ = 0;
};

TEST_F(FetchTest, FormatOneFetchesOnlyTheChunksOfTheFile) {
  FormatOneJob();
  FetchFileOutcome f = Fetch("1/big", out_ / "big");
  ASSERT_FALSE(f.err) << f.err.Message();
  EXPECT_EQ(f.file.Path, "1/big");
  EXPECT_EQ(f.file.Bytes, 10 * kMiB);
  // 3 MiB to 13 MiB touches chunks 0 to 3, the first and last only in part.
  EXPECT_EQ(f.file.ChunksRead, 4);
  // The server's own count agrees, so no chunk was requested without being reported.
  EXPECT_EQ(tap_->chunks, 4);
  EXPECT_EQ(f.file.Snapshot, snapshot_);
  EXPECT_EQ(f.file.SHA256, big_sha_);
  // Hashed by an outside tool from the file on disk, independently of the hash the fetch reported.
  EXPECT_EQ(Shell("sha256sum " + out_ / "big").substr(0, 64), big_sha_);
  EXPECT_NE(capture_->Text().find(fmt::format("msg=\"restoring from a snapshot\" type=host id=job1 "
                                              "snapshot={}",
                                              snapshot_)),
            std::string::npos)
      << capture_->Text();

  // An empty file needs no chunk, so the total stays at four, but it is still created, along with
  // its missing parent folder.
  f = Fetch("1/empty", out_ / "sub/empty");
  ASSERT_FALSE(f.err) << f.err.Message();
  EXPECT_EQ(f.file.ChunksRead, 0);
  EXPECT_EQ(tap_->chunks, 4);
  EXPECT_EQ(ReadText(out_ / "sub/empty"), "");
  EXPECT_EQ(f.file.SHA256, HexEncode(Sha256("")));

  f = Fetch("nope", out_ / "nope");
  EXPECT_EQ(f.err.Message(), "\"nope\" is not in this snapshot's catalogue");
  EXPECT_EQ(tap_->chunks, 4);
  EXPECT_FALSE(std::filesystem::exists(out_ / "nope"));

  // The row is looked up before the index is fetched, so this failure still reports the file's
  // path.
  FetchOptions o = Options();
  o.Archive = "missing.img.fidx";
  f = Fetch("1/big", out_ / "x", o);
  EXPECT_EQ(f.err.Message(), fmt::format("read the pack index: missing.img.fidx in snapshot "
                                         "host/job1/{}: not listed in the snapshot's manifest",
                                         snapshot_));
  EXPECT_EQ(f.file.Path, "1/big");
}

TEST_F(FetchTest, AFormatOneHashMismatchLeavesTheOutputAsItWas) {
  FormatOneJob();
  // The push inside FormatOneJob closed the catalogue.
  cat_ = std::move(OpenCatalog(kCatalogue).value());
  const std::string wrong(64, 'f');
  // Only the recorded hash changes. The extent and the chunks stay good, so the mismatch can show
  // only after all four chunks were read.
  ASSERT_TRUE(cat_.db->Exec("UPDATE files SET sha256 = ? WHERE path = '1/big'",
                            {std::string_view(wrong)}));
  const int64_t time = PushJob().back();
  const std::string out = out_ / "big";
  std::ofstream(out) << "the old content";
  FetchOptions o = Options();
  o.Snapshot = time;
  FetchFileOutcome f = Fetch("1/big", out, o);
  EXPECT_EQ(f.err.Message(), fmt::format("the fetched bytes do not match the catalogue's hash: "
                                         "{} != {}",
                                         big_sha_, std::string(64, 'f')));
  // The outcome carries the hash of the fetched bytes, not the one the catalogue claims.
  EXPECT_EQ(f.file.SHA256, big_sha_);
  EXPECT_EQ(f.file.ChunksRead, 4);
  EXPECT_EQ(ReadText(out), "the old content");
  // The old file is the only entry, so the temporary written beside it is gone too.
  EXPECT_EQ(EntriesBelow(out_.path()), std::set<std::string>{"big"});
}

TEST_F(FetchTest, FormatTwoFetchesEachChunkOnce) {
  const std::string two = RandomBytes(2 * kMiB, 3);
  Source("one/two.bin", two);
  Source("one/small.txt", "small\n");
  Build({"D:\\one"}, 2);
  PushJob();
  // Asked for by its Windows path; the result names the catalogue key instead.
  FetchFileOutcome f = Fetch("D:\\one\\two.bin", out_ / "two.bin");
  ASSERT_FALSE(f.err) << f.err.Message();
  EXPECT_EQ(f.file.Path, "1/two.bin");
  // The file's two blocks lie in the same chunk, so the plan has one entry. The restore then reads
  // both from the cache, and the count stays at one.
  EXPECT_EQ(f.file.ChunksRead, 1);
  EXPECT_EQ(f.file.Bytes, 2 * kMiB);
  EXPECT_EQ(ReadText(out_ / "two.bin"), two);
  EXPECT_NE(capture_->Text().find("msg=\"restoring one v2 file from a snapshot\" path=1/two.bin "
                                  "blocks=2 chunks=1 of=1 pack_bytes="),
            std::string::npos)
      << capture_->Text();
}

TEST_F(FetchTest, CorruptChunksEndEveryFetchWithoutOutput) {
  Source("one/two.bin", RandomBytes(2 * kMiB, 3));
  Build({"D:\\one"}, 2);
  PushJob();
  // Read while the format-2 snapshot is the only one, as the expected error further down names its
  // first chunk by digest.
  const std::string v2_digest = [&] {
    auto idx = pbs::ParseFixedIndex(ReadText(
        SnapshotFile(client_->ListSnapshots(Context::Background(), "host", "job1")->back().BackupTime,
                     "pack.img.fidx")));
    return idx->Digests[0].Hex();
  }();
  (void)cat_.Close();
  // Clears the job's folder for the format-1 job, which is pushed to the same group. The group
  // then holds two snapshots, the format-1 one being the newest and so the default.
  std::filesystem::remove_all(vols_.Host("E", "job"));
  FormatOneJob();

  for (pbsfake::Corruption how : {pbsfake::Corruption::kBadCrc, pbsfake::Corruption::kBadDigest}) {
    SCOPED_TRACE(static_cast<int>(how));
    fake_->faults().CorruptAllChunks(how);
    // The two corruptions are caught by different checks, so each has its own message.
    const std::string cause = how == pbsfake::Corruption::kBadCrc ? "blob CRC mismatch"
                                                                   : "digest mismatch";
    FetchFileOutcome f = Fetch("1/big", out_ / "big");
    EXPECT_TRUE(f.err.Message().starts_with("fetch chunk 0: chunk ")) << f.err.Message();
    EXPECT_TRUE(f.err.Message().ends_with(cause)) << f.err.Message();

    FetchOptions o = Options();
    o.AllowMissingACL = true;
    FetchTreeOutcome t = Tree(out_ / "tree", o);
    EXPECT_TRUE(t.err.Message().starts_with("reconstruct the pack: chunk ")) << t.err.Message();
    // The size comes from the index, so it is reported although no chunk arrived intact.
    EXPECT_EQ(t.tree.ArchiveBytes, 13 * kMiB);

    // The format-2 job's snapshot is the older one.
    o.Snapshot = client_->ListSnapshots(Context::Background(), "host", "job1")->front().BackupTime;
    // The chunk is refused while the plan is being fetched, which is why the error speaks of the
    // file's blocks and not of writing them.
    f = Fetch("1/two.bin", out_ / "two.bin", o);
    EXPECT_EQ(f.err.Message(), fmt::format("\"1/two.bin\": fetch its blocks from the snapshot: chunk "
                                           "0: chunk {}: {}",
                                           v2_digest, cause));
    // Neither the two file fetches nor the tree fetch left an output or a temporary.
    EXPECT_EQ(EntriesBelow(out_.path()), std::set<std::string>{});
  }
}

TEST_F(FetchTest, TheSnapshotIsTheNewestFinishedOneWithACatalogue) {
  const std::string pack = RandomBytes(9 * kMiB, 4);
  HandMade(pack);
  Row("1/a", 0, pack.substr(0, 2));
  // Committing every 4 MiB turns the 9 MiB pack into three snapshots. Only the last carries the
  // catalogue, as the refusals of the first two times below show.
  const std::vector<int64_t> times = PushJob(4 * kMiB);
  ASSERT_EQ(times.size(), 3u);
  // A push caught before its commit: listed, holding a catalogue, unfinished.
  auto w = pbs::StartBackup(*client_, Context::Background(), "host", "job1",
                            Clock::time_point(std::chrono::seconds(times.back() + 10)));
  ASSERT_TRUE(w) << w.error().Message();
  // The content is no catalogue at all, so choosing this unfinished snapshot by mistake would fail
  // the fetch below.
  ASSERT_FALSE((*w)->UploadBlob(Context::Background(), kCatalogueBlob, "not a catalogue"));

  FetchFileOutcome f = Fetch("1/a", out_ / "a");
  ASSERT_FALSE(f.err) << f.err.Message();
  EXPECT_EQ(f.file.Snapshot, times.back());
  EXPECT_EQ(ReadText(out_ / "a"), pack.substr(0, 2));

  // Two early commits without a catalogue, the unfinished push and a time with no snapshot all get
  // the same answer: an explicit time does not fall back to another snapshot.
  for (int64_t t : {times[0], times[1], times.back() + 10, int64_t{12345}}) {
    FetchOptions o = Options();
    o.Snapshot = t;
    EXPECT_EQ(Fetch("1/a", out_ / "b", o).err.Message(),
              "no snapshot of host/job1 carries a catalogue");
    EXPECT_EQ(Tree(out_ / "t", o).err.Message(), "no snapshot of host/job1 carries a catalogue");
  }
  (*w)->Abort();
}

TEST_F(FetchTest, ALargeCatalogueComesFromItsImage) {
  const std::string pack = RandomBytes(kMiB, 5);
  HandMade(pack);
  Row("1/a", 10, pack.substr(10, 3));
  ASSERT_TRUE(cat_.db->Exec("CREATE TABLE filler (b BLOB)"));
  const std::string filler = RandomBytes(20 * kMiB, 6);
  // The 20 MiB of random bytes can hardly be compressed, so the catalogue stays large enough to be
  // stored as an image, as the two checks after the push confirm.
  ASSERT_TRUE(cat_.db->Exec("INSERT INTO filler VALUES (?)",
                            {Blob{std::span(reinterpret_cast<const uint8_t*>(filler.data()),
                                            filler.size())}}));
  const int64_t time = PushJob().back();
  EXPECT_TRUE(std::filesystem::exists(SnapshotFile(time, kCatalogueImage)));
  EXPECT_FALSE(std::filesystem::exists(SnapshotFile(time, kCatalogueBlob)));
  FetchFileOutcome f = Fetch("1/a", out_ / "a");
  ASSERT_FALSE(f.err) << f.err.Message();
  EXPECT_EQ(ReadText(out_ / "a"), pack.substr(10, 3));
}

TEST_F(FetchTest, BadCataloguesAndIndexesAreRefused) {
  FormatOneJob();
  const std::string plain = ReadText(vols_.Host("E", "job/tree.db"));
  // A freelist count the file does not hold: every query still works, and
  // only the check notices.
  std::string corrupt = plain;
  // In the SQLite header the count is four big-endian bytes from offset 36 on, so byte 39 is its
  // lowest and the count now ends in 5.
  corrupt[39] = 5;
  struct Case {
    const char* name;
    std::string file;
    std::function<void(std::string&)> mutate;
    std::string want;  // the start of the error; "*" stands for the catalogue's path
  };
  // The scratch folder's name has a random suffix, so the catalogue's path cannot be written out
  // in a case. The text before the star must start the error, and the text after it must directly
  // follow "is not a readable catalogue".
  auto matches = [](const std::string& got, const std::string& want) {
    const size_t star = want.find('*');
    if (star == std::string::npos) return got.starts_with(want);
    return got.starts_with(want.substr(0, star)) &&
           got.find(" is not a readable catalogue" + want.substr(star + 1)) != std::string::npos;
  };
  const std::vector<Case> cases = {
      {"blob fails its CRC", kCatalogueBlob, [](std::string& b) { b[b.size() - 1] ^= 1; },
       "read the catalogue: blob CRC mismatch"},
      {"blob past the download bound", kCatalogueBlob,
       [](std::string& b) { b.append(18 * kMiB, 'x'); }, "read the catalogue: "},
      {"not SQLite", kCatalogueBlob,
       [](std::string& b) { b = pbs::EncodeBlob(std::string(8192, 'x'), false).value(); },
       "open the catalogue: "},
      {"fails the quick check", kCatalogueBlob,
       [&](std::string& b) { b = pbs::EncodeBlob(corrupt, false).value(); },
       "open the catalogue: *: the database fails its quick check: "},
      {"index of another magic", "pack.img.fidx", [](std::string& b) { b[0] ^= 1; },
       "read the pack index: not a fixed index"},
      {"index checksum", "pack.img.fidx", [](std::string& b) { b[b.size() - 1] ^= 1; },
       "parse the pack index: fixed index checksum mismatch"},
      {"index length", "pack.img.fidx", [](std::string& b) { b.pop_back(); },
       "parse the pack index: fixed index body is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The manifest lists a blob as rewritten, so that the checks behind the
    // manifest's are reached; an index keeps its listing, which covers only
    // its header.
    std::string rewritten = ReadText(SnapshotFile(snapshot_, c.file));
    // Works out the changed file once, for its size and digest. The rewrite below applies the same
    // mutation to each reply, so a mutation has to give the same result every time.
    c.mutate(rewritten);
    tap_->Set([&](const pbsfake::Request& req, pbsfake::Response& r) {
      if (!req.path.ends_with("/download")) return;
      const std::string name = Param(req, "file-name");
      if (name == c.file) c.mutate(r.body);
      // The manifest is itself a download, so the same rewrite changes its entry for the catalogue
      // to fit the damaged blob.
      if (name == "index.json.blob" && c.file.ends_with(".blob")) {
        pbs::Manifest m = pbs::ParseManifest(r.body).value();
        for (pbs::ManifestFile& f : m.Files) {
          if (f.Filename != c.file) continue;
          f.Size = rewritten.size();
          f.Csum = pbs::ChunkDigest(rewritten).Hex();
        }
        r.body = pbs::EncodeBlob(pbs::MarshalManifest(m), false).value();
      }
    });
    FetchFileOutcome f = Fetch("1/big", out_ / "big");
    EXPECT_TRUE(matches(f.err.Message(), c.want)) << f.err.Message();
    FetchOptions o = Options();
    o.AllowMissingACL = true;
    FetchTreeOutcome t = Tree(out_ / "tree", o);
    EXPECT_TRUE(matches(t.err.Message(), c.want)) << t.err.Message();
    // Both kinds of fetch stop at the catalogue or the index, before asking for pack data.
    EXPECT_EQ(tap_->chunks, 0);
    EXPECT_EQ(EntriesBelow(out_.path()), std::set<std::string>{});
  }
  // The last rewrite refers to variables of the loop that are gone by now, so it is dropped before
  // another request could run it.
  tap_->Set({});
}

TEST_F(FetchTest, SizesTheServerMakesUpAreRefusedBeforeAnyChunk) {
  FormatOneJob();
  {
    // The pack is 13 MiB, so 1000 free bytes refuse the tree fetch before it downloads the image.
    Swap<FreeSpaceFunc> tight(freeSpace, [](const std::string&) -> Result<FreeBytes> {
      return FreeBytes{.free = 1000, .where = "/scratch"};
    });
    FetchTreeOutcome t = Tree(out_ / "tree", Options());
    EXPECT_EQ(t.err.Message(), "the pack image is 13 MiB but /scratch has only 1000 B free");
  }
  // The index now ends the image 1 MiB inside the file's last chunk.
  ClaimSize(snapshot_, 12 * kMiB + 1);
  // The claimed 12582913 bytes still round up to four chunks, so the index parses with its four
  // digests. The file ends at 13 MiB, or 13631488, and only the check of its extent refuses it.
  FetchFileOutcome f = Fetch("1/big", out_ / "big");
  EXPECT_EQ(f.err.Message(), "\"1/big\" ends at 13631488, beyond the 12582913 bytes this snapshot "
                             "holds");
  EXPECT_EQ(tap_->chunks, 0);

  (void)cat_.Close();
  std::filesystem::remove_all(vols_.Host("E", "job"));
  Source("one/two.bin", RandomBytes(6 * kMiB, 3));
  Build({"D:\\one"}, 2);
  const int64_t v2 = PushJob().back();
  // One byte past the first chunk, so the claim still calls for a second chunk, but it is too
  // small for the 6 MiB of random content the blocks describe.
  ClaimSize(v2, 4 * kMiB + 1);
  f = Fetch("1/two.bin", out_ / "two.bin");
  EXPECT_TRUE(f.err.Message().starts_with("this catalogue describes ")) << f.err.Message();
  EXPECT_TRUE(f.err.Message().find("but the pack holds 4194305") != std::string::npos)
      << f.err.Message();
  EXPECT_EQ(tap_->chunks, 0);
  EXPECT_EQ(EntriesBelow(out_.path()), std::set<std::string>{});
}

TEST_F(FetchTest, AOneChunkTreeAndItsFailures) {
  const std::string content = RandomBytes(kMiB, 7);
  HandMade(content);
  Row("1/f.bin", 0, content);
  const int64_t time = PushJob().back();
  FetchOptions o = Options();
  // The hand-made row has no stored descriptor, so the restore needs the allowance and counts the
  // file in ACLMissing.
  o.AllowMissingACL = true;
  FetchTreeOutcome t = Tree(out_ / "tree", o);
  ASSERT_FALSE(t.err) << t.err.Message();
  EXPECT_EQ(t.tree.ArchiveBytes, kMiB);
  EXPECT_EQ(t.tree.Files, 1);
  EXPECT_EQ(t.tree.Bytes, kMiB);
  EXPECT_EQ(t.tree.Snapshot, time);
  EXPECT_EQ(t.tree.ACLMissing, 1);
  ASSERT_EQ(t.tree.Roots.size(), 1u);
  EXPECT_EQ(ReadText(t.tree.Roots[0].Dir + "/f.bin"), content);
  const std::string log = capture_->Text();
  EXPECT_NE(log.find("msg=\"pack reconstructed\" bytes=1048576 mib=1 seconds="), std::string::npos)
      << log;
  // A single chunk is done well within the ten seconds between progress lines, so only the closing
  // line appears.
  EXPECT_EQ(log.find("reconstructing the pack"), std::string::npos) << log;

  // Without the allowance the refusal names the pack's size.
  t = Tree(out_ / "refused", Options());
  EXPECT_TRUE(t.err.Message().starts_with("refusing to restore: 1 selected file(s) have no "
                                          "captured Windows security descriptor"))
      << t.err.Message();
  EXPECT_TRUE(t.err.Message().ends_with(
      " (the pack on disk is 1048576 bytes, index says 1048576)"))
      << t.err.Message();
  // The refusal comes before anything is written to the output folder.
  EXPECT_EQ(EntriesBelow(out_ / "refused"), std::set<std::string>{});

  // Cancelled while the image is rebuilt: nothing reaches the output.
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    // The clock serves as a hook into the middle of the fetch: its first reading cancels the
    // context. The error's prefix shows that the snapshot was already open and the rebuild under
    // way.
    Swap<NowFunc> clock(treeFetchClock, [cancel = cancel] {
      cancel({});
      return Now();
    });
    t = FetchTree(ctx, *client_, o, out_ / "cancelled");
  }
  EXPECT_EQ(t.err.Message(), "reconstruct the pack: context canceled");
  EXPECT_FALSE(std::filesystem::exists(out_ / "cancelled"));

  // A chunk shorter than the index says.
  ClaimSize(time, 2 * kMiB);
  // 2 MiB still fits one chunk, so the index parses, but the stored chunk has only 1 MiB. The
  // outcome keeps the claimed size and the snapshot, both known before the chunk was refused.
  t = Tree(out_ / "short", o);
  EXPECT_EQ(t.err.Message(), "reconstruct the pack: chunk 0 has length 1048576, want 2097152");
  EXPECT_EQ(t.tree.ArchiveBytes, 2 * kMiB);
  EXPECT_EQ(t.tree.Snapshot, time);
  EXPECT_FALSE(std::filesystem::exists(out_ / "short"));
}

TEST_F(FetchTest, ProgressComesAtMostEveryTenSeconds) {
  // 9 MiB makes three chunks, two full ones and one of 1 MiB.
  const std::string pack = RandomBytes(9 * kMiB, 8);
  HandMade(pack);
  Row("1/a", 0, pack.substr(0, 2));
  PushJob();
  Clock::time_point now = Now();
  std::mutex mu;
  Swap<NowFunc> clock(treeFetchClock, [&] {
    std::lock_guard lock(mu);
    // Each reading moves the time on by six seconds, which makes the progress lines depend on the
    // number of readings and not on real time. The lock keeps this right if several workers read
    // the clock.
    return now += std::chrono::seconds(6);
  });
  FetchOptions o = Options();
  o.AllowMissingACL = true;
  FetchTreeOutcome t = Tree(out_ / "tree", o);
  ASSERT_FALSE(t.err) << t.err.Message();
  // Chunks at 6, 12, 18 s: a line after 12 s, none at 18 s.
  const std::string log = capture_->Text();
  // Two of three chunks is 66 percent, rounded down.
  EXPECT_NE(log.find("msg=\"reconstructing the pack\" chunks=2 of_chunks=3 percent=66"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("chunks=1 of_chunks"), std::string::npos) << log;
  EXPECT_EQ(log.find("chunks=3 of_chunks"), std::string::npos) << log;
  // Five readings six seconds apart: one at the start, one for each of the three chunks and one at
  // the end, so 4 × 6 = 24 seconds lie between the first and the last.
  EXPECT_EQ(t.tree.Download, std::chrono::seconds(24));
}

// Both formats, two roots: the whole tree comes back as it was.
TEST_F(FetchTest, TreesOfBothFormatsRoundTrip) {
  for (int format : {1, 2}) {
    SCOPED_TRACE(format);
    Source("one/a.txt", "alpha\n", 0640, 1700000001, 1234, 4321);
    // At 5 MiB + 3 bytes the file is longer than a chunk, so wherever it starts in the pack it
    // crosses a chunk border.
    Source("one/deep/b.bin", RandomBytes(5 * kMiB + 3, 9), 0600, 1700000002, 1235, 4322);
    Source("one/empty", "", 0644, 1700000003);
    Source("two/c.txt", "gamma\n", 0660, 1700000004, 1236, 4323);
    Build({"D:\\one", "D:\\two"}, format);
    PushJob();
    const std::string out = out_ / fmt::format("f{}", format);
    FetchTreeOutcome t = Tree(out, Options());
    ASSERT_FALSE(t.err) << t.err.Message();
    EXPECT_EQ(t.tree.Files, 4);
    ASSERT_EQ(t.tree.Roots.size(), 2u);
    // diff compares names and contents both ways. The echo runs only if diff succeeds, so a
    // missing folder cannot pass as an empty difference.
    EXPECT_EQ(Shell("diff -r " + vols_.Host("D", "one") + " " + out + "/root-1-one && echo same"),
              "same\n");
    EXPECT_EQ(Shell("diff -r " + vols_.Host("D", "two") + " " + out + "/root-2-two && echo same"),
              "same\n");
    // Only root may give files to other users, so the comparison of time, owner, group and mode is
    // left out for other users.
    if (::geteuid() == 0) {
      const std::string stat = "stat -c '%Y %u %g %a' ";
      EXPECT_EQ(Shell(stat + vols_.Host("D", "one/deep/b.bin")),
                Shell(stat + out + "/root-1-one/deep/b.bin"));
      EXPECT_EQ(Shell(stat + vols_.Host("D", "two/c.txt")), Shell(stat + out + "/root-2-two/c.txt"));
    }
    (void)cat_.Close();
    // The second round builds its job in the same folders, so the first round's files must not be
    // left in them.
    std::filesystem::remove_all(vols_.Host("E", "job"));
    std::filesystem::remove_all(vols_.Host("D", ""));
  }
}

}  // namespace
}  // namespace vellbrim::dirbackup
