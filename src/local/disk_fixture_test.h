// A store on a temporary volume, an in-memory change set, and byte-exact
// snapshots of a disk folder for the store's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"
#include "local/disk.h"
#include "local/store_files.h"
#include "local/volume_fixture_test.h"
#include "local/volume_target.h"
#include "testing/support/data.h"

namespace vellbrim::local {

inline constexpr uint64_t kMiB = 1 << 20;

// New contents held in memory; a dirty list, an id and a block that fails to
// read may be set.
class MemChangeSet : public ChangeSet {
 public:
  explicit MemChangeSet(std::string image) : image_(std::move(image)) {}
  std::optional<std::vector<uint64_t>> DirtyBlocks() override { return dirty; }
  std::string RCTID() override { return rct_id; }
  Error ReadBlock(uint64_t i, std::span<uint8_t> buf) override {
    ++reads;
    if (fail_block && *fail_block == i) return Error::New("device gone");
    std::memcpy(buf.data(), image_.data() + i * BlockSize, buf.size());
    return {};
  }
  uint64_t Size() override { return image_.size(); }

  std::optional<std::vector<uint64_t>> dirty;
  std::string rct_id;
  std::optional<uint64_t> fail_block;
  int reads = 0;

 private:
  std::string image_;
};

// Random data with block 1 (when present) all zeros.
inline std::string ImageWithZeroBlock(uint64_t size, uint64_t seed) {
  std::string s = testsupport::RandomBytes(size, seed);
  if (size > BlockSize)
    std::fill_n(s.begin() + BlockSize, std::min<uint64_t>(BlockSize, size - BlockSize), '\0');
  return s;
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<VolumeTarget>> t = OpenVolumeTarget("E:\\");
    ASSERT_TRUE(t) << t.error().Message();
    target = *t;
  }

  // The host path of a file of the disk folder.
  std::string Host(const std::string& file) const { return fx.Host("e/" + dir + "/" + file); }
  std::string Read(const std::string& file) const {
    Result<std::string> b = ReadFile(Host(file));
    return b ? *b : "<" + b.error().Message() + ">";
  }
  bool Present(const std::string& file) const { return target->Exists(dir + "/" + file); }

  // The three files that make a committed generation.
  std::map<std::string, std::string> Snapshot() const {
    return {{"current.img", Read("current.img")},
            {"current.map", Read("current.map")},
            {"store.json", Read("store.json")}};
  }

  Disk Create() {
    Result<Disk> d = CreateDisk(target, dir, "store-1", "disk-a");
    EXPECT_TRUE(d) << d.error().Message();
    return std::move(*d);
  }

  // Commits image as the next generation of d in compare mode.
  void Commit(Disk& d, const std::string& image) {
    MemChangeSet cs(image);
    ApplyResult r;
    Error e = d.Apply(d.Generation() + 1, cs, {}, r);
    ASSERT_FALSE(e) << e.Message();
  }

  // The invariant of a committed folder: the map matches store.json and
  // every block of the image hashes to its record.
  void ExpectConsistent(const std::string& image) {
    Result<Disk> d = OpenDisk(target, dir);
    ASSERT_TRUE(d) << d.error().Message();
    Result<Map> m = d->reloadMap();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->sha256Hex(), d->Meta().MapSHA256);
    EXPECT_EQ(m->Size, image.size());
    std::string img = Read("current.img");
    ASSERT_EQ(img, image);
    ASSERT_EQ(m->Recs.size(), blockCount(img.size()));
    for (uint64_t i = 0; i < m->Recs.size(); ++i) {
      std::string_view b = std::string_view(img).substr(i * BlockSize, blockLen(img.size(), i));
      EXPECT_EQ(m->Recs[i].Digest, Sha256(b)) << "block " << i;
      EXPECT_EQ(m->Recs[i].Flags,
                isZeroBlock(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()))
                    ? FlagZero
                    : 0u)
          << "block " << i;
    }
  }

  VolumeFixture fx;
  std::shared_ptr<Target> target;
  std::string dir = "vms/vm1/disk-a";
};

}  // namespace vellbrim::local
