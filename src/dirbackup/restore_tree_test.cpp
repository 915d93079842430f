/*
 * Runs tree restores and checks the files written, the counts returned and the error text. Input
 * comes in two ways: Source and Build pack real source files, while HandMade and Row pair pack
 * bytes with catalogue rows by hand, so that a row can contradict its pack. Restore then works
 * from that pack and cat_, and the outcome is read back through the host paths behind the D and E
 * volumes. Tests that loop over cases close the catalogue and empty E before the next case is
 * built. Name cleaning and key paging are tested directly, without a restore.
 */
#include "dirbackup/restore_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/gotext.h"
#include "dirbackup/restore_fixture_test.h"
#include "dirbackup/security.h"

namespace vellbrim::dirbackup {
namespace {

using testsupport::ReadText;

TEST(TreePathTest, EscapingNamesAreRefusedAndOthersCleanToTheirElements) {
  for (std::string_view name : {"../x", "a/../../x", "..", "C:/x", "c:x", "/etc/x",
                                "\\\\srv\\share\\x", "\\x", "a\\..\\..\\x"}) {
    EXPECT_TRUE(pathEscapesRoot(name)) << name;
    Result<std::vector<std::string>> e = restoreElements(name);
    ASSERT_FALSE(e) << name;
    EXPECT_EQ(e.error().Message(),
              fmt::format("refusing to restore {}: it escapes the restore root", Quote(name)));
  }
  // The length is given because a view made from the bare literal would end at the NUL and hold
  // just "a", which is an acceptable name.
  EXPECT_TRUE(pathEscapesRoot(std::string_view("a\0b", 3)));
  EXPECT_EQ(restoreElements(std::string_view("a\0b", 3)).error().Message(),
            "refusing to restore \"a\\x00b\": it escapes the restore root");
  // Names that clean to nothing stay in the root but name the root itself.
  for (std::string_view name : {"", ".", "./", "a/.."}) {
    Result<std::vector<std::string>> e = restoreElements(name);
    ASSERT_FALSE(e) << name;
    EXPECT_EQ(e.error().Message(),
              fmt::format("refusing to restore {}: it escapes the restore root", Quote(name)));
  }

  // Elements are resolved from left to right: in "x/../y/" the ".." removes x, y is added, and the
  // empty element after the last slash is dropped, which leaves {"y"}.
  struct Case {
    std::string name;
    std::vector<std::string> want;
  } cases[] = {
      {"a/./b//c", {"a", "b", "c"}},
      {"a/b/../c", {"a", "c"}},
      {"a\\b", {"a", "b"}},
      {"x/../y/", {"y"}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(pathEscapesRoot(c.name)) << c.name;
    Result<std::vector<std::string>> e = restoreElements(c.name);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(*e, c.want) << c.name;
  }
}

// Everything the restore sets, for comparison with the source.
std::string StatLine(const std::string& path) {
  // lstat describes a link itself, so a link standing where a file belongs is not mistaken for its
  // target. The check is an EXPECT because ASSERT macros need a function that returns void.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return fmt::format("{} {} {} {:o}", st.st_mtim.tv_sec, st.st_uid, st.st_gid, st.st_mode & 0777);
}

// The parameter is the pack format, which also decides how the restore walks the keys: WalkRoot
// for format 1, walkRootKeys for format 2.
class TreeRestoreTest : public TreeFixture, public ::testing::WithParamInterface<int> {};

TEST_P(TreeRestoreTest, TwoRootsComeBackWithContentTimesOwnersAndModes) {
  Source("one/a.txt", testsupport::RandomBytes(3000, 1), 0600, 1600000001, 1001, 2001);
  // At 3 MiB and 17 bytes this passes the 256 KiB held in memory, so its content goes straight to
  // a new file, while the small files around it are held for the batch.
  Source("one/sub/deep/b.bin", testsupport::RandomBytes((3 << 20) + 17, 2), 0755, 1600000002);
  Source("one/empty", "", 0444, 1600000003, 0, 0);
  // More than one page of keys in a format-2 walk.
  const int many = GetParam() == 2 ? 510 : 3;
  for (int i = 0; i < many; ++i) {
    // Contents repeat every seven files but the modification times all differ, so a time given to
    // the wrong file shows up even where the contents are equal.
    Source(fmt::format("one/many/f{:03d}", i), fmt::format("file {}", i % 7), 0640, 1600000100 + i);
  }
  Source("two/c.txt", "c", 0604, 1600000004, 1002, 2002);
  Build({"D:\\one", "D:\\two"}, GetParam());
  LogCapture logs;

  // The trailing "\\." must be cleaned away before root folders are joined on, or the Dir expected
  // below would not match.
  TreeOutcome t = Restore("E:\\out\\.");
  ASSERT_FALSE(t.err) << t.err.Message();
  EXPECT_EQ(t.stats.Files, many + 4);
  ASSERT_EQ(t.stats.Roots.size(), 2u);
  EXPECT_EQ(t.stats.Roots[0].Dir, "E:\\out\\root-1-one");
  EXPECT_EQ(t.stats.Roots[0].Files, many + 3);
  EXPECT_EQ(t.stats.Roots[1].Files, 1);
  EXPECT_EQ(t.stats.ACLMissing, 0);
  for (const auto& [src, out] : {std::pair{"one", "root-1-one"}, {"two", "root-2-two"}}) {
    const std::string from = vols_.Host("D", src);
    const std::string to = vols_.Host("E", std::string("out/") + out);
    // diff covers names and contents and prints nothing when the trees agree; owners, modes and
    // times are left to StatLine.
    EXPECT_EQ(Shell(fmt::format("diff -r '{}' '{}' 2>&1", from, to)), "");
    for (const std::string& rel : EntriesBelow(from)) {
      if (rel.ends_with("/")) continue;
      EXPECT_EQ(StatLine(to + "/" + rel), StatLine(from + "/" + rel)) << rel;
    }
  }
  int perRoot = 0;
  for (const Record& r : logs.Records()) perRoot += r.message == "restored one root of the job";
  EXPECT_EQ(perRoot, 2);

  // One root of the two writes straight into the output folder.
  TreeOptions second;
  // A single selected root gets no "root-2-two" folder, since that level is added only when
  // several roots are restored together.
  second.Root = "2";
  t = Restore("E:\\one-only", second);
  ASSERT_FALSE(t.err) << t.err.Message();
  EXPECT_EQ(EntriesBelow(vols_.Host("E", "one-only")), std::set<std::string>{"c.txt"});
}

INSTANTIATE_TEST_SUITE_P(Formats, TreeRestoreTest, ::testing::Values(1, 2));

class TreeFailureTest : public TreeFixture {};

TEST_F(TreeFailureTest, CatalogueWithoutRootsRestoresIntoTheOutputFolder) {
  Swap<Security*> none(securityPlatform, nullptr);
  std::filesystem::create_directories(vols_.Host("E", "job"));
  std::ofstream(vols_.Host("E", "job/tree.pack"), std::ios::binary) << "abcde";
  cat_ = std::move(OpenCatalog(kCatalogue).value());
  // The keys carry no root number, so the whole key is the path below the output folder.
  Row("a.txt", 0, "ab");
  Row("d/e.txt", 2, "cde");
  TreeOutcome t = Restore("E:\\out");
  ASSERT_FALSE(t.err) << t.err.Message();
  EXPECT_EQ(EntriesBelow(vols_.Host("E", "out")),
            (std::set<std::string>{"a.txt", "d/", "d/e.txt"}));
  struct stat st {};
  ASSERT_EQ(::stat(vols_.Host("E", "out/d").c_str(), &st), 0);
  // The folder d has no row of its own: it is made on the way to d/e.txt, so its mode comes from
  // the restore and not from the catalogue.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(StatLine(vols_.Host("E", "out/d/e.txt")).substr(0, 10), "1600000000");
}

TEST_F(TreeFailureTest, HostileKeysStopTheRestoreAndWriteNothingOutside) {
  Swap<Security*> none(securityPlatform, nullptr);
  // "1/" and "1/." clean to the output folder itself.
  for (std::string key : {"1/../x", "1/a/../../x", "1/..", "1/C:/x", "1/c:x", "1//etc/x",
                          "1/\\\\srv\\share\\x", "1/\\x", "1/", "1/.", "1/a/.."}) {
    SCOPED_TRACE(key);
    HandMade("abc");
    Row(key, 0, "abc");
    const std::set<std::string> before = EntriesBelow(vols_.root());
    TreeOutcome t = Restore("E:\\out");
    EXPECT_EQ(t.err.Message(), fmt::format("refusing to restore {}: it escapes the restore root",
                                           Quote(key.substr(2))));
    EXPECT_EQ(t.stats.Files, 0);
    std::set<std::string> after = EntriesBelow(vols_.root());
    // The output folder is made before the first name is examined, so it is the one new entry a
    // refused key may leave.
    after.erase("E/out/");
    EXPECT_EQ(after, before);
    ASSERT_FALSE(cat_.Close());
    std::filesystem::remove_all(vols_.Host("E", ""));
  }
  // The counterpart to the refusals: a key that is merely untidy is cleaned and restored to a/b/c.
  HandMade("abc");
  Row("1/a/./b//c", 0, "abc");
  ASSERT_FALSE(Restore("E:\\out").err);
  EXPECT_EQ(ReadText(vols_.Host("E", "out/a/b/c")), "abc");
}

TEST_F(TreeFailureTest, BadFormatOneRowsLeaveAnExistingFileAsItWas) {
  Swap<Security*> none(securityPlatform, nullptr);
  struct Case {
    std::string name;
    int64_t offset, length, size;
    std::string pack;
    std::string want;
  } cases[] = {
      {"extent longer than the file", 0, 6, 5, "hellox", "1/f: restored 6 bytes, catalogue says 5"},
      {"extent shorter than the file", 0, 4, 5, "hello", "1/f: restored 4 bytes, catalogue says 5"},
      {"extent past the pack's end", 2, 5, 5, "hello",
       "this catalogue describes 7 bytes of pack but the pack holds 5: the pack was truncated or "
       "rebuilt under it, so restoring from it could write partial files and it is refused"},
      {"no extent", -1, 0, 5, "hello",
       "1/f: this catalogue row has no extent (offset -1), so the pack is not a v1 pack"},
      {"flipped byte", 0, 5, 5, "hellO", "1/f: restored content does not match the recorded hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandMade(c.pack);
    File f;
    f.Path = "1/f";
    f.Offset = c.offset;
    f.Length = c.length;
    f.Size = c.size;
    // The hash is that of "hello" in every case, so the flipped byte is caught by the hash alone:
    // its offset, length and size all agree.
    f.SHA256 = HexEncode(Sha256(std::string("hello")));
    f.Mode = 0640;
    ASSERT_FALSE(cat_.Upsert(f));
    std::filesystem::create_directories(vols_.Host("E", "out"));
    std::ofstream(vols_.Host("E", "out/f")) << "old";
    TreeOutcome t = Restore("E:\\out");
    EXPECT_EQ(t.err.Message(), c.want);
    EXPECT_EQ(ReadText(vols_.Host("E", "out/f")), "old");
    // Finding only f also shows that no temporary file was left beside it.
    EXPECT_EQ(EntriesBelow(vols_.Host("E", "out")), std::set<std::string>{"f"});
    ASSERT_FALSE(cat_.Close());
    std::filesystem::remove_all(vols_.Host("E", ""));
  }
}

TEST_F(TreeFailureTest, NothingIsWrittenThroughALinkInTheOutputFolder) {
  Swap<Security*> none(securityPlatform, nullptr);
  HandMade("abcdef");
  Row("1/a/x", 0, "abc");
  Row("1/f", 3, "def");
  const std::string elsewhere = vols_.Host("D", "elsewhere");
  std::filesystem::create_directories(elsewhere);
  std::ofstream(elsewhere + "/f") << "mine";
  std::filesystem::create_directories(vols_.Host("E", "out"));
  std::filesystem::create_directory_symlink(elsewhere, vols_.Host("E", "out/a"));
  TreeOutcome t = Restore("E:\\out");
  // The link is met while entering the parent folder a, before x is read or created; the key is
  // put in front of the error there.
  EXPECT_EQ(t.err.Message(),
            "1/a/x: E:\\out\\a is a link, not a folder: refusing to restore through it");
  EXPECT_EQ(EntriesBelow(elsewhere), std::set<std::string>{"f"});

  // A link at the file's own name is replaced, not followed.
  std::filesystem::remove(vols_.Host("E", "out/a"));
  // The new file is renamed over this name, and a rename replaces the link itself, leaving its
  // target as it was.
  std::filesystem::create_symlink(elsewhere + "/f", vols_.Host("E", "out/f"));
  t = Restore("E:\\out");
  ASSERT_FALSE(t.err) << t.err.Message();
  EXPECT_FALSE(std::filesystem::is_symlink(vols_.Host("E", "out/f")));
  EXPECT_EQ(ReadText(vols_.Host("E", "out/f")), "def");
  EXPECT_EQ(ReadText(elsewhere + "/f"), "mine");
}

TEST_F(TreeFailureTest, AFailureInTheSecondRootReturnsBothRoots) {
  Swap<Security*> none(securityPlatform, nullptr);
  HandMade("abcdef", true);
  Row("1/a", 0, "abc");
  Row("2/b", 3, "def");
  // A folder where root 2's file goes: the rename cannot replace it.
  std::filesystem::create_directories(vols_.Host("E", "out/root-2-two/b/inside"));
  TreeOutcome t = Restore("E:\\out");
  ASSERT_TRUE(t.err);
  EXPECT_TRUE(t.err.Message().starts_with("2/b: rename")) << t.err.Message();
  // A root's statistics are added before its error is returned, so the failing root is listed too,
  // with no files counted.
  ASSERT_EQ(t.stats.Roots.size(), 2u);
  EXPECT_EQ(t.stats.Roots[0].Files, 1);
  EXPECT_EQ(t.stats.Roots[1].Files, 0);
  // Elapsed is set only once every selected root has succeeded.
  EXPECT_EQ(t.stats.Elapsed, Duration{});
  EXPECT_EQ(ReadText(vols_.Host("E", "out/root-1-one/a")), "abc");
}

// Files wait for their flush together: a rename failing among them keeps
// and counts the files before it, and leaves no new file of the others.
TEST_F(TreeFailureTest, AFailureAmongWaitingFilesKeepsTheFilesBeforeIt) {
  Swap<Security*> none(securityPlatform, nullptr);
  HandMade("abcdefghi");
  Row("1/a", 0, "abc");
  Row("1/b", 3, "def");
  Row("1/c", 6, "ghi");
  std::filesystem::create_directories(vols_.Host("E", "out/b/inside"));
  TreeOutcome t = Restore("E:\\out");
  ASSERT_TRUE(t.err);
  EXPECT_TRUE(t.err.Message().starts_with("1/b: rename")) << t.err.Message();
  // Three files were read, but the count comes from what the commit put on disk: a alone, with 3
  // bytes.
  EXPECT_EQ(t.stats.Files, 1);
  EXPECT_EQ(t.stats.Bytes, 3);
  EXPECT_EQ(ReadText(vols_.Host("E", "out/a")), "abc");
  EXPECT_EQ(EntriesBelow(vols_.Host("E", "out")),
            (std::set<std::string>{"a", "b/", "b/inside/"}));
}

TEST_F(TreeFailureTest, ProgressIsReportedMoreThanTwoSecondsApartAndAtTheEnd) {
  Swap<Security*> none(securityPlatform, nullptr);
  HandMade("abcdef");
  Row("1/a", 0, "ab");
  Row("1/b", 2, "cd");
  Row("1/c", 4, "ef");
  std::vector<std::vector<int64_t>> calls;
  TreeOptions opt;
  opt.Progress = [&](int64_t f, int64_t tf, int64_t b, int64_t tb) {
    calls.push_back({f, tf, b, tb});
  };
  {
    ScopedClock still(UnixSeconds(100));
    ASSERT_FALSE(Restore("E:\\still", opt).err);
  }
  // With the clock still, no time passes between reports, so only the closing call is made.
  EXPECT_EQ(calls, (std::vector<std::vector<int64_t>>{{3, 3, 6, 6}}));
  calls.clear();
  {
    // Each reading of the clock is 1.5 s after the last: every second
    // file is more than 2 s after the last report.
    Clock::time_point t = UnixSeconds(100);
    ScopedClock moving([&] { return t += std::chrono::milliseconds(1500); });
    ASSERT_FALSE(Restore("E:\\moving", opt).err);
  }
  // File one is 1.5 s after the start of the interval, too soon. File two is at 3 s and reports 2
  // of 3 files, then a further clock reading begins a new interval. File three is again 1.5 s in,
  // so the last entry is the closing call.
  EXPECT_EQ(calls, (std::vector<std::vector<int64_t>>{{2, 3, 4, 6}, {3, 3, 6, 6}}));
}

TEST_F(TreeFailureTest, FormatOnePastThePackIsRefusedBeforeTheFirstFile) {
  Swap<Security*> none(securityPlatform, nullptr);
  HandMade("abcdef");
  Row("1/a", 0, "abc");
  Row("1/b", 3, "def");
  Row("1/c", 6, "ghi");
  TreeOutcome t = Restore("E:\\out");
  EXPECT_TRUE(t.err.Message().starts_with("this catalogue describes 9 bytes of pack but the pack "
                                          "holds 6"))
      << t.err.Message();
  EXPECT_EQ(t.stats.Files, 0);
  // The row for c ends at 6 + 3 = 9. That check comes before the output folder is made, so not
  // even an empty folder appears.
  EXPECT_FALSE(std::filesystem::exists(vols_.Host("E", "out")));
}

// A source that cannot tell its size.
class SizelessSource final : public ExtentSource {
 public:
  explicit SizelessSource(ExtentSource& in) : in_(in) {}
  // Only reads are passed on. Because the wrapper is not a PackSet, the restore's cast to one
  // gives null and the check of the set against the catalogue is skipped.
  IOResult ReadAt(std::span<uint8_t> p, int64_t off) override { return in_.ReadAt(p, off); }

 private:
  // Borrowed, not owned: the wrapped source must outlive this object.
  ExtentSource& in_;
};

TEST_F(TreeFailureTest, FormatTwoPastThePackIsRefusedBeforeTheOutputExistsUnlessSizeIsUnknown) {
  Source("one/a", testsupport::RandomBytes(5000, 3));
  Build({"D:\\one"}, 2);
  // One byte less is enough for the recorded size and the pack to disagree.
  std::filesystem::resize_file(vols_.Host("E", "job/tree.pack"),
                               std::filesystem::file_size(vols_.Host("E", "job/tree.pack")) - 1);
  TreeOutcome t = Restore("E:\\out");
  ASSERT_TRUE(t.err);
  EXPECT_FALSE(std::filesystem::exists(vols_.Host("E", "out")));

  std::unique_ptr<PackSet> set = std::move(OpenPackSet(kPack).value());
  SizelessSource sizeless(*set);
  t = RestoreTreeFrom(sizeless, cat_, "E:\\out", {});
  ASSERT_TRUE(t.err);
  // With the size unknown, the shortfall is noticed only when the block is read, by which time the
  // output folder exists but holds no file.
  EXPECT_NE(t.err.Message().find("1/a: block 0"), std::string::npos) << t.err.Message();
  EXPECT_EQ(EntriesBelow(vols_.Host("E", "out")), std::set<std::string>{});
  // RestoreTreeFrom leaves its source open, so closing the set falls to the caller.
  EXPECT_FALSE(set->Close());
}

TEST(WalkRootKeysTest, PagesFollowTheLastKeyOfThePreviousPage) {
  testsupport::TempDir dir;
  Catalog cat = std::move(OpenCatalog(dir / "tree.db").value());
  auto add = [&](const std::string& key) {
    File f;
    f.Path = key;
    ASSERT_FALSE(cat.Upsert(f));
  };
  for (int i = 0; i < 1001; ++i) add(fmt::format("1/k{:04d}", i));
  // "10/other" begins with "1" as well, so it stays out of root 1 only because the pattern
  // includes the slash: "1/%".
  add("10/other");
  add("2/other");
  std::vector<std::string> seen;
  ASSERT_FALSE(walkRootKeys(cat, 1, [&](const std::string& key) -> Error {
    // Adding rows from inside the callback works because the page's query is closed before its
    // keys are handed over.
    if (seen.empty()) {
      // Sorts inside the first page, already read: never seen. Sorts after
      // that page's last key: seen on the second page.
      add("1/k0250x");
      add("1/k0499a");
    }
    seen.push_back(key);
    return {};
  }));
  // Root 1 now has 1003 keys, of which k0250x is passed over. The pages hold 500 keys up to k0499,
  // 500 from k0499a to k0998, then k0999 and k1000; the short page ends the walk.
  ASSERT_EQ(seen.size(), 1002u);
  EXPECT_EQ(seen[499], "1/k0499");
  EXPECT_EQ(seen[500], "1/k0499a");
  EXPECT_EQ(seen.back(), "1/k1000");
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // In sorted order equal keys would be neighbours, so finding no such pair proves that no key was
  // delivered twice.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());

  seen.clear();
  ASSERT_FALSE(walkRootKeys(cat, 0, [&](const std::string& key) -> Error {
    seen.push_back(key);
    return {};
  }));
  // Index 0 applies no pattern, so both other roots count, and k0250x is found this time: 1001 + 2
  // + 2 = 1005.
  EXPECT_EQ(seen.size(), 1005u);
  EXPECT_FALSE(cat.Close());
}

}  // namespace
}  // namespace vellbrim::dirbackup
