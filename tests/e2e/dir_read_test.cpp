// dir-cat and dir-restore over packs that dir-backup built, and over inputs
// that are not what they claim to be.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dirbackup/catalog.h"
#include "tests/e2e/dirjob.h"

namespace vellbrim::e2e {
namespace {

namespace db = dirbackup;

// Reads back what dir-backup wrote, through dir-list output, single rows and restores, then feeds
// the same commands bad flags, foreign files, a damaged pack and odd keys. Tests on good packs run
// once per pack format and compare the output with text computed from files_. Those on bad input
// write a known content to the output file first, so that a failed restore can be shown to have
// left it alone. Where a test edits the catalogue or pack itself, it closes the file before the
// next command runs.
class DirReadTest : public DirJobTest, public ::testing::WithParamInterface<int> {};

TEST_P(DirReadTest, EveryFileRestoresAndTheCatalogueShowsTheTree) {
  Build(GetParam());
  ExpectEveryFileRestores();

  RunResult r = Run({"dir-restore", "-pack", Pack(), "-catalog", Catalog(), "-list"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string listing;
  // Size right-aligned in 12 columns, two spaces, then root number and key: a.txt with its 6 bytes
  // gives eleven spaces, "6  1/a.txt". The whole listing is compared, so its order must be that of
  // the files_ map as well.
  for (const auto& [key, content] : files_) listing += fmt::format("{:12d}  1/{}\n", content.size(), key);
  EXPECT_EQ(r.out, listing);

  r = Run({"dir-cat", "-catalog", Catalog()});
  ASSERT_EQ(r.code, 0) << r.err;
  // Dividing by a floating-point 1048576.0 keeps the fraction that the one decimal shows.
  std::string want = fmt::format("{} files, {:.1f} MiB\n", files_.size(), TotalBytes() / 1048576.0);
  if (GetParam() == 2) {
    // One block per small file; large.bin and its copy share four; zeros.bin
    // is two equal blocks.
    want += "  pack format 2, 9 distinct blocks\n";
  }
  want += "  root 1   C:/tree\n";
  int shown = 0;
  for (const auto& [key, content] : files_) {
    // The summary shows the first five files. The counter is compared before it is raised, so 0 to
    // 4 pass and the sixth file ends the loop.
    if (shown++ == 5) break;
    want += fmt::format("  1/{} size={}\n", key, content.size());
  }
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
}

TEST_P(DirReadTest, OneRowWithItsBlocks) {
  Build(GetParam());
  // The path is asked for with a backslash, while the row comes back with the forward slash the
  // catalogue uses.
  RunResult r = Run({"dir-cat", "-catalog", Catalog(), "-path", "big\\large.bin"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), GetParam() == 2 ? 2u : 1u) << r.out;
  // (3 << 20) + 123 is 3145728 + 123 = 3145851 bytes.
  EXPECT_TRUE(lines[0].starts_with(fmt::format("1/big/large.bin size={} offset=", (3 << 20) + 123)))
      << lines[0];
  EXPECT_NE(lines[0].find(" id="), std::string::npos);
  if (GetParam() == 2) {
    // In format 2 the content is found through the row's blocks, so the row has no extent of its
    // own and prints -1 and 0.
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
  // This path is never created. The cases end at their flags, before a catalogue would have to be
  // opened.
  const std::string cat = outs_ / "c.db";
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
    // Only the first line is compared, which leaves room for more text after it, as help has.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err) << c.args.back();
  }
}

// Each failure is one clear message with code 1, and the output that was
// there before stays as it was.
TEST_F(DirJobTest, BadInputLeavesTheOutputAlone) {
  Build(2);
  // A second, valid backup with its own catalogue. Paired with the first pack it gives a catalogue
  // and a pack that are each fine but do not belong together.
  RunResult built = Run({"dir-backup", "-root", "C:\\tree\\nested", "-pack", "C:\\other\\tree.pack",
                         "-catalog", "C:\\other\\tree.db"});
  ASSERT_EQ(built.code, 0) << built.err;
  TempDir junk;
  const std::string not_sqlite = junk.Write("junk.db", std::string(8192, 'j'));
  const std::string not_pack = junk.Write("tree.pack", "this is not a pack");
  const std::string out = outs_.Write("existing", "keep me");

  struct Case {
    std::string name;
    std::string pack, catalog, path;
    std::string err_start;
  } cases[] = {
      {"catalogue not SQLite", Pack(), not_sqlite, "a.txt", ""},
      {"pack not a pack", not_pack, Catalog(), "big/large.bin", "restore failed: "},
      {"catalogue of another pack", Pack(), "C:\\other\\tree.db", "deep/er/file one.txt",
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
  // A temporary file left behind by a failed restore would show up here as a second name.
  for (const auto& e : std::filesystem::directory_iterator(outs_.path())) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"existing"});
}

TEST_F(DirJobTest, CorruptBlockIsRefused) {
  Build(2);
  // Flip one byte in the middle of the pack: inside large.bin's blocks.
  {
    // Opening for both reading and writing keeps the content, so one byte can be changed in place
    // and the pack's length stays the same.
    std::fstream f(Host("tree.pack"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(Host("tree.pack")) / 2));
    char c = 0;
    f.read(&c, 1);
    // The read moved the position past the byte, so without this step the write would hit the next
    // one. A file stream also needs a seek between a read and a write.
    f.seekp(-1, std::ios::cur);
    // XOR with a nonzero value is sure to change the byte, whatever it was: 0x00 becomes 0x55 and
    // 0x55 becomes 0x00.
    c = static_cast<char>(c ^ 0x55);
    f.write(&c, 1);
  }
  int refused = 0, n = 0;
  // Restoring every file shows that the damage stays where it is. An untouched file must replace
  // "keep me" with its full content, and a damaged one must be refused by its hash and leave "keep
  // me" standing.
  for (const auto& [key, content] : files_) {
    const std::string out = outs_.Write(std::to_string(n++), "keep me");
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
  Build(1);
  const std::vector<std::string> keys = {"1/../escape one.txt", "../../escape two.txt",
                                         "C:\\escape three.txt", "/tmp/escape four.txt",
                                         "1/a.txt:escape five"};
  {
    Result<db::Catalog> cat = db::OpenCatalog(Catalog());
    ASSERT_TRUE(cat);
    Result<db::File> row = cat->Lookup("a.txt");
    ASSERT_TRUE(row);
    for (const std::string& key : keys) {
      // A copy of the good row for a.txt with just the key changed. Its content can still be read,
      // so if a restore fails, the key is the reason and not the data.
      db::File f = *row;
      f.Path = key;
      ASSERT_FALSE(cat->Upsert(f)) << key;
    }
    ASSERT_FALSE(cat->Close());
  }
  for (size_t i = 0; i < keys.size(); i++) {
    const std::string out = outs_ / ("out" + std::to_string(i));
    RunResult r = Run({"dir-restore", "-pack", Pack(), "-catalog", Catalog(), "-path", keys[i],
                       "-out", out});
    // Either outcome is accepted, but a success must put the content of a.txt in -out and a
    // refusal must be an ordinary error with code 1.
    if (r.code == 0) {
      EXPECT_EQ(Slurp(out), "alpha\n") << keys[i];
    } else {
      EXPECT_EQ(r.code, 1) << keys[i];
      EXPECT_TRUE(LastLine(r.err).starts_with("restore failed: ")) << r.err;
    }
  }
  // The folders the keys could lead to: beside the output, on the volume, in /tmp and in the
  // working directory. Each key has "escape" in its file name and the outputs are called out0 to
  // out4, so a match cannot be a legitimate file. Subfolders are not searched.
  for (const std::string& dir : {outs_.path(), vol_.HostPath(""), vol_.HostPath("tree"),
                                 vol_.HostPath("job"), std::string("/tmp"),
                                 std::filesystem::current_path().string()}) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find("escape"), std::string::npos) << e.path();
    }
  }
}

}  // namespace
}  // namespace vellbrim::e2e
