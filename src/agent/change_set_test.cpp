/*
 * Checks changeSet against virtual disks created in a temporary folder that is mapped as D:.
 * Change tracking is either scripted, by writing the .vbstate file beside the disk before opening
 * it, or produced by real writes after a new RCT id. The tests then compare the set, the current
 * id and the error, since these three vary separately.
 */
#include "agent/change_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/virtdisk_standin.h"
#include "platform/volumes.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint64_t kMiB = 1 << 20;
constexpr char kOtherDisk[] = "rctX:11111111:2222:3333:4444:555555555555:00000001";

class ChangeSetTest : public ::testing::Test {
 protected:
  ChangeSetTest() : volumes_(Map(dir_.path())) {}

  // Static because it runs in the constructor's initializer list. An Error is true when it holds a
  // failure, so EXPECT_FALSE expects success.
  static platform::VolumeMap Map(const std::string& root) {
    platform::VolumeMap m;
    EXPECT_FALSE(m.Put({"D:", root, "NTFS", 1}));
    return m;
  }

  // A new disk of size bytes, closed.
  void Make(const std::string& path, uint64_t size) {
    // A failed ASSERT here returns from Make only; the calling test goes on.
    auto c = vdisk::CreateAttached(path, size);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_FALSE(c->finish(true));
  }

  // Returns null after a failed open, so callers assert the pointer before using it.
  std::unique_ptr<vdisk::Disk> OpenRO(const std::string& path) {
    auto d = vdisk::Open(path, true);
    EXPECT_TRUE(d) << d.error().Message();
    return d ? std::move(*d) : nullptr;
  }

  // Must come before volumes_, which is initialized from its path.
  testsupport::TempDir dir_;
  platform::ScopedVolumeMap volumes_;
};

TEST_F(ChangeSetTest, ScriptedRangesOfATenMiBDisk) {
  Make("D:\\a.vhdx", 10 * kMiB);
  const std::string base = "rctX:01020304:0506:0708:090a:0b0c0d0e0f10:00000001";
  const std::string now = "rctX:01020304:0506:0708:090a:0b0c0d0e0f10:00000002";
  struct Case {
    const char* name;
    std::string ranges;
    std::vector<uint64_t> want;
  };
  // Blocks are 4194304 bytes. Offset 4194303 is the last byte of block 0, so a length of 2 reaches
  // block 1; 8388608 is where block 2, the last, begins, and the length there runs far past the
  // end.
  const Case cases[] = {
      {"a range across the first block boundary", "[[4194303, 2]]", {0, 1}},
      {"a range past the end stops at the last block", "[[8388608, 104857600]]", {2}},
      {"a zero-length range sets nothing", "[[4194304, 0]]", {}},
      {"no changes", "[]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before the open, with the ranges filed under the baseline id that the query will ask
    // for.
    dir_.Write("a.vhdx.vbstate", R"({"enabled": true, "mostRecentId": ")" + now +
                                     R"(", "changes": {")" + base + R"(": )" + c.ranges + "}}");
    auto disk = OpenRO("D:\\a.vhdx");
    ASSERT_TRUE(disk);
    ChangeSet cs = changeSet(*disk, base, 10 * kMiB);
    ASSERT_FALSE(cs.err) << cs.err.Message();
    EXPECT_EQ(cs.rct_id, now);
    ASSERT_TRUE(cs.set);
    // 10 MiB is two full blocks and a half one.
    EXPECT_EQ(cs.set->Len(), 3u);
    EXPECT_EQ(cs.set->SetBits(), c.want);
    ASSERT_FALSE(disk->Close());
  }
}

TEST_F(ChangeSetTest, WritesThroughTheDeviceComeBackAsBits) {
  // The 512 bytes after 64 MiB make a seventeenth block, number 16, of a single sector.
  const uint64_t size = 64 * kMiB + 512;
  Make("D:\\a.vhdx", size);
  // Taken before the writes, so that they count as changes since this id.
  auto since = platform::StandInVirtDisk::NewRctId("D:\\a.vhdx");
  ASSERT_TRUE(since) << since.error().Message();
  {
    auto d = vdisk::Open("D:\\a.vhdx", false);
    ASSERT_TRUE(d) << d.error().Message();
    ASSERT_FALSE((*d)->Attach());
    std::vector<uint8_t> data(8192, 0xab);
    // Starts 51200 bytes into block 5 and stays within it.
    ASSERT_FALSE((*d)->WriteAt({data.data(), 4096}, 5 * 4 * kMiB + 100 * 512));
    ASSERT_FALSE((*d)->WriteAt(data, 9 * 4 * kMiB - 4096));  // across blocks 8 and 9
    ASSERT_FALSE((*d)->WriteAt({data.data(), 512}, size - 512));  // the short last block
    ASSERT_FALSE((*d)->Close());
  }
  auto disk = OpenRO("D:\\a.vhdx");
  ASSERT_TRUE(disk);
  ChangeSet cs = changeSet(*disk, *since, size);
  ASSERT_FALSE(cs.err) << cs.err.Message();
  ASSERT_TRUE(cs.set);
  EXPECT_EQ(cs.set->Len(), 17u);
  EXPECT_THAT(cs.set->SetBits(), ElementsAre(5, 8, 9, 16));
  EXPECT_EQ(cs.rct_id, *since);  // no new id was started since
}

// Goes through the outcomes that leave no set: tracking off, no baseline, a baseline from another
// disk and a failed query. The id is empty only in the first.
TEST_F(ChangeSetTest, NoChangeSetWithoutUsableTracking) {
  Make("D:\\a.vhdx", 8 * kMiB);
  auto current = platform::StandInVirtDisk::NewRctId("D:\\a.vhdx");
  ASSERT_TRUE(current);
  Make("D:\\off.vhdx", 8 * kMiB);
  // Replaces the disk's state so that the next open finds tracking off.
  dir_.Write("off.vhdx.vbstate", R"({"enabled": false})");

  auto off = OpenRO("D:\\off.vhdx");
  ASSERT_TRUE(off);
  ChangeSet cs = changeSet(*off, "", 8 * kMiB);
  EXPECT_EQ(cs.err.Message(), "change tracking is not enabled on D:\\off.vhdx");
  EXPECT_FALSE(cs.set);
  EXPECT_EQ(cs.rct_id, "");

  auto disk = OpenRO("D:\\a.vhdx");
  ASSERT_TRUE(disk);
  cs = changeSet(*disk, "", 8 * kMiB);  // no baseline: read in full, id still recorded
  EXPECT_FALSE(cs.err);
  EXPECT_FALSE(cs.set);
  EXPECT_EQ(cs.rct_id, *current);

  cs = changeSet(*disk, kOtherDisk, 8 * kMiB);
  EXPECT_EQ(cs.err.Message(), fmt::format("recorded baseline {} belongs to a different disk ({}); "
                                          "reading every block",
                                          kOtherDisk, *current));
  EXPECT_FALSE(cs.set);
  EXPECT_EQ(cs.rct_id, *current);

  // The same disk, but an id it never issued: the query fails.
  std::string unknown = current->substr(0, current->rfind(':')) + ":00000099";
  // The id matches the current one up to its last colon, so it passes the different-disk check and
  // it is QueryChanges that refuses it.
  cs = changeSet(*disk, unknown, 8 * kMiB);
  EXPECT_TRUE(cs.err.Message().starts_with("query changes since " + unknown + ": "))
      << cs.err.Message();
  EXPECT_FALSE(cs.set);
  EXPECT_EQ(cs.rct_id, *current);
}

}  // namespace
}  // namespace vellbrim::agent
