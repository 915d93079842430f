// A job on drive C: for the repack tests: a pack the engine built from a
// generated tree at a small seal, its working catalogue under C:\data, the
// scratch folder on E:, and the checks a published set has to pass, made
// with tools nobody in the project wrote (sha256sum, sqlite3, cmp).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dirbackup/appender.h"
#include "dirbackup/fixture_test.h"
#include "dirbackup/maint_fixture_test.h"
#include "dirbackup/repack_run.h"
#include "dirbackup/restore.h"

namespace vellbrim::dirbackup {

inline constexpr char kRestorePoint1[] = "tree-20260105T031500Z.db";
inline constexpr char kRestorePoint2[] = "tree-20260106T031500Z.partial.db";

// The content rows a rewrite must keep, as sqlite3 dumps them.
inline std::string DumpRows(const std::string& db) {
  std::string out;
  for (const char* t : {"files", "roots", "meta", "blocks", "file_blocks", "build_prefix"}) {
    out += Shell("sqlite3 -readonly '" + db + "' '.dump " + t + "' | grep '^INSERT'");
  }
  return out;
}

inline FreeSpaceFunc FreeOf(uint64_t n) {
  return [n](const std::string& p) -> Result<FreeBytes> { return FreeBytes{.free = n, .where = p}; };
}

// Seals down to one byte and room everywhere, for the fixture's lifetime.
class RepackFixture {
 public:
  static constexpr int kFiles = 10;

  RepackFixture()
      : vols_({"C:", "E:"}),
        minSeal_(MinSealBytes, 1),
        free_(freeSpace, FreeOf(uint64_t{1} << 50)),
        scratchFree_(repackFreeSpace, FreeOf(uint64_t{1} << 50)) {
    std::filesystem::create_directories(Host("data"));
    std::filesystem::create_directories(vols_.Host("E", "tmp"));
  }

  std::string Host(const std::string& rel) const { return vols_.Host("C", rel); }
  std::string JobHost() const { return Host("w/job"); }
  std::string OutHost() const { return Host("w/new"); }
  std::string WorkingHost() const { return Host("data/tree.db"); }
  std::string ScratchHost() const { return vols_.Host("E", "tmp"); }

  // Builds the tree in format at seal and moves its catalogue to C:\data.
  void Make(int format, int64_t seal, size_t size = 64 * 1024) {
    pack_ = std::make_unique<MaintPack>(Host("w"));
    pack_->Tree(kFiles, size);
    ASSERT_FALSE(pack_->Build(format, seal));
    std::filesystem::rename(JobHost() + "/tree.db", WorkingHost());
    total_ = 0;
    for (const auto& e : std::filesystem::directory_iterator(JobHost())) {
      total_ += static_cast<int64_t>(e.file_size());
    }
    source_hash_ = pack_->PackHash();
  }

  // A restore point taken the way an operator does.
  void RestorePoint(const std::string& name) {
    std::filesystem::create_directories(JobHost() + "/catalog");
    ASSERT_EQ(Shell("sqlite3 '" + WorkingHost() + "' \"VACUUM INTO '" + JobHost() + "/catalog/" +
                    name + "'\" && echo ok"),
              "ok\n");
  }

  RepackOptions Opt(int64_t seal) {
    RepackOptions o;
    o.JobDir = "C:\\w\\job";
    o.Catalogue = "C:\\data\\tree.db";
    o.OutDir = "C:\\w\\new";
    o.SealBytes = seal;
    o.ScratchDir = "E:\\tmp";
    o.Progress = [this](const RepackProgress& p) { progress_.push_back(p); };
    return o;
  }

  // The names in C:\w; a run that creates nothing leaves "job" and "src".
  std::string Beside() const {
    std::string out;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Host("w"))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) out += n + " ";
    return out;
  }
  bool ScratchEmpty() const { return std::filesystem::is_empty(ScratchHost()); }

  // The published set holds the source's bytes in the new layout, and each
  // catalogue in it is whole, self-contained, rewritten for that layout and
  // otherwise the one it was copied from; every file restores through it.
  void ExpectPublished(const RepackOutcome& out, const std::vector<std::string>& points) const {
    const RepackStats& st = out.stats;
    ASSERT_FALSE(out.err) << out.err.Message();
    EXPECT_TRUE(st.Published);
    EXPECT_TRUE(st.Stage.empty());
    EXPECT_EQ(Shell("cd '" + OutHost() + "' && cat $(ls tree-0*.pack 2>/dev/null) tree.pack | sha256sum"),
              source_hash_);
    EXPECT_EQ(st.SHA256 + "  -\n", source_hash_);
    EXPECT_EQ(st.OutputBytes, total_);
    EXPECT_EQ(st.BytesReadback, total_);
    const RepackPlan& p = st.Plan;
    for (int i = 1; i <= p.Segments; ++i) {
      EXPECT_EQ(std::filesystem::file_size(OutHost() + "/" + SegmentName(i)),
                static_cast<uintmax_t>(p.SealBytes));
    }
    EXPECT_EQ(std::filesystem::file_size(OutHost() + "/tree.pack"), static_cast<uintmax_t>(p.TailBytes));
    std::string rows;
    for (int i = 1; i <= p.Segments; ++i) rows += fmt::format("{}|{}|0\n", i, p.SealBytes);
    std::vector<std::pair<std::string, std::string>> cats = {
        {OutHost() + "/working/tree.db", WorkingHost()}};
    for (const std::string& n : points) cats.push_back({OutHost() + "/catalog/" + n, JobHost() + "/catalog/" + n});
    for (const auto& [copy, from] : cats) {
      SCOPED_TRACE(copy);
      EXPECT_EQ(Shell("sqlite3 -readonly '" + copy + "' 'PRAGMA integrity_check; PRAGMA journal_mode'"),
                "ok\ndelete\n");
      EXPECT_EQ(Shell("sqlite3 -readonly '" + copy +
                      "' 'SELECT idx, length, scrubbed_at FROM pack_segments ORDER BY idx; "
                      "SELECT COUNT(*) FROM segment_scrub'"),
                rows + "0\n");
      EXPECT_EQ(DumpRows(copy), DumpRows(from));
      for (const char* side : {"-wal", "-shm", "-journal"}) {
        EXPECT_FALSE(std::filesystem::exists(copy + side)) << side;
      }
      ExpectRestores(copy);
    }
    EXPECT_EQ(pack_->PackHash(), source_hash_);
    EXPECT_TRUE(ScratchEmpty());
  }

  // Every file of the tree restores cmp-equal out of the published set
  // through the catalogue copy.
  void ExpectRestores(const std::string& catalogue) const {
    Result<Catalog> cat = OpenCatalogRead(catalogue);
    ASSERT_TRUE(cat) << cat.error().Message();
    Result<std::unique_ptr<PackSet>> set = OpenPackSet(OutHost() + "/tree.pack");
    ASSERT_TRUE(set) << set.error().Message();
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i);
      const std::string restored = vols_.root() + "/restored-" + name;
      ReadCount r = RestoreFrom(**set, *cat, "1/" + name, restored);
      EXPECT_FALSE(r.err) << name << ": " << r.err.Message();
      EXPECT_EQ(Shell("cmp '" + restored + "' '" + Host("w/src/") + name + "' && echo same"), "same\n");
      std::filesystem::remove(restored);
    }
    EXPECT_FALSE((*set)->Close());
    EXPECT_FALSE(cat->Close());
  }

  TestVolumes vols_;
  Swap<int64_t> minSeal_;
  Swap<FreeSpaceFunc> free_;
  Swap<FreeSpaceFunc> scratchFree_;
  std::unique_ptr<MaintPack> pack_;
  int64_t total_ = 0;
  std::string source_hash_;
  std::vector<RepackProgress> progress_;
};

}  // namespace vellbrim::dirbackup
