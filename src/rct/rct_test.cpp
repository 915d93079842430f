/*
 * Checks the id and key rules with small literal inputs, especially where they differ: ids are
 * compared with case, keys without it.
 */
#include "rct/rct.h"

#include <gtest/gtest.h>

namespace vellbrim::rct {
namespace {

TEST(RctTest, DiskID) {
  EXPECT_EQ(DiskID("rctX:abc"), "");
  EXPECT_EQ(DiskID(""), "");
  EXPECT_EQ(DiskID(" rctX:6b1c:22 "), "rctX:6b1c");
  EXPECT_EQ(DiskID("a:b:c:d"), "a:b:c");
  // An empty middle field still counts, so this id has three fields and keeps its inner colon.
  EXPECT_EQ(DiskID("a::c"), "a:");
}

TEST(RctTest, SameDisk) {
  struct Case {
    const char *recorded, *current;
    bool same, known;
  } cases[] = {
      {"rctX:6b1c:22", "rctX:6b1c:31", true, true},
      {"rctX:6b1c:22", "rctX:6B1C:22", false, true},
      {"rctX:6b1c:22", "rctX:ffff:22", false, true},
      {"rctX:6b1c", "rctX:6b1c:22", false, false},
      {"", "", false, false},
  };
  // A differing last field still means the same disk, whereas "6b1c" against "6B1C" does not. With
  // one short id, known is false.
  for (const Case& c : cases) {
    Sameness s = SameDisk(c.recorded, c.current);
    EXPECT_EQ(s.same, c.same) << c.recorded << " " << c.current;
    EXPECT_EQ(s.known, c.known) << c.recorded << " " << c.current;
  }
}

TEST(RctTest, KeysAndBaseline) {
  EXPECT_TRUE(KeyMatches("IDE:0:1", " ide:0:1 "));
  // Two empty keys are equal as text but identify no disk, so they must not match.
  EXPECT_FALSE(KeyMatches("", ""));
  EXPECT_FALSE(KeyMatches("SCSI:0:1", "SCSI:0:2"));
  EXPECT_EQ(BaselineID("SCSI:0:1", "scsi:0:1", "rctX:a:1"), "rctX:a:1");
  EXPECT_EQ(BaselineID("", "scsi:0:1", "rctX:a:1"), "");
  EXPECT_EQ(BaselineID("SCSI:0:2", "scsi:0:1", "rctX:a:1"), "");
}

}  // namespace
}  // namespace vellbrim::rct
