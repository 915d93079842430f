// A job folder whose pack the engine built from a generated tree, for the
// scrub and split tests: half the files random, half repetitive, so that
// format 2 stores both raw and compressed blocks.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dirbackup/appender.h"
#include "dirbackup/blockwriter.h"
#include "dirbackup/build.h"
#include "dirbackup/fixture_test.h"
#include "dirbackup/packset.h"
#include "dirbackup/restore.h"
#include "dirbackup/writer.h"
#include "testing/support/data.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {

class MaintPack {
 public:
  explicit MaintPack(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ + "/src");
    std::filesystem::create_directories(dir_ + "/job");
  }

  std::string Job() const { return dir_ + "/job"; }
  std::string Pack() const { return Job() + "/tree.pack"; }
  std::string Catalogue() const { return Job() + "/tree.db"; }
  std::string Source() const { return dir_ + "/src"; }

  // count files of size + i bytes each.
  void Tree(int count, size_t size) {
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i);
      const std::string content =
          i % 2 == 0 ? testsupport::RandomBytes(size + i, i + 1)
                     : std::string(size + i, static_cast<char>('a' + i % 26));
      std::ofstream(Source() + "/" + name, std::ios::binary) << content;
      names_.push_back(name);
    }
  }

  // Builds the tree as root 1 in format, sealing at seal bytes; a batch
  // commits every two files or 256 KiB, so that small seals come due.
  Error Build(int format, int64_t seal) {
    Swap<int> files(writerBatchFiles, 2);
    Swap<int64_t> bytes(v2CommitBatchBytes, 256 * 1024);
    Result<Catalog> cat = OpenCatalog(Catalogue());
    if (!cat) return cat.error();
    BuildOptions opts;
    opts.PackFormat = format;
    opts.SealBytes = seal;
    BuildOutcome b =
        BuildRootsWith(Context::Background(), *cat, Pack(), {Root{1, Source(), ""}}, opts);
    Error closed = cat->Close();
    return b.err ? b.err : closed;
  }

  // The SHA-256 of the pack's files one after the other.
  std::string PackHash() const {
    return Shell("cd '" + Job() + "' && cat $(ls tree-0*.pack 2>/dev/null) tree.pack | sha256sum");
  }

  // Every file of the tree restores from the pack as it is now, byte for
  // byte.
  void ExpectRestores() const {
    Result<Catalog> cat = OpenCatalog(Catalogue());
    ASSERT_TRUE(cat) << cat.error().Message();
    Result<std::unique_ptr<PackSet>> set = OpenPackSet(Pack());
    ASSERT_TRUE(set) << set.error().Message();
    for (const std::string& name : names_) {
      const std::string out = dir_ + "/out/" + name;
      ReadCount r = RestoreFrom(**set, *cat, "1/" + name, out);
      EXPECT_FALSE(r.err) << name << ": " << r.err.Message();
      EXPECT_EQ(Shell("cmp '" + out + "' '" + Source() + "/" + name + "' && echo same"), "same\n")
          << name;
    }
    EXPECT_FALSE((*set)->Close());
    EXPECT_FALSE(cat->Close());
  }

 private:
  std::string dir_;
  std::vector<std::string> names_;
};

}  // namespace vellbrim::dirbackup
