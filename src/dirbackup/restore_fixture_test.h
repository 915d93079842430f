// Test fixtures of the restores: source trees on D:, built by the engine
// into a job folder on E:, and a hand-made format-1 catalogue whose rows a
// test writes itself.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/hash.h"
#include "dirbackup/build.h"
#include "dirbackup/fixture_test.h"
#include "dirbackup/packset.h"
#include "dirbackup/restore_tree.h"
#include "testing/support/data.h"

namespace vellbrim::dirbackup {

inline Clock::time_point UnixSeconds(int64_t s) { return Clock::time_point(std::chrono::seconds(s)); }

// Every entry below root, relative to it, folders marked with a final '/'.
inline std::set<std::string> EntriesBelow(const std::string& root) {
  std::set<std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(e.path(), root).string();
    out.insert(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
  }
  return out;
}

// Sources on D: (roots D:\one and D:\two), the job folder E:\job.
class TreeFixture : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_FALSE(cat_.Close()); }

  // A source file with its mode, modification time and owner.
  void Source(const std::string& rel, const std::string& content, uint32_t mode = 0640,
              int64_t mtime = 1700000000, uid_t uid = 1234, gid_t gid = 4321) {
    const std::string host = vols_.Host("D", rel);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host, std::ios::binary) << content;
    ASSERT_EQ(::chmod(host.c_str(), mode), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(host.c_str(), uid, gid), 0);
    }
    const timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, host.c_str(), t, 0), 0);
  }

  // Builds the given roots (with their indices) in format into E:\job.
  void Build(const std::vector<std::string>& roots, int format) {
    std::filesystem::create_directories(vols_.Host("E", "job"));
    Result<Catalog> c = OpenCatalog(kCatalogue);
    ASSERT_TRUE(c) << c.error().Message();
    cat_ = std::move(*c);
    Result<RootPlan> plan = cat_.PlanRoots(roots);
    ASSERT_TRUE(plan) << plan.error().Message();
    ASSERT_FALSE(cat_.ApplyRootPlan(*plan));
    BuildOutcome b = BuildRootsWith(Context::Background(), cat_, kPack, plan->Roots,
                                    BuildOptions{.PackFormat = format});
    ASSERT_FALSE(b.err) << b.err.Message();
  }

  // A format-1 catalogue E:\job\tree.db over a pack of the given bytes,
  // with roots D:\one (and D:\two when two is set); rows come from Row.
  void HandMade(const std::string& pack, bool two = false) {
    std::filesystem::create_directories(vols_.Host("E", "job"));
    std::ofstream(vols_.Host("E", "job/tree.pack"), std::ios::binary) << pack;
    Result<Catalog> c = OpenCatalog(kCatalogue);
    ASSERT_TRUE(c) << c.error().Message();
    cat_ = std::move(*c);
    std::vector<std::string> roots = {"D:\\one"};
    if (two) roots.push_back("D:\\two");
    ASSERT_FALSE(cat_.ApplyRootPlan(cat_.PlanRoots(roots).value()));
  }
  // A row for content at off in the hand-made pack.
  void Row(const std::string& key, int64_t off, const std::string& content,
           const std::string& sd = "") {
    File f;
    f.Path = key;
    f.Size = f.Length = static_cast<int64_t>(content.size());
    f.Offset = off;
    f.SHA256 = HexEncode(Sha256(content));
    f.Mode = 0640;
    f.ModTime = UnixSeconds(1600000000);
    f.SD = sd;
    ASSERT_FALSE(cat_.Upsert(f));
  }
  // Stores a descriptor text under hash.
  void Descriptor(const std::string& hash, const std::string& sddl) {
    ASSERT_TRUE(cat_.db->Exec("INSERT INTO descriptors (hash, sddl) VALUES (?, ?)",
                              {std::string_view(hash), std::string_view(sddl)}));
  }

  TreeOutcome Restore(const std::string& out, TreeOptions opt = {}) {
    return RestoreTree(kPack, cat_, out, opt);
  }

  const std::string kCatalogue = "E:\\job\\tree.db";
  const std::string kPack = "E:\\job\\tree.pack";
  TestVolumes vols_{{"D:", "E:"}};
  Catalog cat_;
};

}  // namespace vellbrim::dirbackup
