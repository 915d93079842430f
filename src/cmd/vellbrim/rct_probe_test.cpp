// The helpers of rct-probe, and a take whose command is interrupted while
// the recovery checkpoint exists.
#include "cmd/vellbrim/rct_probe.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/vellbrim/commands.h"
#include "hyperv/removal.h"
#include "platform/volumes.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"
#include "vdisk/disk.h"

namespace vellbrim::cli {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr uint64_t kMiB = 1 << 20;

// Checks the printed text and the block flags of each case together. In the last case, at 64 KiB,
// the first range touches blocks 63 and 64 and the second touches 48 blocks from 256 on; these 50
// blocks make 3200 KiB, printed as 3.1M.
TEST(RangeStats, Text) {
  struct Case {
    std::vector<vdisk::Range> ranges;
    uint64_t size;
    std::string want;
    std::vector<bool> dirty;
  };
  const std::vector<Case> cases = {
      {{}, 8 * kMiB, "0 ranges (no changes)", {false, false}},
      // Three 4 KiB writes at 4 KiB past three 4 MiB blocks; the last block
      // is short, so the 4 MiB rounding stops at the disk's size.
      {{{4096, 4096}, {4 * kMiB + 4096, 4096}, {8 * kMiB + 4096, 4096}},
       9 * kMiB,
       "3 ranges, 12K changed; len min/med/max 4K/4K/4K; align 4K; rounded 64K:192K 256K:768K "
       "1.0M:3.0M 4.0M:9.0M; 4MiB blocks 3",
       {true, true, true}},
      // One range over two blocks and one beyond the disk's end, which counts
      // among the blocks but marks nothing.
      {{{4 * kMiB - 512, 1024}, {16 * kMiB, 3 * kMiB}},
       8 * kMiB,
       "2 ranges, 3.0M changed; len min/med/max 1K/3.0M/3.0M; align 512B; rounded 64K:3.1M "
       "256K:3.5M 1.0M:5.0M 4.0M:8.0M; 4MiB blocks 3",
       {true, true}},
  };
  for (const Case& c : cases) {
    rangeStats s = newRangeStats(c.ranges, c.size);
    EXPECT_EQ(s.String(), c.want);
    // The flags are compared apart from the text, because the text shows just the block count,
    // which may include blocks past the disk's end. The expected text is printed on failure to
    // tell which case it was.
    EXPECT_EQ(s.dirty, c.dirty) << c.want;
  }
}

// Holds the text and matching rules at their edges, where a small change in a comparison or a
// search would show first.
TEST(ProbeHelpers, TextAndMatching) {
  EXPECT_EQ(sizeStr(1023), "1023B");
  // K is cut rather than rounded, unlike the M and G values below.
  EXPECT_EQ(sizeStr(1536), "1K");
  EXPECT_EQ(sizeStr(3 * kMiB / 2), "1.5M");
  EXPECT_EQ(sizeStr(uint64_t{5} << 30), "5.0G");
  EXPECT_EQ(shortID("Microsoft:00000004-0000-4000-8000-000000005EED"), "00000004-000");
  EXPECT_EQ(shortID("a\\bcd"), "bcd");
  // A separator at the very end leaves nothing after it, so the text is kept whole.
  EXPECT_EQ(shortID("abc:"), "abc:");
  EXPECT_EQ(hashMapName(7, "D:\\VMs\\my disk<1>.vhdx"), "p0007-my_disk_1_.vhdx.map");
  // The number grows past four digits instead of being cut, and dots are not among the replaced
  // characters, so the base name .. stays as it is.
  EXPECT_EQ(hashMapName(12345, "D:\\VMs\\.."), "p12345-...map");

  EXPECT_TRUE(sameDisk({.path = "D:\\A.vhdx"}, {.path = "d:\\a.VHDX"}));
  EXPECT_TRUE(sameDisk({.path = "x", .frozen_rct_id = "rctX:ab:01"},
                       {.path = "y", .frozen_rct_id = "rctX:ab:02"}));
  // Both ids have nothing before the colon, and in the next line no colon at all. Two empty
  // prefixes must not make different paths the same disk.
  EXPECT_FALSE(sameDisk({.path = "x", .frozen_rct_id = ":01"}, {.path = "y", .frozen_rct_id = ":02"}));
  EXPECT_FALSE(sameDisk({.path = "x", .frozen_rct_id = "01"}, {.path = "y", .frozen_rct_id = "01"}));

  hyperv::ReferencePoint rp;
  rp.InstanceID = "Microsoft:ABCDEF12-0000";
  rp.ElementName = "web01";
  rp.RCTIDs = {"rctX:aa:01"};
  EXPECT_TRUE(refMatches(rp, "cdef12"));
  EXPECT_TRUE(refMatches(rp, "WEB01"));
  EXPECT_TRUE(refMatches(rp, "RCTX:AA:01"));
  // Part of a text is enough for InstanceID alone; ElementName and the RCT ids have to match
  // whole, so a shortened name or id finds nothing.
  EXPECT_FALSE(refMatches(rp, "web"));
  EXPECT_FALSE(refMatches(rp, "rctX:aa"));
}

TEST(ProbeHelpers, FilesRoundTrip) {
  testsupport::TempDir dir;
  std::vector<Sha256Digest> sums = {Sha256(std::string_view("a")), Sha256(std::string_view("b"))};
  // An Error is true when something failed, so ASSERT_FALSE means success. The folder sub does not
  // exist yet, which makes this check that writeHashMap creates it.
  ASSERT_FALSE(writeHashMap(dir.path() + "/sub/p0001-x.map", sums));
  auto back = readHashMap(dir.path() + "/sub/p0001-x.map");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sums);
  // 33 bytes are one digest and one byte left over. The unnamed stream closes at the end of the
  // statement, so the data is in the file before it is read.
  std::ofstream(dir.path() + "/bad.map") << std::string(33, 'x');
  EXPECT_EQ(readHashMap(dir.path() + "/bad.map").error().Message(), "corrupt hash map");

  // A history written and read back; keys present in the file win over the
  // preset.
  probeHistory h{"web01", "id-1", {}};
  probePoint& p = h.points.emplace_back();
  p.n = 1;
  // The odd 123 milliseconds check that the time keeps its fraction of a second through the JSON
  // text.
  p.time = Clock::time_point(std::chrono::milliseconds(1766000000123));
  p.consistency = "crash";
  p.ref_point.emplace().InstanceID = "Microsoft:X";
  // The values follow the field order of probeDisk, so a field added in the middle of that struct
  // would shift them.
  p.disks = {{"D:\\a.vhdx", 9 * kMiB, true, "rctX:a:1", "p0001-a.vhdx.map"}};
  ASSERT_FALSE(h.save(dir.path() + "/probe"));
  auto loaded = loadProbeHistory(dir.path() + "/probe", "renamed", "id-1");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->vm, "web01");
  ASSERT_EQ(loaded->points.size(), 1u);
  EXPECT_EQ(loaded->points[0].time, h.points[0].time);
  EXPECT_EQ(loaded->points[0].ref_point->InstanceID, "Microsoft:X");
  EXPECT_EQ(loaded->points[0].disks[0].hash_map, "p0001-a.vhdx.map");
  EXPECT_FALSE(fs::exists(dir.path() + "/probe/history.json.tmp"));
  // A folder that does not exist is no error: the preset id comes back with no points.
  auto fresh = loadProbeHistory(dir.path() + "/none", "web01", "id-2");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->vm_id, "id-2");
  EXPECT_TRUE(fresh->points.empty());
}

// Standard output that calls a function once the text seen contains a mark.
class watchedOutput : public std::stringbuf {
 public:
  watchedOutput(std::string mark, std::function<void()> f) : mark_(std::move(mark)), f_(std::move(f)) {}

 protected:
  int sync() override {
    // The exchange empties f_ before the call, so the function runs at most once, even if it
    // writes to this stream itself.
    if (f_ && str().find(mark_) != std::string::npos) std::exchange(f_, nullptr)();
    return 0;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // A string buffer does not sync on its own when text is added, so each block write checks for
    // the mark here. The search covers all text so far, so a mark split over several writes is
    // still found.
    std::streamsize r = std::stringbuf::xsputn(s, n);
    sync();
    return r;
  }

 private:
  std::string mark_;
  std::function<void()> f_;
};

// Runs a whole take against the fake host and cancels its context from within the command's own
// output. The checks then need three things: the cancel took place, the checkpoint is gone and the
// point was recorded.
TEST(ProbeTake, InterruptedWhileProbingStillRemovesTheCheckpoint) {
  testsupport::TempDir disks, programData, dir;
  std::ofstream(dir.path() + "/volumes.json")
      << json::array({{{"volume", "D:"}, {"path", disks.path()}}}).dump();
  testsupport::EnvOverride env(platform::kVolumesSetting, dir.path() + "/volumes.json");
  env.Set("ProgramData", programData.path());
  platform::VolumeMap m;
  ASSERT_FALSE(m.Put({"D:", disks.path(), "NTFS", 1}));
  platform::ScopedVolumeMap volumes(m);
  // A variable of hyperv, not of this test: it is shortened to keep the removal quick and set to
  // two seconds after the command, for tests that run later in the same process.
  hyperv::removalPause = std::chrono::milliseconds(1);
  // The disk file is created before the fake host lists it as the VM's disk; both must use the
  // same path.
  auto created = vdisk::CreateAttached("D:\\a.vhdx", 8 * kMiB);
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_FALSE(created->finish(true));
  powershellfake::Fixture fake;
  fake.SetHost({{"host", "HV01"},
                {"next", 1},
                {"vms", json::array({{{"id", "4abeda0c-5f20-4b7b-b1d3-bbff9a2fd5d7"},
                                      {"name", "web01"},
                                      {"path", "D:\\"},
                                      {"state", "Running"},
                                      {"disks", json::array({"D:\\a.vhdx"})},
                                      {"slots", json::array({{{"type", "SCSI"},
                                                              {"number", 0},
                                                              {"location", 0}}})}}})}});

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The mark begins with a line break, so it matches the disk's heading just at the start of a
  // line. Reaching it ends the context while the command is still running.
  watchedOutput out("\n== D:\\a.vhdx", [cancel] { cancel(Error::New("interrupted")); });
  std::streambuf* saved = std::cout.rdbuf(&out);
  Error err = cmdRCTProbe(ctx, {"take", "-vm", "web01", "-hash"});
  // Done before the first check, because a failed ASSERT leaves the function and std::cout must
  // not keep pointing at a local buffer.
  std::cout.rdbuf(saved);
  hyperv::removalPause = std::chrono::seconds(2);

  // Shows that the mark was printed and the cancel ran; without it the test could pass on a take
  // that was never interrupted.
  ASSERT_TRUE(ctx.Done());
  EXPECT_NE(out.str().find("  kept reference point "), std::string::npos) << out.str();
  // A VM without a snapshots key counts as one with an empty list.
  EXPECT_EQ(fake.Host()["vms"][0].value("snapshots", json::array()), json::array())
      << fake.Host().dump();
  // The point is recorded; only the closing listing, which runs under the
  // ended context, may fail.
  auto h = loadProbeHistory(probeDir("4abeda0c-5f20-4b7b-b1d3-bbff9a2fd5d7"), "web01", "x");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->points.size(), 1u) << err.Message();
}

}  // namespace
}  // namespace vellbrim::cli
