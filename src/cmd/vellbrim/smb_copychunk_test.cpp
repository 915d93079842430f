/*
 * Checks the copy hook at three levels: the request and response bytes against Python's struct
 * module, the cutting of a range into control calls, and whole pack splits that run smbCopyChunk
 * as their ServerCopy hook. The split tests map a share and a local drive onto temporary folders,
 * then join the resulting pieces and compare them with the bytes first written. ScriptedApi takes
 * the place of the platform calls where the hook has to decline. The fixture changes process-wide
 * settings of the split in SetUp and puts them back in TearDown.
 */
#include "cmd/vellbrim/smb_copychunk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/context.h"
#include "dirbackup/appender.h"
#include "dirbackup/split.h"
#include "platform/process.h"
#include "platform/volumes.h"
#include "platform/winerror.h"
#include "testing/support/data.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::cli {
namespace {

using testsupport::ReadText;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = kKiB * kKiB;

// A process that cannot be run fails the test and yields an empty string; a nonzero exit code also
// fails it, showing stderr, but the output is still returned.
std::string Python(const std::string& script) {
  platform::ProcessOptions opts;
  opts.program = "python3";
  opts.args = {"-c", script};
  opts.timeout = std::chrono::seconds(20);
  Result<platform::ProcessResult> r = platform::RunProcess(Context::Background(), opts);
  EXPECT_TRUE(r);
  if (!r) return "";
  EXPECT_EQ(r->exit_code, 0) << r->err;
  return r->out;
}

TEST(SmbCopyChunk, RecordsAreTheProtocolsLittleEndianLayouts) {
  testsupport::TempDir tmp;
  std::array<uint8_t, srvResumeKeyBytes> key{};
  // The key bytes run from 1 to 24, all different, so a shifted or reversed key cannot pass.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  // The first source offset needs more than 32 bits, so writing only its low half would show.
  const std::vector<srvCopyChunk> chunks = {{0x1122334455, 0x10000, 0x100000},
                                            {0x200000, 0x110000, 0x10000}};
  const auto req = srvCopyChunkCopy(key, chunks);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(tmp / "req", std::ios::binary)
      .write(reinterpret_cast<const char*>(req.data()), req.size());
  // 416 is 32 + 16 x 24. Each entry unpacks as two 8-byte and two 4-byte numbers, the last one
  // zero, and the two used entries end at byte 32 + 48 = 80, after which only zeros may follow.
  EXPECT_EQ(Python("import struct\n"
                   "b = open('" + tmp / "req" + "', 'rb').read()\n"
                   "print(len(b), list(b[:24]) == list(range(1, 25)), "
                   "struct.unpack_from('<II', b, 24))\n"
                   "for i in range(2): print(struct.unpack_from('<QQII', b, 32 + 24 * i))\n"
                   "print(set(b[32 + 48:]))\n"),
            "416 True (2, 0)\n(73588229205, 65536, 1048576, 0)\n(2097152, 1114112, 65536, 0)\n"
            "{0}\n");
  // Hex digits carry the binary reply unchanged through a text stdout. The three values differ, so
  // swapped fields would be noticed.
  const std::string reply = Python(
      "import struct, sys\nsys.stdout.write(struct.pack('<III', 16, 7, 16777216).hex())");
  std::vector<uint8_t> bytes;
  // Two digits make one byte; the bound i + 1 leaves out a lone trailing character.
  for (size_t i = 0; i + 1 < reply.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(reply.substr(i, 2), nullptr, 16)));
  }
  std::optional<srvCopyChunkResponse> r = readSrvCopyChunkResponse(bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ChunksWritten, 16u);
  EXPECT_EQ(r->ChunkBytesWritten, 7u);
  EXPECT_EQ(r->TotalBytesWritten, 16u * 1048576);
  // 11 bytes is one short of a full response.
  EXPECT_FALSE(readSrvCopyChunkResponse(std::span<const uint8_t>(bytes.data(), 11)));
}

TEST(SmbCopyChunk, PlansWholeMebibyteEntriesSixteenACall) {
  auto plan = planCopyChunks(0, 0, 10 * 1024 * kMiB);
  // 10 GiB is 10240 entries of 1 MiB, and 10240 / 16 gives 640 calls.
  EXPECT_EQ(plan.size(), 640u);
  for (const auto& call : plan) EXPECT_EQ(call.size(), 16u);
  EXPECT_EQ(plan.back().back().SourceOffset, static_cast<uint64_t>(10 * 1024 * kMiB - kMiB));
  // Source and target start at different offsets to show that each advances from its own start.
  // After 16 entries the source stands at 3 + 16 = 19 MiB and the target at 320 KiB + 16 MiB, with
  // 1 MiB left for a second call.
  plan = planCopyChunks(5 * 64 * kKiB, 3 * kMiB, 17 * kMiB);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].size(), 16u);
  EXPECT_EQ(plan[1], (std::vector<srvCopyChunk>{{19 * kMiB, 5 * 64 * kKiB + 16 * kMiB,
                                                  static_cast<uint32_t>(kMiB)}}));
  // The 64 KiB left after the first 1 MiB becomes a shorter entry in the same call.
  plan = planCopyChunks(0, 0, kMiB + 64 * kKiB);
  EXPECT_EQ(plan, (std::vector<std::vector<srvCopyChunk>>{
                      {{0, 0, static_cast<uint32_t>(kMiB)},
                       {static_cast<uint64_t>(kMiB), static_cast<uint64_t>(kMiB), 64 * 1024}}}));
}

// Answers each call from a script and counts the calls.
class ScriptedApi : public platform::SrvCopyApi {
 public:
  uint32_t Open(std::string_view, uint32_t, uint32_t, uint32_t, uint32_t,
                platform::Handle* h) override {
    // The running count doubles as the handle value, so handles are distinct and start at 1.
    ++opens;
    *h = static_cast<platform::Handle>(opens);
    return 0;
  }
  uint32_t Control(platform::Handle, uint32_t code, std::span<const uint8_t> in,
                   std::span<uint8_t> out, uint32_t* returned) override {
    ++controls;
    if (code == platform::kFsctlSrvRequestResumeKey) {
      *returned = 28;
      return key_code;
    }
    // Sums the lengths the request asks for. The low byte of the count is enough for at most 16
    // entries; a length sits 16 bytes into its entry, behind the two offsets, and three of its
    // bytes cover the 1 MiB maximum.
    uint32_t asked = 0;
    for (uint32_t i = 0; i < in[24]; ++i) {
      const size_t at = 32 + 24 * i + 16;
      asked += uint32_t{in[at]} | uint32_t{in[at + 1]} << 8 | uint32_t{in[at + 2]} << 16;
    }
    asked += short_by;
    // The total is the third field of the response, little-endian in bytes 8 to 11.
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(asked >> (8 * i));
    *returned = 12;
    return copy_code;
  }
  void Close(platform::Handle) override { ++closes; }

  uint32_t key_code = 0, copy_code = 0, short_by = 0;
  int opens = 0, controls = 0, closes = 0;
};

// A share and a local drive mapped onto fresh folders, and a pack of
// 2.5 MiB on each.
class SmbCopyChunkSplit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Matches the SealBytes that Split asks for.
    dirbackup::MinSealBytes = kMiB;
    // A fixed answer of 2^50 bytes keeps the test independent of the room on the real disk.
    dirbackup::splitFreeSpace = [](const std::string&) -> Result<dirbackup::FreeBytes> {
      return dirbackup::FreeBytes{uint64_t{1} << 50, "\\\\fs\\backups"};
    };
    platform::VolumeMap m;
    for (const char* d : {"share", "local"}) std::filesystem::create_directories(tmp_ / d);
    ASSERT_FALSE(m.Put({.volume = "\\\\fs\\backups", .path = tmp_ / "share", .filesystem = "NTFS",
                        .serial = 1}));
    ASSERT_FALSE(m.Put({.volume = "D:", .path = tmp_ / "local", .filesystem = "NTFS",
                        .serial = 2}));
    // Held in a member so that it outlives SetUp; being declared after tmp_, it is destroyed
    // before the folders are.
    map_ = std::make_unique<platform::ScopedVolumeMap>(std::move(m));
    Fresh(5 * kMiB / 2);
  }
  void TearDown() override {
    dirbackup::MinSealBytes = min_seal_;
    dirbackup::splitFreeSpace = free_;
  }
  // Packs of n bytes on both volumes, and no catalogue.
  void Fresh(int64_t n) {
    data_ = testsupport::RandomBytes(n, 5);
    // The catalogue lies outside both volume folders, so clearing those would leave it behind.
    std::filesystem::remove(tmp_ / "tree.db");
    for (const char* d : {"share", "local"}) {
      std::filesystem::remove_all(tmp_ / d);
      std::filesystem::create_directories(tmp_ / d);
      std::ofstream(tmp_ / d + "/tree.pack", std::ios::binary) << data_;
    }
  }
  dirbackup::SplitOutcome Split(const std::string& dir) {
    dirbackup::SplitOptions opt;
    opt.SealBytes = kMiB;
    opt.ServerCopy = smbCopyChunk;
    return dirbackup::SplitPack(dir + "\\tree.pack", tmp_ / "tree.db", opt);
  }
  void ExpectWhole(const std::string& d) {
    EXPECT_EQ(ReadText(tmp_ / d + "/tree-000001.pack") + ReadText(tmp_ / d + "/tree-000002.pack") +
                  ReadText(tmp_ / d + "/tree-000003.pack") + ReadText(tmp_ / d + "/tree.pack"),
              data_);
  }

  // Both saved values are read when the fixture is constructed, before SetUp overwrites them.
  const int64_t min_seal_ = dirbackup::MinSealBytes;
  const dirbackup::FreeSpaceFunc free_ = dirbackup::splitFreeSpace;
  testsupport::TempDir tmp_;
  std::unique_ptr<platform::ScopedVolumeMap> map_;
  std::string data_;
};

TEST_F(SmbCopyChunkSplit, TheServerCopiesSegmentsOnAShareAndDeclinesElsewhere) {
  dirbackup::SplitOutcome out = Split("\\\\fs\\backups");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.stats.ServerCopied, 2);
  ExpectWhole("share");
  // Both splits use the same catalogue path, so the share's catalogue must go before the local
  // pack is split.
  std::filesystem::remove(tmp_ / "tree.db");
  out = Split("D:");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.stats.ServerCopied, 0);
  ExpectWhole("local");
}

TEST_F(SmbCopyChunkSplit, EveryDeclineIsCopiedThroughTheProcessAndVerified) {
  struct Case {
    std::string name;
    int64_t size;
    std::function<void(ScriptedApi&)> script;
    int controls;  // per segment
  };
  // The controls column tells how far the hook gets: none for the unaligned size, one when the key
  // request is refused, two when the key is granted and the copy call follows.
  const std::vector<Case> cases = {
      {"unaligned", 5 * kMiB / 2 + 1, {}, 0},
      {"no resume key", 5 * kMiB / 2, [](ScriptedApi& a) { a.key_code = 1; }, 1},
      {"control fails", 5 * kMiB / 2, [](ScriptedApi& a) { a.copy_code = 58; }, 2},
      {"short copy", 5 * kMiB / 2, [](ScriptedApi& a) { a.short_by = 1; }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case has already divided the pack, so each case starts from a new one.
    Fresh(c.size);
    ScriptedApi api;
    // The unaligned case has an empty function, and calling that would throw.
    if (c.script) c.script(api);
    platform::ScopedApi<platform::SrvCopyApi> installed(platform::SrvCopyApiSlot(), api);
    dirbackup::SplitOutcome out = Split("\\\\fs\\backups");
    ASSERT_FALSE(out.err) << out.err.Message();
    EXPECT_EQ(out.stats.ServerCopied, 0);
    // Two segments are tried per split, so a case with two controls makes 2 x 2 = 4 calls.
    EXPECT_EQ(api.controls, 2 * c.controls);
    EXPECT_EQ(api.closes, api.opens);
    // Two opens for each of the two segments, and each must be matched by a close even though the
    // copy was declined.
    EXPECT_EQ(api.opens, c.controls > 0 ? 4 : 0);
    ExpectWhole("share");
  }
}

}  // namespace
}  // namespace vellbrim::cli
