// A directory job's source tree on a test volume with a change journal, and
// the directory-job commands run against it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/data.h"
#include "testing/volume_fake/fake_volume.h"
#include "tests/e2e/e2e.h"

namespace vellbrim::e2e {

// The last line of text, without its line end.
inline std::string LastLine(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') + 1);
}

class DirJobTest : public ::testing::Test {
 protected:
  // The tree below "C:\tree": nested folders, empty files, files of several
  // MiB (one a copy of another, one of zeros), and names with blanks and
  // non-ASCII letters. Keys are relative to the root, "/"-separated.
  void SetUp() override {
    for (const char* d : {"tree", "tree\\nested", "tree\\nested\\deep", "tree\\nested\\deep\\er",
                          "tree\\Ünïcödé", "tree\\big", "tree\\empty folder"}) {
      ASSERT_FALSE(vol_.Mkdir(d));
    }
    const std::string large = testsupport::RandomBytes((3 << 20) + 123, 7);
    Put("a.txt", "alpha\n");
    Put("empty.dat", "");
    Put("nested/deep/er/file one.txt", testsupport::Pattern(70000, 3));
    Put("nested/deep/empty two", "");
    Put("Ünïcödé/naïve café.txt", "ünïcödé content\n");
    Put("big/large.bin", large);
    Put("big/copy of large.bin", large);
    Put("big/zeros.bin", std::string(2 << 20, '\0'));
    Put("z last.txt", testsupport::RandomBytes(4097, 9));
  }

  void Put(const std::string& key, const std::string& content) {
    std::string rel = "tree/" + key;
    ASSERT_FALSE(vol_.Create(rel, content)) << rel;
    files_[key] = content;
  }

  // vellbrim with the test volume's map.
  RunResult Run(std::vector<std::string> args) {
    return Vellbrim(home_.path(), std::move(args), "", {{"VELLBRIM_VOLUMES", vol_.MapFile()}});
  }

  int64_t TotalBytes() const {
    int64_t n = 0;
    for (const auto& [key, content] : files_) n += static_cast<int64_t>(content.size());
    return n;
  }

  // Every file restores through dir-restore to a fresh output equal to its
  // source.
  void ExpectEveryFileRestores() {
    for (const auto& [key, content] : files_) {
      const std::string out = outs_ / key;
      RunResult r = Run({"dir-restore", "-pack", Pack(), "-catalog", Catalog(), "-path", key,
                         "-out", out});
      ASSERT_EQ(r.code, 0) << key << ": " << r.err;
      EXPECT_EQ(r.out, "restored " + key + " (" + std::to_string(content.size()) + " bytes) to " +
                           out + ", hash verified\n");
      EXPECT_EQ(Slurp(out), content) << key;
    }
  }

  // dir-backup of the tree into the job folder.
  RunResult Backup(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"dir-backup", "-root", Root(), "-pack", Pack(), "-catalog",
                                     Catalog()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(std::move(args));
  }
  void Build(int format) {
    RunResult r = Backup({"-format", std::to_string(format)});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }

  // The job folder "C:\job" holds the pack and the catalogue; Host gives
  // the host path of a file in it.
  std::string Root() const { return "C:\\tree"; }
  std::string Pack() const { return "C:\\job\\tree.pack"; }
  std::string Catalog() const { return "C:\\job\\tree.db"; }
  std::string Host(const std::string& name) const { return vol_.HostPath("job/" + name); }

  TempDir home_;
  // Restored files go here.
  TempDir outs_;
  volume_fake::FakeVolume vol_;
  std::map<std::string, std::string> files_;
};

}  // namespace vellbrim::e2e
