#include "dirbackup/resume.h"

#include <zstd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "core/block_image.h"
#include "core/encoding.h"
#include "core/hash.h"
#include "dirbackup/blockwriter.h"
#include "dirbackup/rootpath.h"
#include "testing/support/data.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const Clock::time_point kNow = Clock::time_point(hours(24 * 20000));

Prefix JournalPrefix(uint64_t id, int64_t usn) {
  Prefix p;
  p.JournalID = id;
  p.JournalUSN = usn;
  return p;
}

Root R(int64_t idx, const std::string& path) { return Root{idx, path, ""}; }

// ---- the trust rules ----

PrefixEvidence Good() {
  return PrefixEvidence{
      .Prefix = Prefix{1, "g1", 1000, "1/m", 0, 0, kNow - hours(1)},
      .Have = true,
      .Generation = "g1",
      .PackLength = 1000,
      .SealedBytes = 600,
      .MaxRowEnd = 1000,
      .Now = kNow,
  };
}

TEST(PrefixTrust, RulesInOrderAtTheirBoundaries) {
  struct Case {
    std::string name;
    std::function<void(PrefixEvidence&)> change;
    std::string reason;  // empty: trusted
  };
  const std::vector<Case> cases = {
      {"as good as it gets", [](PrefixEvidence&) {}, ""},
      {"no row, whatever else", [](PrefixEvidence& e) { e.Have = false; e.Prefix.Committed = 0; },
       "the catalogue holds no prefix record for this root, so the build that wrote its rows did "
       "not keep one"},
      {"empty generation", [](PrefixEvidence& e) { e.Prefix.Generation = ""; },
       "the prefix was written for pack generation \"\" and this pack is \"g1\": the pack was "
       "rebuilt since the prefix was committed"},
      {"other generation, before the length rules",
       [](PrefixEvidence& e) { e.Generation = "g2"; e.PackLength = 0; },
       "the prefix was written for pack generation \"g1\" and this pack is \"g2\": the pack was "
       "rebuilt since the prefix was committed"},
      {"nothing committed", [](PrefixEvidence& e) { e.Prefix.Committed = 0; },
       "the prefix records no committed pack bytes, so there is nothing to resume from"},
      {"sealed end at the committed length", [](PrefixEvidence& e) { e.SealedBytes = 1000; }, ""},
      {"one byte less committed than sealed",
       [](PrefixEvidence& e) { e.SealedBytes = 1000; e.Prefix.Committed = 999; },
       "the prefix's committed length 999 is inside the pack's sealed segments, which hold 1000 "
       "bytes: resuming would truncate into a sealed segment, so the build starts again"},
      {"pack longer than committed", [](PrefixEvidence& e) { e.PackLength = 5000; }, ""},
      {"pack one byte short", [](PrefixEvidence& e) { e.PackLength = 999; },
       "the pack holds 999 bytes but the prefix recorded 1000 committed bytes: the pack was "
       "truncated or replaced under the prefix"},
      {"a row past the prefix", [](PrefixEvidence& e) { e.MaxRowEnd = 1001; },
       "a catalogue row ends at byte 1001, beyond the prefix's committed length 1000: the "
       "catalogue describes more of the pack than the prefix vouches for"},
      {"tail check failed", [](PrefixEvidence& e) { e.TailErr = Error::New("1/m: hashes to x"); },
       "the last committed batch does not hash to what the catalogue recorded: 1/m: hashes to x"},
      {"age exactly at the limit",
       [](PrefixEvidence& e) { e.Prefix.WrittenAt = kNow - hours(168); }, ""},
      {"age just past the limit, rounded to the minute",
       [](PrefixEvidence& e) { e.Prefix.WrittenAt = kNow - hours(168) - seconds(31); },
       "the prefix is 168h1m0s old, older than the 168h0m0s limit, so resuming it would report a "
       "tree as it was then plus a delta"},
      {"own limit", [](PrefixEvidence& e) { e.MaxAge = minutes(30); },
       "the prefix is 1h0m0s old, older than the 30m0s limit, so resuming it would report a tree "
       "as it was then plus a delta"},
      {"written_at 0 reads as 1970",
       [](PrefixEvidence& e) { e.Prefix.WrittenAt = Clock::time_point(); },
       "the prefix is 480000h0m0s old, older than the 168h0m0s limit, so resuming it would "
       "report a tree as it was then plus a delta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrefixEvidence e = Good();
    c.change(e);
    TrustDecision d = PrefixTrust(e);
    EXPECT_EQ(d.trusted, c.reason.empty());
    EXPECT_EQ(d.reason, c.reason);
  }
}

// ---- the gap rules ----

TEST(GapPlan, RulesInOrder) {
  const Prefix p = JournalPrefix(0xab, 500);
  struct Case {
    std::string name;
    Prefix prefix;
    PrefixJournal cur;
    bool have;
    GapMode mode;
    std::string reason;
  };
  const std::string covered = "the change journal still covers the gap since the prefix";
  const std::vector<Case> cases = {
      {"no journal", p, {.ID = 0xab}, false, GapMetadata,
       "this volume has no usable change journal, so the gap since the prefix cannot be read from "
       "one: reconciling the prefix by metadata"},
      {"no identity", p, {.ID = 0}, true, GapMetadata,
       "the change journal's identity could not be read, so the gap since the prefix cannot be "
       "bounded: reconciling the prefix by metadata"},
      {"no position in the prefix", JournalPrefix(0xab, 0), {.ID = 0xab}, true, GapMetadata,
       "the prefix records no change-journal position, so the gap since it cannot be read from "
       "the journal: reconciling the prefix by metadata"},
      {"recreated", p, {.ID = 0xcd}, true, GapMetadata,
       "the volume's change journal has been recreated since the prefix (journal 0xcd now, 0xab "
       "when the prefix was written): reconciling the prefix by metadata"},
      {"lowest equals the prefix's USN", p, {.ID = 0xab, .LowestUSN = 500}, true, GapJournal,
       covered},
      {"lowest above it", p, {.ID = 0xab, .LowestUSN = 501}, true, GapMetadata,
       "the journal no longer covers the gap since the prefix (USN 500 < LowestValidUsn 501): "
       "reconciling the prefix by metadata"},
      {"snapshot before the prefix", p, {.ID = 0xab, .SnapshotUSN = 499}, true, GapMetadata,
       "the prefix's journal position is beyond this run's snapshot (USN 500 > 499), so the "
       "journal cannot describe the gap: reconciling the prefix by metadata"},
      {"snapshot USN 0 never limits", p, {.ID = 0xab, .SnapshotUSN = 0}, true, GapJournal,
       covered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GapDecision d = GapPlan(c.prefix, c.cur, c.have);
    EXPECT_EQ(d.mode, c.mode);
    EXPECT_EQ(d.reason, c.reason);
  }
  EXPECT_EQ(GapModeText(GapJournal), "journal");
  EXPECT_EQ(GapModeText(GapMetadata), "metadata");
}

TEST(KeyFor, QualifiesPathsInsideTheRoot) {
  const Root r = R(3, "C:/Data");
  struct Case {
    std::string path;
    std::string key;  // empty: fails
    std::string err;
  };
  const std::vector<Case> cases = {
      {"C:\\Data\\sub\\a.txt", "3/sub/a.txt", ""},
      {"c:/DATA/Sub/b.txt", "3/Sub/b.txt", ""},
      {"C:\\Data\\x\\..\\y.txt", "3/y.txt", ""},
      {"C:\\Other\\a.txt", "", "C:\\Other\\a.txt is outside C:/Data"},
      {"C:\\Data\\..\\Data2\\a", "", "C:\\Data\\..\\Data2\\a is outside C:/Data"},
      {"D:\\Data\\a.txt", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> k = keyFor(r, c.path);
    if (c.key.empty()) {
      ASSERT_FALSE(k);
      if (!c.err.empty()) {
        EXPECT_EQ(k.error().Message(), c.err);
      }
    } else {
      ASSERT_TRUE(k) << k.error().Message();
      EXPECT_EQ(*k, c.key);
    }
  }
  EXPECT_EQ(relPath("C:/Data", "C:\\Data").value(), ".");
}

// ---- the committed-tail check ----

// A job folder with a catalogue and a format-1 pack built by hand.
class Job {
 public:
  Job() {
    Result<Catalog> c = OpenCatalog(dir_ / "tree.db");
    EXPECT_TRUE(c);
    cat = std::move(*c);
    gen = cat.EnsurePackGeneration().value();
  }
  ~Job() { EXPECT_FALSE(cat.Close()); }

  // Appends data to the pack and records it as key's extent.
  void AddFile(const std::string& key, const std::string& data) {
    File f;
    f.Path = key;
    f.Size = f.Length = static_cast<int64_t>(data.size());
    f.Offset = static_cast<int64_t>(pack.size());
    f.SHA256 = HexEncode(Sha256(data));
    pack += data;
    ASSERT_FALSE(cat.Upsert(f));
  }
  // Appends data as a block and records it, with codec 1 when compressed.
  void AddBlock(const std::string& data, bool compress) {
    std::string stored = data;
    if (compress) {
      stored.resize(ZSTD_compressBound(data.size()));
      stored.resize(ZSTD_compress(stored.data(), stored.size(), data.data(), data.size(), 3));
    }
    const Sha256Digest h = Sha256(data);
    ASSERT_TRUE(cat.db->Exec("INSERT INTO blocks (sha256, raw_len, offset, stored_len, codec) "
                             "VALUES (?, ?, ?, ?, ?)",
                             {Blob{h}, static_cast<int64_t>(data.size()),
                              static_cast<int64_t>(pack.size()),
                              static_cast<int64_t>(stored.size()), int64_t{compress ? 1 : 0}}));
    pack += stored;
  }
  void SetPrefix(int64_t idx, int64_t committed, const std::string& last,
                 Clock::time_point at = kNow - hours(1)) {
    ASSERT_FALSE(putPrefixOn(*cat.db, Prefix{idx, gen, committed, last, 7, 100, at}));
  }
  void Save() const { dir_.Write("tree.pack", pack); }
  std::string PackPath() const { return dir_ / "tree.pack"; }

  testsupport::TempDir dir_;
  Catalog cat;
  std::string gen;
  std::string pack;
};

class StringSource final : public ExtentSource {
 public:
  explicit StringSource(const std::string& s) : s_(s) {}
  IOResult ReadAt(std::span<uint8_t> p, int64_t off) override {
    ++reads;
    if (off >= static_cast<int64_t>(s_.size())) return {0, ErrEndOfData};
    size_t n = std::min(p.size(), s_.size() - static_cast<size_t>(off));
    std::memcpy(p.data(), s_.data() + off, n);
    return {n, n < p.size() ? ErrEndOfData : Error{}};
  }
  int reads = 0;

 private:
  const std::string& s_;
};

TEST(VerifyCommittedTail, ChecksTheNewestItemsWithinTheBudget) {
  Job j;
  j.AddFile("1/a", testsupport::RandomBytes(3000, 1));
  j.AddBlock(testsupport::Pattern(5000, 2), true);
  j.AddBlock(testsupport::RandomBytes(700, 3), false);
  j.AddFile("1/b", testsupport::RandomBytes(400, 4));
  const int64_t committed = static_cast<int64_t>(j.pack.size());
  StringSource src(j.pack);
  EXPECT_FALSE(VerifyCommittedTail(src, j.cat, committed, 0));
  EXPECT_EQ(src.reads, 4);

  // A damaged byte in the oldest item goes unseen while only the newest
  // fit the budget, and is found once the window reaches it.
  std::string bad = j.pack;
  bad[10] ^= 1;
  StringSource bad_src(bad);
  EXPECT_FALSE(VerifyCommittedTail(bad_src, j.cat, committed, 1500));
  Error err = VerifyCommittedTail(bad_src, j.cat, committed, 0);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("1/a: hashes to "), std::string::npos) << err.Message();

  // Rows beyond the committed length are not looked at; nothing committed
  // passes without a read.
  StringSource again(bad);
  EXPECT_FALSE(VerifyCommittedTail(again, j.cat, 0, 0));
  EXPECT_FALSE(VerifyCommittedTail(again, j.cat, 2999, 0));
  EXPECT_EQ(again.reads, 0);
}

TEST(VerifyCommittedTail, RowsThatCannotBeRightFailTheCheck) {
  struct Case {
    std::string name;
    std::string sql;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a 31-byte hash", "UPDATE blocks SET sha256 = zeroblob(31)",
       "a block row holds a 31 byte hash, want 32"},
      {"unknown codec", "UPDATE blocks SET codec = 9",
       "block at 0: stored with codec 9, which this agent does not know"},
      {"raw length beyond a block", "UPDATE blocks SET raw_len = 1048577",
       "block at 0: it has an impossible length (raw 1048577, stored"},
      {"frame longer than its row", "UPDATE blocks SET raw_len = raw_len - 1",
       "block at 0: decompress: "},
      {"frame shorter than its row", "UPDATE blocks SET raw_len = raw_len + 1",
       "block at 0: holds 5000 bytes, the catalogue says 5001"},
      {"stored past the pack", "UPDATE blocks SET stored_len = stored_len + 5, offset = offset - 5",
       "block at -5: the catalogue places it at -5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job j;
    j.AddBlock(testsupport::Pattern(5000, 2), true);
    ASSERT_TRUE(j.cat.db->Exec(c.sql));
    StringSource src(j.pack);
    Error err = VerifyCommittedTail(src, j.cat, static_cast<int64_t>(j.pack.size()), 0);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
  }
}

// A pack of zeros of any length, recording its largest single read.
class ZeroPack final : public ExtentSource {
 public:
  explicit ZeroPack(int64_t size) : size_(size) {}
  IOResult ReadAt(std::span<uint8_t> p, int64_t off) override {
    largest = std::max(largest, p.size());
    const size_t n =
        static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(p.size(), size_ - off)));
    std::memset(p.data(), 0, n);
    total += static_cast<int64_t>(n);
    return {n, n < p.size() ? ErrEndOfData : Error{}};
  }
  size_t largest = 0;
  int64_t total = 0;

 private:
  int64_t size_;
};

TEST(VerifyCommittedTail, StreamsAHugeExtentInSmallReads) {
  Job j;
  const int64_t size = int64_t{3} << 30;
  File f;
  f.Path = "1/huge";
  f.Size = f.Length = size;
  f.SHA256 = std::string(64, '0');
  ASSERT_FALSE(j.cat.Upsert(f));
  ZeroPack pack(size);
  Error err = VerifyCommittedTail(pack, j.cat, size, 0);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("1/huge: hashes to "), std::string::npos) << err.Message();
  EXPECT_EQ(pack.total, size);
  EXPECT_LE(pack.largest, size_t{1} << 20);
}

// ---- planning ----

class PlanTest : public ::testing::Test {
 protected:
  const Root r1 = R(1, "C:/A");
  const Root r2 = R(2, "C:/B");
  const Root r3 = R(3, "C:/C");

  void SetUp() override {
    clock_ = std::make_unique<ScopedClock>(kNow);
    j.AddFile("1/a", "alpha");
    j.AddFile("2/b", "bravo");
    j.AddFile("3/c", "charlie");
    j.Save();
    ASSERT_FALSE(j.cat.markBuildIncomplete());
  }

  resumption Plan(const std::vector<Root>& roots, const ResumeOptions& opts = {}) {
    Result<resumption> p = planResumption(j.cat, j.PackPath(), roots, opts, nullptr);
    EXPECT_TRUE(p) << p.error().Message();
    return p.value_or(resumption{});
  }

  std::unique_ptr<ScopedClock> clock_;
  Job j;
};

TEST_F(PlanTest, TrustedRootsResumeFromTheLargestCommittedLength) {
  j.SetPrefix(1, 5, "1/a");
  j.SetPrefix(2, 10, "2/b");
  j.SetPrefix(3, 17, "3/c");
  resumption p = Plan({r1, r2, r3});
  EXPECT_TRUE(p.Any);
  EXPECT_EQ(p.Committed, 17);
  EXPECT_EQ(p.Generation, j.gen);
  ResumeInfo info = p.Info();
  EXPECT_EQ(info.ResumedFrom, 17);
  EXPECT_EQ(info.Refusal, "");
  ASSERT_EQ(info.Roots.size(), 3u);
  EXPECT_EQ(info.Roots[0].Root, 1);
  EXPECT_EQ(info.Roots[0].Key, "1/a");
  EXPECT_TRUE(info.Roots[0].Resumed);
  EXPECT_EQ(info.Roots[0].Gap, GapMetadata);
  EXPECT_EQ(info.Roots[0].Why,
            "this volume has no usable change journal, so the gap since the prefix cannot be "
            "read from one: reconciling the prefix by metadata");
}

TEST_F(PlanTest, OneRefusedRootResumesNothing) {
  j.SetPrefix(1, 5, "1/a");
  j.SetPrefix(2, 10, "2/b");
  j.SetPrefix(3, 17, "3/c", kNow - hours(200));
  resumption p = Plan({r1, r2, r3});
  const std::string why =
      "the prefix is 200h0m0s old, older than the 168h0m0s limit, so resuming it would report a "
      "tree as it was then plus a delta";
  EXPECT_FALSE(p.Any);
  EXPECT_EQ(p.Committed, 0);
  ResumeInfo info = p.Info();
  EXPECT_EQ(info.ResumedFrom, 0);
  EXPECT_EQ(info.Refusal, why);
  ASSERT_EQ(info.Roots.size(), 3u);
  for (const RootResume& r : info.Roots) {
    EXPECT_FALSE(r.Resumed);
    EXPECT_EQ(r.Refused, why);
  }
}

TEST_F(PlanTest, RefusalsAndEmptyPlans) {
  struct Case {
    std::string name;
    std::function<void(Job&, ResumeOptions&)> setup;
    std::vector<Root> roots;
    std::string refusal;  // empty: an empty plan without refusal
  };
  const std::vector<Case> cases = {
      {"never resume",
       [](Job& j, ResumeOptions& o) {
         j.SetPrefix(1, 5, "1/a");
         o.NoResume = true;
       },
       {}, ""},
      {"the last build finished",
       [](Job& j, ResumeOptions&) {
         j.SetPrefix(1, 5, "1/a");
         ASSERT_FALSE(j.cat.clearBuildIncomplete());
       },
       {}, ""},
      {"an unreadable marker",
       [](Job& j, ResumeOptions&) {
         j.SetPrefix(1, 5, "1/a");
         ASSERT_TRUE(j.cat.db->Exec("DROP TABLE meta"));
       },
       {}, "the build-incomplete marker could not be read ("},
      {"rows but no prefix at all", [](Job&, ResumeOptions&) {}, {},
       "the catalogue holds 1 rows for root 1 (C:/A) but no prefix record, so the build that "
       "wrote them was made by an agent that did not keep one"},
      {"a root without a prefix but with rows",
       [](Job& j, ResumeOptions&) { j.SetPrefix(1, 5, "1/a"); },
       {}, "the catalogue holds 1 rows for root 2 (C:/B) but no prefix record, so the build that "
           "wrote them did not keep one"},
      {"the pack is gone",
       [](Job& j, ResumeOptions&) {
         j.SetPrefix(1, 5, "1/a");
         ASSERT_EQ(::unlink(j.PackPath().c_str()), 0);
       },
       {}, "the pack could not be opened, so nothing about the prefix is trusted: "},
      {"a segment row the pack lacks",
       [](Job& j, ResumeOptions&) {
         j.SetPrefix(1, 5, "1/a");
         j.dir_.Write("tree-000001.pack", j.pack.substr(0, 5));
         j.dir_.Write("tree.pack", j.pack.substr(5));
         ASSERT_FALSE(j.cat.recordSegment(1, 6, kNow));
       },
       {}, "the pack's sealed segments do not agree with the catalogue, so the prefix is not "
           "trusted: "},
      {"rows past every prefix",
       [](Job& j, ResumeOptions&) {
         j.SetPrefix(1, 5, "1/a");
         j.SetPrefix(2, 10, "2/b");
       },
       {R(1, "C:/A"), R(2, "C:/B")},
       "the catalogue holds rows naming byte 17, beyond the 10 committed bytes this build "
           "would resume from: a batch committed rows without the prefix that describes them, "
           "so resuming would truncate bytes those rows name"},
      {"damaged committed tail",
       [](Job& j, ResumeOptions&) {
         j.SetPrefix(1, 5, "1/a");
         j.SetPrefix(2, 10, "2/b");
         j.SetPrefix(3, 17, "3/c");
         j.pack[16] = 'X';
         j.Save();
       },
       {}, "the last committed batch does not hash to what the catalogue recorded: 3/c: hashes "
           "to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job fresh;
    fresh.AddFile("1/a", "alpha");
    fresh.AddFile("2/b", "bravo");
    fresh.AddFile("3/c", "charlie");
    fresh.Save();
    ASSERT_FALSE(fresh.cat.markBuildIncomplete());
    ResumeOptions o;
    c.setup(fresh, o);
    Result<resumption> p =
        planResumption(fresh.cat, fresh.PackPath(), c.roots.empty() ? std::vector<Root>{r1, r2, r3}
                                                                    : c.roots,
                       o, nullptr);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_FALSE(p->Any);
    EXPECT_EQ(p->Committed, 0);
    if (c.refusal.empty()) {
      EXPECT_EQ(p->Refused, "");
      EXPECT_TRUE(p->Roots.empty());
    } else {
      EXPECT_TRUE(p->Refused.starts_with(c.refusal)) << p->Refused;
    }
  }
}

TEST_F(PlanTest, OnlyCatalogueReadFailuresFail) {
  j.SetPrefix(1, 5, "1/a");
  ASSERT_TRUE(j.cat.db->Exec("DROP TABLE blocks"));
  Result<resumption> p = planResumption(j.cat, j.PackPath(), {r1}, {}, nullptr);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Message().starts_with("read the highest byte root 1's rows describe: "))
      << p.error().Message();
}

TEST_F(PlanTest, ANewRootWithoutRowsDoesNotStopTheOthers) {
  j.SetPrefix(1, 5, "1/a");
  j.SetPrefix(2, 10, "2/b");
  j.SetPrefix(3, 17, "3/c");
  const Root fresh = R(4, "C:/D");
  resumption p = Plan({r1, r2, r3, fresh});
  EXPECT_TRUE(p.Any);
  EXPECT_EQ(p.Roots.count(4), 0u);
}

TEST_F(PlanTest, TheJournalNamesTheGap) {
  j.SetPrefix(1, 5, "1/a");
  j.SetPrefix(2, 10, "2/b");
  j.SetPrefix(3, 17, "3/c");
  std::vector<std::string> calls;
  ResumeOptions o;
  o.Journal = [](const Root&) {
    return std::optional<PrefixJournal>(
        PrefixJournal{.ID = 7, .LowestUSN = 50, .SnapshotUSN = 300});
  };
  o.ChangesFrom = [&](Context, const Root& r, uint64_t id, int64_t from,
                      int64_t to) -> Result<Changes> {
    calls.push_back(fmt::format("{} {} {} {}", r.Index, id, from, to));
    Changes ch;
    if (r.Index == 1) {
      ch.Modified = {"C:\\A\\new.txt", "C:\\Elsewhere\\x", "C:\\A"};
      ch.Deleted = {"c:\\a\\Gone.txt"};
    } else if (r.Index == 2) {
      ch.DirRenames = {DirRename{"C:\\B\\d", "C:\\B\\e", true, true}};
    } else {
      return Fail(Error::New("journal unreadable"));
    }
    return ch;
  };
  auto log = std::make_shared<CaptureHandler>();
  Logger logger(log);
  Result<resumption> p = planResumption(j.cat, j.PackPath(), {r1, r2, r3}, o, &logger);
  ASSERT_TRUE(p);
  EXPECT_EQ(calls, (std::vector<std::string>{"1 7 100 300", "2 7 100 300", "3 7 100 300"}));
  const rootResumeState& s1 = p->Roots.at(1);
  EXPECT_EQ(s1.Gap, GapJournal);
  EXPECT_EQ(s1.Changed, (std::set<std::string>{"1/new.txt"}));
  EXPECT_EQ(s1.Gone, (std::set<std::string>{"1/Gone.txt"}));
  EXPECT_EQ(p->Roots.at(2).Gap, GapMetadata);
  EXPECT_EQ(p->Roots.at(2).GapReason,
            "a directory moved between the prefix and this run (1 renames), so the prefix is "
            "reconciled by metadata");
  EXPECT_EQ(p->Roots.at(3).GapReason,
            "the change journal could not describe the gap since the prefix (journal "
            "unreadable): reconciling the prefix by metadata");
  const std::string text = log->Text();
  EXPECT_NE(text.find("msg=\"a previous build did not finish, and its committed prefix can be "
                      "resumed\" root=C:/A index=1 after=1/a committed_bytes=5 gap=journal"),
            std::string::npos)
      << text;

  o.ChangesFrom = nullptr;
  p = planResumption(j.cat, j.PackPath(), {r1}, o, nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Roots.at(1).GapReason,
            "the change journal covers the gap but this run has no way to read it: reconciling "
            "the prefix by metadata");
}

}  // namespace
}  // namespace vellbrim::dirbackup
