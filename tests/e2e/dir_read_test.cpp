// dir-cat and dir-restore over packs the engine's writers built, and over
// inputs that are not what they claim to be.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dirbackup/appender.h"
#include "dirbackup/catalog.h"
#include "dirbackup/packformat.h"
#include "dirbackup/walk.h"
#include "dirbackup/writer.h"
#include "tests/e2e/dirjob.h"

namespace vellbrim::e2e {
namespace {

namespace db = dirbackup;

// Writes the tree as one root through the engine's pack writers, in this
// process (the test volume's map is installed here).
Error writeWithEngine(const std::string& root, const std::string& pack, const std::string& catalog,
                      int format) {
  Result<db::Catalog> cat = db::OpenCatalog(catalog);
  if (!cat) return cat.error();
  Result<db::Root> r = cat->EnsureRoot(root);
  if (!r) return r.error();
  Result<std::vector<db::Entry>> entries = db::Walk(root);
  if (!entries) return entries.error();
  if (Error err = db::setPackFormat(*cat, format)) return err;
  Result<std::unique_ptr<db::packAppender>> app =
      db::setOpenAppender(nullptr, pack, &*cat, 0, false);
  if (!app) return app.error();
  db::prefixRecorder rec("e2e", {}, {});
  db::BuildResult res;
  const std::vector<db::walkedRoot> roots = {{*r, *entries}};
  const int total = static_cast<int>(entries->size());
  auto write = format == db::PackFormatV2 ? db::writeV2Pack : db::writeV1Pack;
  Result<int64_t> end = write(Context::Background(), *cat, pack, **app, roots, res, nullptr, 0,
                              total, nullptr, (*app)->Offset(), rec);
  if (!end) return end.error();
  if (Error err = (*app)->Close()) return err;
  return cat->Close();
}

class DirReadTest : public DirJobTest, public ::testing::WithParamInterface<int> {
 protected:
  void Build() { ASSERT_FALSE(writeWithEngine(Root(), Pack(), Catalog(), GetParam())); }
};

TEST_P(DirReadTest, EveryFileRestoresAndTheCatalogueShowsTheTree) {
  Build();
  ExpectEveryFileRestores();

  RunResult r = Run({"dir-restore", "-pack", Pack(), "-catalog", Catalog(), "-list"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string listing;
  for (const auto& [key, content] : files_) listing += fmt::format("{:12d}  1/{}\n", content.size(), key);
  EXPECT_EQ(r.out, listing);

  r = Run({"dir-cat", "-catalog", Catalog()});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string want = fmt::format("{} files, {:.1f} MiB\n", files_.size(), TotalBytes() / 1048576.0);
  if (GetParam() == 2) {
    // One block per small file; large.bin and its copy share four; zeros.bin
    // is two equal blocks.
    want += "  pack format 2, 9 distinct blocks\n";
  }
  want += "  root 1   C:/tree\n";
  int shown = 0;
  for (const auto& [key, content] : files_) {
    if (shown++ == 5) break;
    want += fmt::format("  1/{} size={}\n", key, content.size());
  }
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
}

TEST_P(DirReadTest, OneRowWithItsBlocks) {
  Build();
  RunResult r = Run({"dir-cat", "-catalog", Catalog(), "-path", "big\\large.bin"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), GetParam() == 2 ? 2u : 1u) << r.out;
  EXPECT_TRUE(lines[0].starts_with(fmt::format("1/big/large.bin size={} offset=", (3 << 20) + 123)))
      << lines[0];
  EXPECT_NE(lines[0].find(" id="), std::string::npos);
  if (GetParam() == 2) {
    EXPECT_NE(lines[0].find("offset=-1 length=0 "), std::string::npos) << lines[0];
    // Random content does not compress: each block is stored raw.
    EXPECT_EQ(lines[1], fmt::format("  pack format 2: 4 blocks, {} bytes in the pack",
                                    (3 << 20) + 123));
  }

  r = Run({"dir-cat", "-catalog", Catalog(), "-path", "no/such/file"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("not in the catalogue: ")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Formats, DirReadTest, ::testing::Values(1, 2));

TEST_F(DirJobTest, FlagAndUsageErrors) {
  const std::string cat = job_ / "c.db";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the first line of standard error
  } cases[] = {
      {{"dir-cat"}, 2, "usage: vellbrim dir-cat -catalog <file> [-path <p>] [-ids]"},
      {{"dir-cat", "-catalog", ""}, 2, "usage: vellbrim dir-cat -catalog <file> [-path <p>] [-ids]"},
      {{"dir-cat", "-h"}, 0, "Usage of dir-cat:"},
      {{"dir-cat", "-nope"}, 2, "flag provided but not defined: -nope"},
      {{"dir-restore", "-catalog", cat},
       2,
       "usage: vellbrim dir-restore -pack <file> -catalog <file> (-path <p> -out <f> | -list)"},
      {{"dir-restore", "-pack", Pack(), "-catalog", cat, "-path", "a.txt"},
       2,
       "dir-restore needs -path and -out, or -list"},
      {{"dir-restore", "-help"}, 0, "Usage of dir-restore:"},
      {{"dir-restore", "-list=maybe"}, 2,
       "invalid boolean value \"maybe\" for -list: parse error"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err) << c.args.back();
  }
}

TEST_F(DirJobTest, NewCatalogueIsEmpty) {
  RunResult r = Run({"dir-cat", "-catalog", job_ / "new.db"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "0 files, 0.0 MiB\n");
  r = Run({"dir-restore", "-pack", Pack(), "-catalog", job_ / "new.db", "-list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// Each failure is one clear message with code 1, and the output that was
// there before stays as it was.
TEST_F(DirJobTest, BadInputLeavesTheOutputAlone) {
  ASSERT_FALSE(writeWithEngine(Root(), Pack(), Catalog(), 2));
  TempDir other;
  const std::string other_root = "C:\\tree\\nested";
  ASSERT_FALSE(writeWithEngine(other_root, other / "tree.pack", other / "tree.db", 1));
  const std::string not_sqlite = job_.Write("junk.db", std::string(8192, 'j'));
  TempDir not_pack;
  not_pack.Write("tree.pack", "this is not a pack");
  ASSERT_EQ(::mkdir((job_ / "out").c_str(), 0755), 0);
  const std::string out = job_.Write("out/existing", "keep me");

  struct Case {
    std::string name;
    std::string pack, catalog, path;
    std::string err_start;
  } cases[] = {
      {"catalogue not SQLite", Pack(), not_sqlite, "a.txt", ""},
      {"pack not a pack", not_pack / "tree.pack", Catalog(), "big/large.bin", "restore failed: "},
      {"catalogue of another pack", Pack(), other / "tree.db", "deep/er/file one.txt",
       "restore failed: "},
      {"not in the catalogue", Pack(), Catalog(), "missing.txt", "restore failed: "},
  };
  for (const Case& c : cases) {
    RunResult r = Run({"dir-restore", "-pack", c.pack, "-catalog", c.catalog, "-path", c.path,
                       "-out", out});
    EXPECT_EQ(r.code, 1) << c.name << ": " << r.out;
    EXPECT_EQ(r.out, "") << c.name;
    // The engine's own records may come first; the command's message is
    // the last line.
    const std::string last = LastLine(r.err);
    EXPECT_TRUE(last.starts_with(c.err_start) && last.size() > c.err_start.size())
        << c.name << ": " << r.err;
    EXPECT_EQ(Slurp(out), "keep me") << c.name;
  }
  RunResult r = Run({"dir-cat", "-catalog", not_sqlite});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("cannot open the catalogue: ")) << r.err;

  // Nothing but the output was ever written beside it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(job_ / "out")) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"existing"});
}

TEST_F(DirJobTest, CorruptBlockIsRefused) {
  ASSERT_FALSE(writeWithEngine(Root(), Pack(), Catalog(), 2));
  // Flip one byte in the middle of the pack: inside large.bin's blocks.
  {
    std::fstream f(Pack(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(Pack()) / 2));
    char c = 0;
    f.read(&c, 1);
    f.seekp(-1, std::ios::cur);
    c = static_cast<char>(c ^ 0x55);
    f.write(&c, 1);
  }
  ASSERT_EQ(::mkdir((job_ / "out").c_str(), 0755), 0);
  int refused = 0;
  for (const auto& [key, content] : files_) {
    const std::string out = job_.Write("out/" + std::to_string(refused) + "-" + std::to_string(key.size()), "keep me");
    RunResult r = Run({"dir-restore", "-pack", Pack(), "-catalog", Catalog(), "-path", key,
                       "-out", out});
    if (r.code == 0) {
      EXPECT_EQ(Slurp(out), content) << key;
      continue;
    }
    refused++;
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(LastLine(r.err).starts_with("restore failed: ")) << r.err;
    EXPECT_NE(r.err.find("does not match its recorded hash"), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(out), "keep me") << key;
  }
  // large.bin and its copy share the block that was hit.
  EXPECT_EQ(refused, 2);
}

// Rows whose keys would leave a folder if a path were made of them: each
// restores to -out, or is refused, and nothing appears anywhere else.
TEST_F(DirJobTest, HostileKeysRestoreOnlyToOut) {
  ASSERT_FALSE(writeWithEngine(Root(), Pack(), Catalog(), 1));
  const std::vector<std::string> keys = {"1/../escape one.txt", "../../escape two.txt",
                                         "C:\\escape three.txt", "/tmp/escape four.txt",
                                         "1/a.txt:escape five"};
  {
    Result<db::Catalog> cat = db::OpenCatalog(Catalog());
    ASSERT_TRUE(cat);
    Result<db::File> row = cat->Lookup("a.txt");
    ASSERT_TRUE(row);
    for (const std::string& key : keys) {
      db::File f = *row;
      f.Path = key;
      ASSERT_FALSE(cat->Upsert(f)) << key;
    }
    ASSERT_FALSE(cat->Close());
  }
  TempDir outs;
  for (size_t i = 0; i < keys.size(); i++) {
    const std::string out = outs / ("out" + std::to_string(i));
    RunResult r = Run({"dir-restore", "-pack", Pack(), "-catalog", Catalog(), "-path", keys[i],
                       "-out", out});
    if (r.code == 0) {
      EXPECT_EQ(Slurp(out), "alpha\n") << keys[i];
    } else {
      EXPECT_EQ(r.code, 1) << keys[i];
      EXPECT_TRUE(LastLine(r.err).starts_with("restore failed: ")) << r.err;
    }
  }
  for (const std::string& dir : {outs.path(), vol_.HostPath(""), vol_.HostPath("tree"),
                                 job_.path(), std::string("/tmp"), std::filesystem::current_path().string()}) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find("escape"), std::string::npos) << e.path();
    }
  }
}

}  // namespace
}  // namespace vellbrim::e2e
