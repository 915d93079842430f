// Generations written through a target that loses power after any write
// call, then recovered and read back: every generation still reads as it was
// written, whatever the disk kept of the unflushed writes.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "local/disk.h"
#include "local/disk_fixture_test.h"
#include "testing/powercut/power_cut_target.h"
#include "testing/support/data.h"

namespace vellbrim::local {
namespace {

using powercut::PowerCutTarget;

constexpr char kDir[] = "vms/vm-1/disk-a";

// Generation 1 holds a zero block; then two blocks change, the disk grows
// (the short last block lengthens) with the zero block filled, and shrinks
// with block 0 zeroed. Short last blocks keep it quick.
std::vector<std::string> Generations() {
  auto change = [](std::string img, uint64_t i, uint64_t seed) {
    std::string b = testsupport::RandomBytes(blockLen(img.size(), i), seed);
    img.replace(i * BlockSize, b.size(), b);
    return img;
  };
  std::vector<std::string> g;
  g.push_back(ImageWithZeroBlock(8 * kMiB + 4096, 1));
  g.push_back(change(change(g[0], 0, 2), 2, 3));
  g.push_back(change(g[1] + testsupport::RandomBytes(kMiB, 4), 1, 5));
  std::string shrunk = g[2].substr(0, 4 * kMiB + 8192);
  std::fill_n(shrunk.begin(), BlockSize, '\0');
  g.push_back(shrunk);
  return g;
}

class ImageOut : public byteWriter {
 public:
  IoResult Write(std::span<const uint8_t> d) override {
    bytes.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {d.size(), {}};
  }
  std::string bytes;
};

ApplyOptions Options() {
  ApplyOptions o;
  o.SyncEvery = 2;  // batches of two block numbers
  return o;
}

// Every generation the disk can read equals the one written; none that
// should be there is missing.
void ExpectGenerations(Disk& d, const std::vector<std::string>& gens, uint64_t newest) {
  ASSERT_EQ(d.Generation(), newest);
  for (uint64_t g = 1; g <= newest; ++g) {
    SCOPED_TRACE(fmt::format("generation {} of {}", g, newest));
    ImageOut out;
    RestoreStats st;
    Error e = d.RestoreTo(out, g, st);
    ASSERT_FALSE(e) << e.Message();
    ASSERT_TRUE(out.bytes == gens[g - 1]) << "a wrong image restored without an error";
  }
}

// For each generation: from the store as the one before left it, the write
// of the next loses power after its 1st, 2nd, ... write call until one runs
// through. After each cut the store recovers and reads every generation it
// holds back.
void RunCuts(const std::function<std::optional<uint64_t>(uint64_t)>& seed_of) {
  const std::vector<std::string> gens = Generations();
  auto base = std::make_shared<PowerCutTarget>();
  {
    Result<Disk> d = CreateDisk(base, kDir, "store-1", "disk-a");
    ASSERT_TRUE(d) << d.error().Message();
  }
  uint64_t runs = 0;
  for (uint64_t n = 1; n <= gens.size(); ++n) {
    for (uint64_t k = 1;; ++k) {
      const std::optional<uint64_t> seed = seed_of(runs++);
      SCOPED_TRACE(fmt::format("generation {}, power lost after write call {}, seed {}", n, k,
                               seed ? std::to_string(*seed) : "none"));
      std::shared_ptr<PowerCutTarget> t = base->Clone();
      t->CutAfter(k);
      {
        Result<Disk> d = OpenDisk(t, kDir);
        ASSERT_TRUE(d) << d.error().Message();
        MemChangeSet cs(gens[n - 1]);
        ApplyResult r;
        Error e = d->Apply(n, cs, Options(), r);
        if (!t->Down()) {
          // The write ran through before the cut: on to the next generation.
          ASSERT_FALSE(e) << e.Message();
          ExpectGenerations(*d, gens, n);
          base = t;
          break;
        }
      }
      t->Restart(seed);
      Result<Disk> d = OpenDisk(t, kDir);
      ASSERT_TRUE(d) << d.error().Message();
      int replayed = 0;
      Error e = d->Recover(replayed);
      ASSERT_FALSE(e) << e.Message();
      ASSERT_TRUE(d->Generation() == n || d->Generation() == n - 1) << d->Generation();
      ExpectGenerations(*d, gens, d->Generation());
    }
  }
}

TEST(PowerCut, UnflushedWritesLost) {
  RunCuts([](uint64_t) { return std::nullopt; });
}

TEST(PowerCut, RandomUnflushedWritesKept) {
  const uint64_t first = std::random_device{}();
  RunCuts([first](uint64_t run) { return first + run; });
}

}  // namespace
}  // namespace vellbrim::local
