/*
 * Pins the rules for giving a job's directories their indexes and for turning paths into catalogue
 * keys. The plain tests call planRoots, SelectRoots and the other pure helpers directly. The
 * RootsCatalog tests open a new catalogue each, put keys in, apply a plan or ensure a root, and
 * then read the tables back with SQL, so that what was stored is checked apart from what the
 * methods answer. The order of steps inside a test matters, because later expectations build on
 * indexes that earlier steps handed out or retired.
 */
#include "dirbackup/roots.h"

#include <gtest/gtest.h>

#include "dirbackup/catalog.h"
#include "dirbackup/fixture_test.h"

namespace vellbrim::dirbackup {
namespace {

// Roots written "1 C:/A, 2 D:/B" (describeRoots' form).
std::string Show(const std::vector<Root>& roots) {
  // describeRoots answers "no roots" for an empty list; the empty text lets a table row or an
  // expectation write "" for none.
  return roots.empty() ? "" : describeRoots(roots);
}

std::vector<Root> Live(std::initializer_list<std::pair<int64_t, std::string>> roots) {
  std::vector<Root> out;
  for (const auto& [idx, path] : roots) {
    out.push_back(Root{.Index = idx, .Path = path, .ReadPath = ""});
  }
  return out;
}

// New roots are numbered from high_water + 1, not from the live roots. With root 2 live and a high
// water of 2, C:\A gets 3 although 1 is free. The "fresh" row shows that blank entries are dropped
// and that "C:\A" and "c:\a\" are one directory. A live root takes the job's spelling (C:/DATA),
// while an adopted legacy root keeps the stored one (C:/Data).
TEST(Roots, Plan) {
  struct Case {
    std::string name;
    std::vector<std::string> job;
    std::vector<Root> live;
    // Rows with neither a live root nor a legacy root to own them force a rebuild: 3 rows and no
    // roots give rebuild, 0 rows do not.
    int64_t rows;
    // A legacy root that the job no longer names forces a rebuild even at 0 rows; a blank one
    // counts as none.
    std::string legacy;
    int64_t high_water;
    std::string roots, added, removed;
    bool adopt;
    // The adopted root is numbered before the new ones, wherever it stands in the job: C:/Data
    // comes second in "adoption" and still gets 1, which leaves 2 for D:/X. It stays 0 when
    // nothing is adopted.
    int64_t adopt_index;
    bool rebuild;
  } cases[] = {
      {"fresh", {"C:\\A", " ", "c:\\a\\", "D:\\B"}, {}, 0, "", 0, "1 C:/A, 2 D:/B",
       "1 C:/A, 2 D:/B", "", false, 0, false},
      {"one leaves, one joins", {"D:\\B", "E:\\C"}, Live({{1, "C:/A"}, {2, "D:/B"}}), 9, "", 2,
       "2 D:/B, 3 E:/C", "3 E:/C", "1 C:/A", false, 0, false},
      {"retired index stays retired", {"C:\\A"}, Live({{2, "D:/B"}}), 0, "", 2, "3 C:/A",
       "3 C:/A", "2 D:/B", false, 0, false},
      {"case and separator follow the job", {"C:\\DATA\\"}, Live({{1, "C:/Data"}}), 0, "", 1,
       "1 C:/DATA", "", "", false, 0, false},
      {"removed by index", {}, Live({{3, "X:/3"}, {1, "X:/1"}}), 0, "", 3, "", "",
       "1 X:/1, 3 X:/3", false, 0, false},
      {"adoption", {"D:\\X", "c:\\data"}, {}, 500, "C:\\Data", 0, "1 C:/Data, 2 D:/X",
       "2 D:/X", "", true, 1, false},
      {"adoption above retired roots", {"c:\\data", "E:\\"}, {}, 5, "C:\\Data\\", 4,
       "5 C:/Data, 6 E:/", "6 E:/", "", true, 5, false},
      {"legacy root left the job", {"D:\\X"}, {}, 0, "C:\\Data", 0, "1 D:/X", "1 D:/X", "",
       false, 0, true},
      {"rows of no root", {"D:\\X", "E:\\Y"}, {}, 3, "", 0, "1 D:/X, 2 E:/Y", "1 D:/X, 2 E:/Y",
       "", false, 0, true},
      {"blank legacy root", {"D:\\X"}, {}, 0, "  ", 7, "8 D:/X", "8 D:/X", "", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RootPlan p = planRoots(c.job, c.live, c.rows, c.legacy, c.high_water);
    EXPECT_EQ(Show(p.Roots), c.roots);
    EXPECT_EQ(Show(p.Added), c.added);
    EXPECT_EQ(Show(p.Removed), c.removed);
    EXPECT_EQ(p.Adopt, c.adopt);
    EXPECT_EQ(p.AdoptIndex, c.adopt_index);
    EXPECT_EQ(p.Rebuild, c.rebuild);
    for (const Root& r : p.Roots) {
      // A full walk is due for an added root and, on a rebuild, for every root. An adopted root is
      // in Roots but not in Added, so it needs none. The check looks for the path as a substring
      // of the added column, so no path in this table may be part of another.
      EXPECT_EQ(p.NeedsFullWalk(r.Index), c.rebuild || c.added.find(r.Path) != std::string::npos)
          << r.Index;
    }
  }
}

class RootsCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Catalog> c = OpenCatalog("C:\\tree.db");
    ASSERT_TRUE(c) << c.error().Message();
    cat_ = std::move(*c);
  }
  // Puts the key in both tables that carry it, since removal and re-keying must change them
  // together. A failed assertion here leaves only this helper, and the test that called it runs
  // on.
  void Put(const std::string& key) {
    File f;
    f.Path = key;
    f.SHA256 = "h";
    ASSERT_FALSE(cat_.Upsert(f));
    ASSERT_TRUE(cat_.db->Exec("INSERT INTO file_blocks VALUES (?, 0, 1)", {key}));
  }
  std::vector<std::string> Keys(const char* table) {
    std::vector<std::string> out;
    // A table name cannot be bound as a parameter, so it is joined into the text. The order is
    // that of text, which is why "10/x" comes before "2/x" in the expectations.
    Result<Stmt> st = cat_.db->Query(std::string("SELECT path FROM ") + table + " ORDER BY path");
    while (st && st->Step().value_or(false)) out.push_back(st->Text(0));
    return out;
  }
  // Shows retired roots too, as an index with an empty path ("1=;"), which Roots() leaves out.
  std::string AllRoots() {
    std::string out;
    Result<Stmt> st = cat_.db->Query("SELECT idx, path FROM roots ORDER BY idx");
    while (st && st->Step().value_or(false)) {
      out += std::to_string(st->Int64(0)) + "=" + st->Text(1) + ";";
    }
    return out;
  }

  // Declared before cat_ so that it is set up first and outlives the catalogue; members are
  // destroyed in reverse order.
  TestVolumes vols_{{"C:"}};
  Catalog cat_;
};

TEST_F(RootsCatalog, ApplyPlans) {
  ASSERT_FALSE(cat_.ApplyRootPlan(cat_.PlanRoots({"C:\\A", "D:\\B"}).value()));
  Put("1/x");
  Put("1/y");
  Put("2/x");
  Put("10/x");  // a root 10 would be matched by a careless "1%" pattern
  // C:/A (1) leaves, D:/B keeps 2 and E:/C gets 3. Applying this must delete the keys below "1/"
  // and nothing else.
  RootPlan p = cat_.PlanRoots({"D:\\B", "E:\\C"}).value();
  ASSERT_FALSE(cat_.ApplyRootPlan(p));
  EXPECT_EQ(Keys("files"), (std::vector<std::string>{"10/x", "2/x"}));
  EXPECT_EQ(Keys("file_blocks"), (std::vector<std::string>{"10/x", "2/x"}));
  // The row of root 1 stays with its path blanked. That keeps the index from being given to
  // another directory, whose files would then share keys with the old one.
  EXPECT_EQ(AllRoots(), "1=;2=D:/B;3=E:/C;");
  EXPECT_EQ(Show(cat_.Roots().value()), "2 D:/B, 3 E:/C");
  EXPECT_EQ(cat_.RootsHighWater().value(), 3);
  // The lookup cleans its argument first, so case, separators and a trailing backslash make no
  // difference.
  RootIndexResult ri = cat_.RootIndex("e:\\c\\").value();
  EXPECT_TRUE(ri.found);
  EXPECT_EQ(ri.index, 3);
  EXPECT_FALSE(cat_.RootIndex("C:\\A").value().found);

  // The directory that left comes back under a new index.
  ASSERT_FALSE(cat_.ApplyRootPlan(cat_.PlanRoots({"C:\\A"}).value()));
  EXPECT_EQ(AllRoots(), "1=;2=;3=;4=C:/A;");
}

TEST_F(RootsCatalog, AdoptionRekeysBothTables) {
  ASSERT_FALSE(cat_.SetMeta(kMetaRoot, "C:\\Data"));
  Put("Docs/a.txt");
  // A key that starts with digits looks as if it had an index already. Adoption must prefix it all
  // the same, giving "1/2024/report.pdf".
  Put("2024/report.pdf");
  RootPlan p = cat_.PlanRoots({"D:\\X", "c:\\data"}).value();
  EXPECT_TRUE(p.Adopt);
  EXPECT_EQ(Show(p.Roots), "1 C:/Data, 2 D:/X");
  ASSERT_FALSE(cat_.ApplyRootPlan(p));
  const std::vector<std::string> want = {"1/2024/report.pdf", "1/Docs/a.txt"};
  EXPECT_EQ(Keys("files"), want);
  EXPECT_EQ(Keys("file_blocks"), want);
  EXPECT_EQ(AllRoots(), "1=C:/Data;2=D:/X;");
}

TEST_F(RootsCatalog, FailedApplyChangesNothing) {
  ASSERT_FALSE(cat_.SetMeta(kMetaRoot, "C:\\Data"));
  Put("Docs/a.txt");
  // The trigger makes SQLite refuse the new root row, so the plan fails partway. The keys must
  // then still be without the "1/" prefix in both tables, and no transaction may stay open.
  ASSERT_TRUE(cat_.db->Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON roots BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  Error err = cat_.ApplyRootPlan(cat_.PlanRoots({"C:\\Data"}).value());
  EXPECT_EQ(err.Message(), "record root 1 as C:/Data: refused");
  // The added context must not hide the SQLite error from callers that look for its type.
  EXPECT_NE(As<SqliteError>(err), nullptr);
  EXPECT_EQ(Keys("files"), (std::vector<std::string>{"Docs/a.txt"}));
  EXPECT_EQ(Keys("file_blocks"), (std::vector<std::string>{"Docs/a.txt"}));
  EXPECT_FALSE(cat_.db->InTransaction());
}

TEST_F(RootsCatalog, EnsureRoot) {
  Put("a");
  Put("b");
  Put("c");
  // Three rows, no recorded roots and no legacy root: giving C:\Data an index now would leave
  // those rows outside every root, so the call is refused and writes no root.
  Result<Root> refused = cat_.EnsureRoot("C:\\Data");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "C:\\Data is not one of the roots this catalogue records, and it holds 3 rows that "
            "cannot be attributed; a full scan is needed");
  EXPECT_EQ(AllRoots(), "");

  // The legacy root is adopted, above a retired index.
  ASSERT_TRUE(cat_.db->Exec("INSERT INTO roots VALUES (4, '')"));
  ASSERT_FALSE(cat_.SetMeta(kMetaRoot, "C:\\Data\\"));
  Root adopted = cat_.EnsureRoot("c:\\data").value();
  EXPECT_EQ(adopted.Index, 5);
  EXPECT_EQ(adopted.Path, "C:/Data");
  EXPECT_EQ(Keys("files"), (std::vector<std::string>{"5/a", "5/b", "5/c"}));
  // Asking again for a known root returns its index and adds no row, whatever the case of the
  // path.
  EXPECT_EQ(cat_.EnsureRoot("C:\\DATA").value().Index, 5);
  // Rows no longer stand in the way here, because all three now belong to root 5; the new
  // directory simply gets the next index.
  Root created = cat_.EnsureRoot("  D:\\New\\ ").value();
  EXPECT_EQ(created.Index, 6);
  EXPECT_EQ(created.Path, "D:/New");
  EXPECT_EQ(AllRoots(), "4=;5=C:/Data;6=D:/New;");
}

TEST_F(RootsCatalog, EnsureRootOnEmptyCatalogue) {
  // With no rows there is nothing to attribute, so the root is created at once.
  Root r = cat_.EnsureRoot("C:\\Data").value();
  EXPECT_EQ(r.Index, 1);
  EXPECT_EQ(AllRoots(), "1=C:/Data;");
}

TEST_F(RootsCatalog, ResolveKey) {
  // The plan gives C:/A index 1 and D:/B index 2. Keys that name a known index and full paths
  // below a root resolve without a stored row, as "2/x/y.txt" does. A relative path without an
  // index is looked up under the roots, which is why the row put in next is needed.
  ASSERT_FALSE(cat_.ApplyRootPlan(cat_.PlanRoots({"C:\\A", "D:\\B"}).value()));
  Put("2/only/in/two.txt");
  struct Case {
    std::string in, key, message;
  } cases[] = {
      {"2/x/y.txt", "2/x/y.txt", ""},
      {"D:\\B\\x\\y.txt", "2/x/y.txt", ""},
      {"d:/b/x/y.txt/", "2/x/y.txt", ""},
      {"only\\in\\two.txt", "2/only/in/two.txt", ""},
      {"7/only/in/two.txt", "", "\"7/only/in/two.txt\" is not in this "
                                "catalogue, which holds 1 C:/A, 2 D:/B"},
      {"", "", "no path given"},
      {" / ", "", "no path given: \" / \" is empty once cleaned"},
      {"2/../../x", "", "\"2/../../x\" is not in this catalogue, which "
                        "holds 1 C:/A, 2 D:/B"},
      {"C:\\A\\..\\..\\Windows\\x", "", "\"C:\\\\A\\\\..\\\\..\\\\Windows"
                                        "\\\\x\" is not in this catalogue, which holds 1 C:/A, "
                                        "2 D:/B"},
      {"C:A\\x", "", "\"C:A\\\\x\" is not in this catalogue, which holds "
                     "1 C:/A, 2 D:/B"},
      {std::string("1/a\0b", 5), std::string("1/a\0b", 5), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> k = cat_.ResolveKey(c.in);
    // An empty message marks an input that must resolve. The last one holds a NUL byte, so it is
    // built with its length of 5; the key must keep the byte and what follows it.
    if (c.message.empty()) {
      ASSERT_TRUE(k) << k.error().Message();
      EXPECT_EQ(*k, c.key);
    } else {
      ASSERT_FALSE(k) << *k;
      EXPECT_EQ(k.error().Message(), c.message);
    }
  }
  // No root holds this path yet, and callers can tell that by ErrNoRows. One match then settles
  // the root, and a second match makes the path ambiguous.
  EXPECT_TRUE(Is(cat_.ResolveKey("x/y.txt").error(), ErrNoRows));
  Put("1/x/y.txt");
  EXPECT_EQ(cat_.ResolveKey("x\\y.txt").value(), "1/x/y.txt");
  Put("2/x/y.txt");
  EXPECT_EQ(cat_.ResolveKey("x/y.txt").error().Message(),
            "\"x/y.txt\" exists under more than one root of this job (1/x/y.txt, 2/x/y.txt): "
            "name the root as <index>/x/y.txt, or give the full path");

  // Long and hostile texts give a message or a key without "..".
  const std::string long_path = "C:\\A\\" + std::string(10000, 'x');
  EXPECT_EQ(cat_.ResolveKey(long_path).value(), "1/" + std::string(10000, 'x'));
  for (std::string hostile : {"..", "../..", "1/..", "C:\\A\\..", "\\\\?\\C:\\A\\..\\x",
                              "C:..\\A\\x"}) {
    // Refusing the text is as good as resolving it here; only a key that still holds ".." fails.
    Result<std::string> k = cat_.ResolveKey(hostile);
    if (k) {
      EXPECT_EQ(k->find(".."), std::string::npos) << hostile << " gave " << *k;
    }
  }
}

TEST_F(RootsCatalog, ResolvePrefix) {
  // Without recorded roots the prefix is only cleaned and gets no index.
  EXPECT_EQ(cat_.resolvePrefix("legacy\\dir\\").value(), "legacy/dir");
  ASSERT_FALSE(cat_.ApplyRootPlan(cat_.PlanRoots({"C:\\A"}).value()));
  // With a single root a relative prefix can only mean that root. Once D:\B joins below, the same
  // text is refused, since prefixes are not looked up to find their root.
  EXPECT_EQ(cat_.resolvePrefix("docs").value(), "1/docs");
  EXPECT_EQ(cat_.resolvePrefix("a/../../x").value(), "");  // names no key
  ASSERT_FALSE(cat_.ApplyRootPlan(cat_.PlanRoots({"C:\\A", "D:\\B"}).value()));
  EXPECT_EQ(cat_.resolvePrefix("docs").error().Message(),
            "\"docs\" is relative and this job holds 2 roots (1 C:/A, 2 D:/B): prefix it with the "
            "root index, for example 1/docs");
  // A blank prefix stays blank however many roots there are.
  EXPECT_EQ(cat_.resolvePrefix(" ").value(), "");
  EXPECT_EQ(cat_.resolvePrefix("2/docs/").value(), "2/docs");
  EXPECT_EQ(cat_.resolvePrefix("D:\\B\\docs").value(), "2/docs");
  EXPECT_TRUE(cat_.resolvePrefix("D:\\B").error());  // the root itself is not under it
}

TEST(Roots, SelectAndName) {
  const std::vector<Root> roots = Live({{1, "C:/A"}, {2, "D:/Shares/Team Docs"}});
  EXPECT_EQ(Show(SelectRoots(roots, " ALL ").value()), "1 C:/A, 2 D:/Shares/Team Docs");
  EXPECT_EQ(Show(SelectRoots(roots, "").value()), "1 C:/A, 2 D:/Shares/Team Docs");
  // The selector is read as a number first, so "+2" means index 2. A number without a root and an
  // unknown path get different messages.
  EXPECT_EQ(Show(SelectRoots(roots, "+2").value()), "2 D:/Shares/Team Docs");
  EXPECT_EQ(Show(SelectRoots(roots, "d:\\shares\\team docs\\").value()),
            "2 D:/Shares/Team Docs");
  EXPECT_EQ(SelectRoots(roots, "3").error().Message(),
            "this job has no root 3: it holds 1 C:/A, 2 D:/Shares/Team Docs");
  EXPECT_EQ(SelectRoots(roots, "E:\\x").error().Message(),
            "\"E:\\\\x\" is not one of this job's roots: it holds 1 C:/A, 2 D:/Shares/Team Docs");
  // An empty root list gives the index-0 root whatever the selector says, even "7".
  std::vector<Root> legacy = SelectRoots({}, "7").value();
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_EQ(legacy[0].Index, 0);
  EXPECT_EQ(legacy[0].Path, "");

  // The index keeps the names of two roots apart when their last elements are equal. A space or
  // colon becomes "-", and a path without a last element is called "root".
  EXPECT_EQ(RootDirName(roots[1]), "root-2-Team-Docs");
  EXPECT_EQ(RootDirName(Root{.Index = 1, .Path = "C:/", .ReadPath = ""}), "root-1-C-");
  EXPECT_EQ(RootDirName(Root{.Index = 3, .Path = "/", .ReadPath = ""}), "root-3-root");
  EXPECT_EQ(describeRoots({}), "no roots");

  // A blank ReadPath counts as none, so reading falls back to Path.
  Root snap{.Index = 1, .Path = "C:/A", .ReadPath = " "};
  EXPECT_FALSE(snap.Snapshotted());
  EXPECT_EQ(snap.ReadRoot(), "C:/A");
  snap.ReadPath = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\A";
  EXPECT_TRUE(snap.Snapshotted());
  EXPECT_EQ(snap.ReadRoot(), snap.ReadPath);
  // A root does not lie below itself. Case is ignored in the comparison, but the part below keeps
  // the case it was given.
  EXPECT_FALSE(underRootPath("C:/A", "c:\\a").ok);
  EXPECT_EQ(underRootPath("C:/A", "c:\\a\\B").rel, "B");
}

TEST_F(RootsCatalog, JournalCursors) {
  EXPECT_EQ(JournalCursorKey(" c: "), "usn:C:");
  EXPECT_FALSE(cat_.JournalCursor("C:").value().found);
  // The largest unsigned 64-bit value checks that the journal id does not pass through a signed
  // type; the next position is signed and may be negative.
  ASSERT_FALSE(cat_.SetJournalCursor("c:", 18446744073709551615u, -5));
  EXPECT_EQ(cat_.Meta("usn:C:").value(), "18446744073709551615 -5");
  JournalCursorValue v = cat_.JournalCursor(" C: ").value();
  EXPECT_TRUE(v.found);
  EXPECT_EQ(v.journalID, 18446744073709551615u);
  EXPECT_EQ(v.next, -5);
  EXPECT_EQ(cat_.SetJournalCursor("  ", 1, 2).Message(), "no volume given for a journal cursor");

  // A value must be exactly two numbers in range. 18446744073709551616 is one above the largest
  // id, and "" is a stored but unreadable value, not an absent one. The error names the volume as
  // the caller wrote it.
  for (std::string bad :
       {"123 abc", "123", "18446744073709551616", "18446744073709551616 1", "1 2 3", "-1 2", ""}) {
    ASSERT_FALSE(cat_.SetMeta("usn:D:", bad));
    Result<JournalCursorValue> r = cat_.JournalCursor("d:");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "the journal cursor for d: is unreadable (\"" + bad + "\")");
  }
  ASSERT_FALSE(cat_.SetMeta("usn:D:", " 7\t 9 "));
  EXPECT_EQ(cat_.JournalCursor("D:").value().next, 9);

  // The older single-volume keys, read only when the volume's key is absent.
  ASSERT_FALSE(cat_.SetMeta("usn_volume", " c: "));
  ASSERT_FALSE(cat_.SetMeta("usn_journal_id", "11"));
  ASSERT_FALSE(cat_.SetMeta("usn_next", "22"));
  // As long as the volume's own key exists the older ones are not looked at, so it has to go
  // first.
  ASSERT_TRUE(cat_.db->Exec("DELETE FROM meta WHERE key = 'usn:C:'"));
  v = cat_.JournalCursor("C:").value();
  EXPECT_TRUE(v.found);
  EXPECT_EQ(v.journalID, 11u);
  EXPECT_EQ(v.next, 22);
  EXPECT_FALSE(cat_.JournalCursor("E:").value().found);
  // An unreadable older value counts as no cursor, while an unreadable value under the volume's
  // own key is an error.
  ASSERT_FALSE(cat_.SetMeta("usn_next", "x"));
  EXPECT_FALSE(cat_.JournalCursor("C:").value().found);
}

}  // namespace
}  // namespace vellbrim::dirbackup
