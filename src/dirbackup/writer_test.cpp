/*
 * Runs both writers against a real catalog and pack in a temporary directory and checks rows,
 * counts, pack bytes and restored files. The fixture's Write opens the appender on first use and
 * keeps it, so further calls append to the same pack until a test resets app_; res_, rec_ and
 * progress_ build up across calls as well. Faults, cancellation and observation points come from
 * swapping hooks such as openForReading, packSync, freeSpace and crashPoint. The helper tests at
 * the end use plain lambdas as writers and need no catalog.
 */
#include "dirbackup/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/hash.h"
#include "core/syserror.h"
#include "dirbackup/blockreader.h"
#include "dirbackup/fixture_test.h"
#include "dirbackup/packformat.h"
#include "dirbackup/packset.h"
#include "dirbackup/restore.h"
#include "dirbackup/rootpath.h"
#include "dirbackup/security.h"
#include "platform/winerror.h"
#include "testing/support/data.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {
namespace {

using testsupport::RandomBytes;
using testsupport::ReadText;
using testsupport::TempDir;

constexpr int64_t kMiB = int64_t{1} << 20;

class PackWriterTest : public ::testing::Test {
 protected:
  // Sparse opens its file directly, so the src directory has to exist before a test builds its
  // entries.
  void SetUp() override {
    cat_ = std::move(OpenCatalog(dir_ / "tree.db").value());
    ::mkdir((dir_ / "src").c_str(), 0755);
  }
  void TearDown() override {
    // The appender was opened with a pointer to cat_, so it has to go before the catalog closes.
    app_.reset();
    EXPECT_FALSE(cat_.Close());
  }

  std::string Tail() const { return dir_ / "tree.pack"; }

  // A source file with content; its entry says it has size bytes.
  Entry File(const std::string& name, const std::string& content, int64_t size = -1) {
    const std::string path = dir_.Write("src/" + name, content);
    Entry e;
    e.Path = name;
    // The default of -1 takes the real length. A size that differs from it makes the entry
    // disagree with the file, which the writer treats as a change of size.
    e.Size = size < 0 ? static_cast<int64_t>(content.size()) : size;
    e.Mode = 0666;
    e.FullPath = path;
    return e;
  }
  // A sparse source file of size bytes with random bytes at both ends.
  Entry Sparse(const std::string& name, int64_t size, uint64_t seed) {
    const std::string path = dir_ / ("src/" + name);
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    const std::string head = RandomBytes(4096, seed), tail = RandomBytes(4096, seed + 1);
    EXPECT_EQ(::pwrite(fd, head.data(), head.size(), 0), 4096);
    // Writing the last 4096 bytes at size - 4096 gives the file its full length and leaves the
    // middle as a hole, so a 64 MiB source costs little disk. size must be at least 4096, or this
    // offset turns negative.
    EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), size - 4096), 4096);
    ::close(fd);
    Entry e;
    e.Path = name;
    e.Size = size;
    e.Mode = 0444;
    e.FullPath = path;
    return e;
  }

  Result<int64_t> Write(int format, const std::vector<walkedRoot>& roots, int64_t start = 0) {
    // Opening waits for the first Write so that a test can put a pack in place beforehand.
    if (!app_) app_ = std::move(setOpenAppender(nullptr, Tail(), &cat_, 0, false).value());
    int total = 0;
    for (const walkedRoot& r : roots) total += static_cast<int>(r.entries.size());
    auto progress = [this](int done, int all) { progress_.emplace_back(done, all); };
    if (format == PackFormatV2) {
      EXPECT_FALSE(setPackFormat(cat_, PackFormatV2));
      // Format 2 runs under the background context, so a test that sets ctx_ affects format 1
      // alone.
      return writeV2Pack(Context::Background(), cat_, Tail(), *app_, roots, res_, progress,
                         estimate_, total, nullptr, start, rec_);
    }
    return writeV1Pack(ctx_, cat_, Tail(), *app_, roots, res_, progress, estimate_, total,
                       nullptr, start, rec_);
  }

  static walkedRoot RootOf(int64_t idx, std::vector<Entry> entries) {
    walkedRoot r;
    r.root.Index = idx;
    r.root.Path = "C:\\Data" + std::to_string(idx);
    r.entries = std::move(entries);
    return r;
  }

  // Keyed by the qualified path, such as 1/big. Indexing a missing key would add an empty row, so
  // tests check the size before they look rows up.
  std::map<std::string, dirbackup::File> Rows() {
    std::map<std::string, dirbackup::File> out;
    EXPECT_FALSE(cat_.Walk([&](const dirbackup::File& f) {
      out[f.Path] = f;
      return Error();
    }));
    return out;
  }

  // Each recorded row restores to its source byte for byte.
  void ExpectRestores(const std::vector<Entry>& entries, int64_t idx) {
    // Opens the pack afresh, so the restore reads what is in the file and not the appender's own
    // state.
    std::unique_ptr<PackSet> set = std::move(OpenPackSet(Tail()).value());
    for (const Entry& e : entries) {
      const std::string out = dir_ / ("out/" + e.Path);
      ReadCount r = RestoreFrom(*set, cat_, Qualify(idx, e.Path), out);
      // A failed ASSERT leaves just this helper; the calling test goes on.
      ASSERT_FALSE(r.err) << e.Path << ": " << r.err.Message();
      EXPECT_EQ(::system(("cmp -s '" + out + "' '" + e.FullPath + "'").c_str()), 0) << e.Path;
    }
    EXPECT_FALSE(set->Close());
  }

  TempDir dir_;
  Catalog cat_;
  std::unique_ptr<packAppender> app_;
  prefixRecorder rec_{"gen", {}, {}};
  BuildResult res_;
  Context ctx_ = Context::Background();
  int64_t estimate_ = 0;
  std::vector<std::pair<int, int>> progress_;
};

TEST_F(PackWriterTest, FormatOneAlignsLargeFilesAndMatchesAnIndependentHash) {
  const std::vector<Entry> entries = {
      File("a", "x"),
      Sparse("big", 64 * kMiB, 1),
      File("b", RandomBytes(3, 2)),
      Sparse("under", 64 * kMiB - 1, 3),
      File("empty", ""),
  };
  Result<int64_t> end = Write(PackFormatV1, {RootOf(1, entries)});
  ASSERT_TRUE(end) << end.error().Message();
  std::map<std::string, dirbackup::File> rows = Rows();
  ASSERT_EQ(rows.size(), 5u);
  // File a ends at offset 1, so 4194303 bytes of padding bring big to the 4 MiB boundary.
  EXPECT_EQ(rows["1/big"].Offset, 4194304);
  EXPECT_EQ(res_.Stats.AlignedPad, 4194303);
  EXPECT_EQ(rows["1/b"].Offset, 4194304 + 64 * kMiB);
  // One byte below the alignment limit, so it follows the 3 bytes of b without padding.
  EXPECT_EQ(rows["1/under"].Offset, 4194304 + 64 * kMiB + 3);
  EXPECT_EQ(*end, rows["1/under"].Offset + 64 * kMiB - 1);
  // The five sizes are 1, 64 MiB, 3, 64 MiB - 1 and 0. Padding is left out here but is part of
  // Appended below.
  EXPECT_EQ(res_.Stats.Bytes, 128 * kMiB + 3);
  EXPECT_EQ(res_.Stats.LargestFile, 64 * kMiB);
  ASSERT_EQ(res_.Roots.size(), 1u);
  EXPECT_EQ(res_.Roots[0].Files, 5);
  EXPECT_EQ(res_.Roots[0].Appended, *end);
  EXPECT_EQ(rows["1/a"].Mode, 0666u);
  EXPECT_EQ(rows["1/big"].Mode, 0444u);
  EXPECT_FALSE(rows["1/a"].SD.empty());

  // Hashes each row's range with shell tools, so a mistake in the writer's own hashing cannot
  // hide. tail counts bytes from 1, hence the offset plus one.
  for (auto& [key, f] : rows) {
    const std::string sum = Shell(fmt::format("tail -c +$(({}+1)) '{}' | head -c {} | sha256sum",
                                              f.Offset, Tail(), f.Length));
    EXPECT_EQ(sum.substr(0, 64), f.SHA256) << key;
    EXPECT_EQ(f.Length, f.Size) << key;
    if (f.Size >= 64 * kMiB) {
      EXPECT_EQ(f.Offset % (4 * kMiB), 0) << key;
    }
  }
  ExpectRestores(entries, 1);
}

TEST_F(PackWriterTest, FormatOneSkipsUnreadableAndChangedFilesAndCutsThePackBack) {
  // Three entries fail in three ways: locked cannot be opened, grown yields 10 bytes where its
  // entry says 4, and gone is deleted after its entry was made.
  Entry locked = Sparse("locked", 64 * kMiB, 4);
  Entry grown = File("grown", "0123456789", 4);
  Entry gone = File("gone", "x");
  ASSERT_EQ(::unlink(gone.FullPath.c_str()), 0);
  // The real opener is copied before the swap takes effect, so the hook can pass other paths on
  // without calling itself.
  Swap<decltype(openForReading)> hook(
      openForReading, [real = openForReading](const std::string& p)
                          -> Result<std::unique_ptr<PackFile>> {
        if (p.ends_with("/locked")) return Fail(Error::Of(platform::WinError{32}));
        return real(p);
      });
  const std::vector<Entry> entries = {File("a", "x"), locked, grown, gone, File("z", "zz")};
  Result<int64_t> end = Write(PackFormatV1, {RootOf(1, entries)});
  ASSERT_TRUE(end) << end.error().Message();

  std::map<std::string, dirbackup::File> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  // The padding before the locked file stays; the next file follows it.
  EXPECT_EQ(res_.Stats.AlignedPad, 4194303);
  // File a takes byte 0 and padding runs up to 4194304. locked adds nothing and the 10 bytes of
  // grown are cut off again, so z starts right at the boundary and its 2 bytes end the pack at
  // 4194306.
  EXPECT_EQ(rows["1/z"].Offset, 4194304);
  EXPECT_EQ(*end, 4194306);
  EXPECT_EQ(testsupport::FileSize(Tail()), 4194306u);
  EXPECT_EQ(res_.Stats.Skipped.Count, 3);
  EXPECT_EQ(res_.Stats.Skipped.Sample, (std::vector<std::string>{"1/locked", "1/grown", "1/gone"}));
  // The latest skip sets LastError, and gone is the last of the three.
  EXPECT_NE(res_.Stats.Skipped.LastError.find("gone"), std::string::npos);
  EXPECT_EQ(res_.Roots[0].Appended, 4194306);
  ExpectRestores({entries[0], entries[4]}, 1);
}

TEST_F(PackWriterTest, FormatOneFailsOnOtherErrorsAndCancellation) {
  Swap<decltype(openForReading)> hook(
      openForReading, [](const std::string&) -> Result<std::unique_ptr<PackFile>> {
        return Fail(Error::New("the disk controller is gone"));
      });
  Result<int64_t> end = Write(PackFormatV1, {RootOf(2, {File("a", "x")})});
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Message(), "read 2/a: the disk controller is gone");
  EXPECT_TRUE(Rows().empty());

  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  // Cancels while the file is being opened, after the writer's own check for this entry. The
  // reader then notices it before its first read, which is why the error carries the "read 2/b"
  // prefix.
  Swap<decltype(openForReading)> cancelling(
      openForReading, [c = cancel](const std::string& p) {
        c(Error());
        // Opens the file directly, because the openForReading that this hook replaces is the
        // failing one from above.
        return openFile(nullptr, p, kOpenReadOnly, 0);
      });
  end = Write(PackFormatV1, {RootOf(2, {File("b", "y")})});
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrCanceled));
  EXPECT_EQ(end.error().Message(), "read 2/b: context canceled");
  // Noticed before the next file, the context's error comes as it is.
  end = Write(PackFormatV1, {RootOf(2, {File("c", "z")})});
  EXPECT_EQ(end.error().Message(), "context canceled");
}

TEST_F(PackWriterTest, FormatOneBatchesOnRecordedFilesAndRootEnds) {
  Swap<int> batch(writerBatchFiles, 3);
  int commits = 0;
  Swap<decltype(crashPoint)> points(crashPoint, [&](std::string_view p) {
    // The commit that closes writeV1Pack does not pass this point and is not counted.
    if (p == "batch-committed") ++commits;
  });
  Swap<decltype(openForReading)> hook(
      openForReading, [real = openForReading](const std::string& p)
                          -> Result<std::unique_ptr<PackFile>> {
        if (p.ends_with("/f3")) return Fail(Error::Of(platform::WinError{5}));
        return real(p);
      });
  std::vector<Entry> entries;
  for (int i = 1; i <= 7; ++i) entries.push_back(File("f" + std::to_string(i), "d"));
  Result<int64_t> end = Write(PackFormatV1, {RootOf(1, entries), RootOf(2, {})}, 0);
  ASSERT_TRUE(end) << end.error().Message();
  // The skipped third file brings no boundary; the sixth does, then each
  // root's end.
  EXPECT_EQ(commits, 3);
  // The skipped file counts as handled, so the one call reports 6 of 7. The seventh file is no
  // multiple of 3 and brings no further call.
  EXPECT_EQ(progress_, (std::vector<std::pair<int, int>>{{6, 7}}));
  EXPECT_EQ(res_.Roots[1].Appended, 0);
  Result<std::map<int64_t, Prefix>> prefixes = cat_.Prefixes();
  ASSERT_TRUE(prefixes);
  ASSERT_EQ(prefixes->size(), 2u);
  EXPECT_EQ(prefixes->at(1).LastKey, "1/f7");
  // Six one-byte files were kept. Root 2 shows 6 as well although it wrote nothing, because
  // Committed is a position in the pack and not a count for the root.
  EXPECT_EQ(prefixes->at(1).Committed, 6);
  EXPECT_EQ(prefixes->at(2).Committed, 6);
}

TEST_F(PackWriterTest, FormatOneWithNoRootsCommitsOnceAndFlushes) {
  int syncs = 0;
  Swap<decltype(packSync)> sync(packSync, [&](PackFile& f) {
    ++syncs;
    return f.Sync();
  });
  // The existing 10 bytes match the start offset passed below.
  dir_.Write("tree.pack", "0123456789");
  Result<int64_t> end = Write(PackFormatV1, {}, 10);
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_EQ(*end, 10);
  // Without roots no batch goes through v1Batch::Commit, so the one flush is the one at the end of
  // the writer.
  EXPECT_EQ(syncs, 1);
  EXPECT_FALSE(cat_.db->InTransaction());
}

TEST_F(PackWriterTest, SpaceIsRecheckedPastTheStartWithWhatIsStillToCome) {
  // A start far beyond the interval shows that bytes are counted from start. Counted from the
  // front of the pack, the very first file would already bring a check.
  const int64_t start = int64_t{5} << 30;
  ASSERT_EQ(::truncate(dir_.Write("tree.pack", "").c_str(), start), 0);
  // Format 1 checks space at batch boundaries, so batches of one file give it a chance after each
  // file.
  Swap<int> batch(writerBatchFiles, 1);
  Swap<int64_t> every(spaceRecheckBytes, 1000);
  std::vector<int64_t> asked_at;
  // Reports no free space, so any request that gets this far must fail. The appender's offset
  // records when it was asked.
  Swap<FreeSpaceFunc> free(freeSpace, [&](const std::string&) -> Result<FreeBytes> {
    asked_at.push_back(app_->Offset());
    return FreeBytes{.free = 0, .where = "the test volume"};
  });
  std::vector<Entry> entries;
  for (int i = 0; i < 4; ++i) entries.push_back(File("f" + std::to_string(i), std::string(600, 'x')));
  // At each check the files written so far leave nothing to ask for.
  estimate_ = 1200;
  Result<int64_t> first = Write(PackFormatV1, {RootOf(1, entries)}, start);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(asked_at.empty());

  // The first run added 4 times 600 bytes, hence the new start at 2400. After 600 bytes the
  // interval of 1000 is not reached; after 1200 it is, and 1205 - 1200 leaves 5 bytes to ask for.
  estimate_ = 1205;
  app_.reset();
  Result<int64_t> end = Write(PackFormatV1, {RootOf(2, entries)}, start + 2400);
  ASSERT_FALSE(end);
  EXPECT_EQ(asked_at, std::vector<int64_t>{start + 2400 + 1200});
  EXPECT_TRUE(end.error().Message().starts_with("needs 5 B for the pack on the test volume"))
      << end.error().Message();
}

TEST_F(PackWriterTest, FormatTwoCommitsInsideLargeFilesAndSkipsChangedOnes) {
  Swap<int64_t> batch(v2CommitBatchBytes, kMiB);
  int commits = 0;
  Swap<decltype(crashPoint)> points(crashPoint, [&](std::string_view p) {
    if (p == "batch-committed") ++commits;
  });
  // Descriptors and contents are each read in the walk's order; the read-ahead
  // may read a content before its descriptor.
  std::vector<std::string> order;
  std::mutex order_mu;  // the read-ahead opens on a thread of its own
  Swap<decltype(openForReading)> hook(
      openForReading, [&, real = openForReading](const std::string& p) {
        std::lock_guard lock(order_mu);
        order.push_back("read " + p.substr(p.rfind('/') + 1));
        return real(p);
      });
  // Gives every file the same descriptor, so the test can compute the hash expected in the row,
  // and logs each call. It shares the mutex with the open hook because both append to order.
  class Recording final : public Security {
   public:
    Recording(std::vector<std::string>& order, std::mutex& mu) : order_(order), mu_(mu) {}
    Error Apply(const std::string&, const Descriptor&) override { return {}; }
    Error ApplyTo(int, const std::string&, const Descriptor&) override { return {}; }
    Result<Descriptor> Describe(const std::string& p) override {
      std::lock_guard lock(mu_);
      order_.push_back("describe " + p.substr(p.rfind('/') + 1));
      Descriptor d;
      d.SDDL = "O:S-1-22-1-0G:S-1-22-2-0D:";
      return d;
    }
    Error EnsurePrivileges() override { return {}; }

   private:
    std::vector<std::string>& order_;
    std::mutex& mu_;
  } recording(order, order_mu);
  Swap<Security*> sec(securityPlatform, &recording);

  const std::vector<Entry> entries = {File("big", RandomBytes(3 * kMiB, 5)),
                                      File("grown", "0123456789", 4), File("small", "s")};
  Result<int64_t> end = Write(PackFormatV2, {RootOf(1, entries)});
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_GE(commits, 3);
  std::vector<std::string> reads, describes;
  for (const std::string& o : order) (o.starts_with("read ") ? reads : describes).push_back(o);
  EXPECT_EQ(reads, (std::vector<std::string>{"read big", "read grown", "read small"}));
  EXPECT_EQ(describes,
            (std::vector<std::string>{"describe big", "describe grown", "describe small"}));
  std::map<std::string, dirbackup::File> rows = Rows();
  EXPECT_EQ(rows.count("1/grown"), 0u);
  ASSERT_EQ(rows.size(), 2u);
  // A format-2 row has no single place in the pack, which the offset of -1 shows.
  EXPECT_EQ(rows["1/big"].Offset, -1);
  EXPECT_EQ(rows["1/big"].SD, descriptorHash("O:S-1-22-1-0G:S-1-22-2-0D:"));
  EXPECT_EQ(res_.Stats.Skipped.Count, 1);
  EXPECT_EQ(res_.Stats.Skipped.LastError, "changed size while being read: 10 bytes, expected 4");
  // With a single root, that root's growth equals the total. The same holds for Appended and the
  // end offset, as writing starts at 0.
  EXPECT_EQ(res_.Stats.Blocks.BlocksNew, res_.Roots[0].Blocks.BlocksNew);
  EXPECT_GE(res_.Stats.Blocks.BlocksNew, 4);
  EXPECT_EQ(res_.Roots[0].Appended, *end);
  EXPECT_EQ(testsupport::FileSize(Tail()), static_cast<uint64_t>(*end));
  ExpectRestores({entries[0], entries[2]}, 1);
}

TEST(PackWriterHelpers, ZerosInChunksOfAtMostOneMiB) {
  std::vector<size_t> writes;
  int64_t nonzero = 0;
  // Has to report the full size as taken, or writeZeros would stop with a short write.
  ByteWriter w = [&](std::span<const uint8_t> b) {
    writes.push_back(b.size());
    for (uint8_t c : b) nonzero += c != 0;
    return IOResult{b.size(), {}};
  };
  ASSERT_FALSE(writeZeros(w, 2 * kMiB + 5));
  EXPECT_EQ(writes, (std::vector<size_t>{1 << 20, 1 << 20, 5}));
  EXPECT_EQ(nonzero, 0);
  writes.clear();
  ASSERT_FALSE(writeZeros(w, 0));
  EXPECT_TRUE(writes.empty());

  // Takes nothing and returns an error as well; the writer's own error must come back, not the
  // short write.
  ByteWriter full = [](std::span<const uint8_t>) {
    return IOResult{0, Error::New("no space left on device")};
  };
  EXPECT_EQ(writeZeros(full, 10).Message(), "no space left on device");
}

TEST(PackWriterHelpers, CopyHashedAndCancelReader) {
  TempDir dir;
  // Three full buffers and a last chunk of 7 bytes, so the copy also meets a partly filled buffer.
  const std::string content = RandomBytes(3 * kMiB + 7, 9);
  const std::string path = dir.Write("f", content);
  std::string copied;
  ByteWriter w = [&](std::span<const uint8_t> b) {
    copied.append(reinterpret_cast<const char*>(b.data()), b.size());
    return IOResult{b.size(), {}};
  };
  std::vector<uint8_t> buf(kMiB);
  HashedCopy c = copyHashed(Context::Background(), w, path, buf);
  ASSERT_FALSE(c.err) << c.err.Message();
  EXPECT_EQ(c.bytes, static_cast<int64_t>(content.size()));
  EXPECT_EQ(c.sha256, HexEncode(Sha256(content)));
  EXPECT_EQ(copied, content);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the copy starts: the file still opens, but the first read returns the
  // context's error and no hash is set.
  cancel(Error());
  c = copyHashed(ctx, w, path, buf);
  EXPECT_TRUE(Is(c.err, ErrCanceled));
  EXPECT_EQ(c.sha256, "");
  // Fails on opening, before the writer is called, and the cause stays recognisable to Is.
  c = copyHashed(Context::Background(), w, dir / "missing", buf);
  EXPECT_TRUE(Is(c.err, ErrNotExist));
}

}  // namespace
}  // namespace vellbrim::dirbackup
