/*
 * Checks the report in two ways: one document compared byte for byte, and a table of small list
 * pairs run through Compare. The first test fills a report by the setters, compares and renders
 * it, so it also pins key order, escaping and omitted keys. The second looks at the counts, the
 * example cap and the influence of a side's error on the result. No volume is read; the listings
 * are made up in place.
 */
#include "ntfs/report.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace vellbrim::ntfs {
namespace {

using std::chrono::nanoseconds;

// The default second is 2024-05-01T10:00:00Z, the time the golden text shows for the walk side of
// a.
Observation Obs(std::string path, int64_t size, int64_t sec = 1714557600, int32_t nsec = 0) {
  return Observation{std::move(path), size, Time{sec, nsec}};
}

TEST(Report, GoldenDocument) {
  Report r = NewReport("E:\\<a>&b", "\\\\.\\E:");
  // One nanosecond is 0.000001 ms, which checks that a tiny duration is written in plain decimals
  // and not with an exponent.
  Stats st{.Records = 64, .InUse = 40, .Torn = 1, .Orphans = 2, .HardLinks = 3, .ReparseSkipped = 4,
           .Elapsed = nanoseconds(1)};
  // Sizes 5 and 7 give the 12 bytes expected below, and 1'500'000 ns gives 1.5 ms.
  r.SetVolume({File{.RelPath = "a", .Size = 5}, File{.RelPath = "c", .Size = 7}}, st, nanoseconds(1'500'000));
  r.SetWalkError(Error::New("walk E:\\x: access denied"), nanoseconds(0));
  // Compare takes its lists apart from the sides, so the walk side can carry an error while this
  // list is not empty. Against it, a differs in size (5 and 6) and by 100 ns, c is only in the MFT
  // list, and b, b2 and b3 are only in the walk. The limit of 2 keeps b and b2 as examples while
  // the count says 3.
  std::vector<Observation> walk = {Obs("a", 6), Obs("b", 1), Obs("b2", 2), Obs("b3", 3)};
  EXPECT_FALSE(r.Compare(Observations({File{.RelPath = "a", .Size = 5, .ModTime = {1714557600, 100}},
                                       File{.RelPath = "c", .Size = 7, .ModTime = {1714557600, 0}}}),
                         walk, 2));
  auto doc = r.JSON();
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, R"({
  "root": "E:\\\u003ca\u003e\u0026b",
  "device": "\\\\.\\E:",
  "mft": {
    "files": 2,
    "bytes": 12,
    "elapsed_ms": 1.5,
    "stats": {
      "records": 64,
      "in_use": 40,
      "torn": 1,
      "orphans": 2,
      "hard_links": 3,
      "reparse_skipped": 4,
      "elapsed_ms": 0.000001
    }
  },
  "walk": {
    "files": 0,
    "bytes": 0,
    "elapsed_ms": 0,
    "error": "walk E:\\x: access denied"
  },
  "identical": false,
  "differences": {
    "only_in_mft": {
      "count": 1,
      "examples": [
        {
          "path": "c",
          "mft": "7"
        }
      ]
    },
    "only_in_walk": {
      "count": 3,
      "examples": [
        {
          "path": "b",
          "walk": "1"
        },
        {
          "path": "b2",
          "walk": "2"
        }
      ]
    },
    "size_mismatch": {
      "count": 1,
      "examples": [
        {
          "path": "a",
          "mft": "5",
          "walk": "6"
        }
      ]
    },
    "modtime_mismatch": {
      "count": 1,
      "examples": [
        {
          "path": "a",
          "mft": "2024-05-01T10:00:00.0000001Z",
          "walk": "2024-05-01T10:00:00Z"
        }
      ]
    }
  }
}
)");
  // Key order as a JSON reader sees it.
  platform::ProcessOptions o;
  o.program = "python3";
  o.args = {"-c",
            "import json,sys\n"
            "d=json.load(sys.stdin,object_pairs_hook=lambda p:[k for k,_ in p])\n"
            "print(d)"};
  o.input = *doc;
  auto py = platform::RunProcess(Context::Background(), o);
  // Where python3 cannot be run or fails, this check is skipped and the test still passes.
  if (py && py->exit_code == 0) {
    EXPECT_EQ(py->out, "['root', 'device', 'mft', 'walk', 'identical', 'differences']\n");
  }
}

TEST(Report, CompareCases) {
  struct Case {
    const char* name;
    std::vector<Observation> mft, walk;
    int limit;
    int64_t onlyMFT, onlyWalk, size, mtime;
    size_t examples;  // of the first non-empty class
  };
  // In "case differs" the path A (0x41) sorts before a (0x61), so each counts as one-sided and no
  // pair is formed.
  std::vector<Case> cases = {
      {"empty", {}, {}, 20, 0, 0, 0, 0, 0},
      {"limit 0 counts all", {Obs("a", 1)}, {Obs("b", 1), Obs("c", 1)}, 0, 1, 2, 0, 0, 0},
      {"negative limit", {}, {Obs("b", 1), Obs("c", 1)}, -5, 0, 2, 0, 0, 0},
      {"five only in walk, limit 2", {},
       {Obs("a", 1), Obs("b", 1), Obs("c", 1), Obs("d", 1), Obs("e", 1)}, 2, 0, 5, 0, 0, 2},
      {"size and time", {Obs("a", 1, 10)}, {Obs("a", 2, 11)}, 20, 0, 0, 1, 1, 1},
      {"case differs", {Obs("A", 1)}, {Obs("a", 1)}, 20, 1, 1, 0, 0, 1},
      {"100 ns apart", {Obs("a", 1, 10, 100)}, {Obs("a", 1, 10, 200)}, 20, 0, 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    Report r = NewReport("E:\\", "");
    // Both sides are set without an error, so the result depends on the lists alone.
    r.SetVolume({}, {}, nanoseconds(0));
    r.SetWalk(c.walk, nanoseconds(0));
    bool same = r.Compare(c.mft, c.walk, c.limit);
    const Differences& d = r.Differences;
    EXPECT_EQ(same, c.onlyMFT + c.onlyWalk + c.size + c.mtime == 0) << c.name;
    EXPECT_EQ(d.OnlyInMFT.Count, c.onlyMFT) << c.name;
    EXPECT_EQ(d.OnlyInWalk.Count, c.onlyWalk) << c.name;
    EXPECT_EQ(d.SizeMismatch.Count, c.size) << c.name;
    EXPECT_EQ(d.ModTimeMismatch.Count, c.mtime) << c.name;
    size_t ex = 0;
    // Goes through the classes in declaration order, so for "size and time" the examples counted
    // are those of SizeMismatch.
    for (const Class* k : {&d.OnlyInMFT, &d.OnlyInWalk, &d.SizeMismatch, &d.ModTimeMismatch}) {
      if (k->Count > 0) {
        ex = k->Examples.size();
        break;
      }
    }
    EXPECT_EQ(ex, c.examples) << c.name;
  }
  Report r = NewReport("E:\\", "");
  r.SetVolume({}, {}, nanoseconds(0));
  r.SetWalk({}, nanoseconds(0));
  EXPECT_TRUE(r.Compare({}, {}, 20));
  EXPECT_EQ(r.JSON()->find("examples"), std::string::npos);
  EXPECT_EQ(r.JSON()->find("\"device\""), std::string::npos);  // omitted when empty
  // The lists are the same as in the passing call above; the error alone turns the result to
  // false.
  r.SetVolumeError(Error::New("ntfs: x"), nanoseconds(0));
  EXPECT_FALSE(r.Compare({}, {}, 20));

  std::vector<Observation> a = {Obs("a", 1, 10, 100)}, b = {Obs("a", 1, 10, 200)};
  Report t = NewReport("E:\\", "");
  t.Compare(a, b, 20);
  // 100 ns fills the seventh fraction digit, the finest step of an NTFS time, so two times one
  // step apart must print differently.
  EXPECT_EQ(t.Differences.ModTimeMismatch.Examples[0].MFT, "1970-01-01T00:00:10.0000001Z");
  EXPECT_EQ(t.Differences.ModTimeMismatch.Examples[0].Walk, "1970-01-01T00:00:10.0000002Z");
}

}  // namespace
}  // namespace vellbrim::ntfs
