// The local store's generation writes and restores next to the raw costs
// they are built from, measured on the same bytes in the same folder:
//   W  sequential 4 MiB writes and one flush
//   R  a sequential read of cold data
//   H  SHA-256 on one thread
//   Z, D  Zstandard level-1 compression and decompression per 4 MiB
// and each phase's peak memory (VmHWM, reset before the phase).
//
//   bench_localstore [image MiB (4096)]
//
// Files go to $VB_BENCH_DIR, else the temporary folder, mapped as drive B:.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/hash.h"
#include "local/disk.h"
#include "local/volume_target.h"
#include "platform/volumes.h"

using namespace vellbrim;
using namespace vellbrim::local;

namespace {

constexpr size_t kBlock = BlockSize;
constexpr double kMiB = 1 << 20;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "localstore: %s\n", what.c_str());
  return 1;
}

uint64_t StatusKiB(const char* key) {
  uint64_t kib = 0;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) kib = std::stoull(line.substr(std::strlen(key)));
  }
  return kib;
}
// Resets the peak; the resident size the phase starts from, in KiB.
uint64_t ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusKiB("VmRSS:");
}
// The phase's peak above where it started, in MiB: the bench's own buffers
// are not the store's.
double PhasePeakMiB(uint64_t start_kib) {
  return static_cast<double>(StatusKiB("VmHWM:") - std::min(start_kib, StatusKiB("VmHWM:"))) /
         1024;
}

// One pooled random block, stamped with the block index and a version in its
// first 16 bytes; every tenth block is zero.
class Source : public ChangeSet {
 public:
  Source(uint64_t size, const std::vector<uint8_t>& pool) : size_(size), pool_(pool) {}
  std::optional<std::vector<uint64_t>> DirtyBlocks() override { return dirty; }
  std::string RCTID() override { return ""; }
  Error ReadBlock(uint64_t i, std::span<uint8_t> buf) override {
    Fill(i, buf);
    return {};
  }
  uint64_t Size() override { return size_; }

  void Fill(uint64_t i, std::span<uint8_t> buf) const {
    if (i % 10 == 9) {
      std::memset(buf.data(), 0, buf.size());
      return;
    }
    std::memcpy(buf.data(), pool_.data(), buf.size());
    const uint64_t v = i < changed.size() ? changed[i] : 0;
    std::memcpy(buf.data(), &i, 8);
    std::memcpy(buf.data() + 8, &v, 8);
  }

  std::optional<std::vector<uint64_t>> dirty;
  std::vector<uint64_t> changed;  // the version of each block

 private:
  uint64_t size_;
  const std::vector<uint8_t>& pool_;
};

void DropCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

class FileOut : public byteWriter {
 public:
  explicit FileOut(const std::string& path)
      : fd_(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644)) {}
  ~FileOut() override { ::close(fd_); }
  IoResult Write(std::span<const uint8_t> d) override {
    if (::write(fd_, d.data(), d.size()) != static_cast<ssize_t>(d.size())) {
      return {0, Error::New("write failed")};
    }
    return {d.size(), {}};
  }
  void Sync() { (void)::fdatasync(fd_); }

 private:
  int fd_;
};

void Line(const char* what, double secs, double bound, double factor, double mem_mib,
          double mem_limit) {
  std::printf("%-34s %8.2f s  target %8.2f s (%.2f x %.2f s) %s", what, secs, factor * bound,
              factor, bound, secs <= factor * bound ? "ok" : "OVER");
  if (mem_limit > 0) {
    std::printf("  peak +%.1f MiB of %.1f MiB %s", mem_mib, mem_limit,
                mem_mib <= mem_limit ? "ok" : "OVER");
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096;
  const uint64_t size = mib << 20;
  const uint64_t blocks = blockCount(size);
  const char* base = getenv("VB_BENCH_DIR");
  std::string tmpl = std::string(base ? base : std::filesystem::temp_directory_path().c_str()) +
                     "/vb-bench-localstore-XXXXXX";
  if (!mkdtemp(tmpl.data())) return Fail("mkdtemp " + tmpl);
  const std::string dir = tmpl;
  platform::VolumeMap map;
  if (Error err = map.Put({"B:", dir, "NTFS", 1})) return Fail(err.Message());
  platform::ScopedVolumeMap scoped(map);

  std::vector<uint8_t> pool(kBlock);
  {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < pool.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(pool.data() + i, &x, 8);
    }
  }
  Source src(size, pool);
  std::vector<uint8_t> buf(kBlock);

  // The bounds.
  const std::string raw = dir + "/raw.bin";
  auto t0 = std::chrono::steady_clock::now();
  {
    FileOut out(raw);
    for (uint64_t i = 0; i < blocks; ++i) {
      src.Fill(i, buf);
      if (out.Write(std::span(buf.data(), blockLen(size, i))).err) return Fail("write raw");
    }
    out.Sync();
  }
  const double W = Seconds(t0);
  DropCache(raw);
  t0 = std::chrono::steady_clock::now();
  {
    int fd = ::open(raw.c_str(), O_RDONLY);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
  const double R = Seconds(t0);
  t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < blocks; ++i) {
    src.Fill(i, buf);
    (void)Sha256(std::span<const uint8_t>(buf.data(), blockLen(size, i)));
  }
  const double H = Seconds(t0);
  std::vector<uint8_t> frame(ZSTD_compressBound(kBlock));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  double Z = 0, D = 0;
  for (uint64_t i = 0; i < blocks; ++i) {
    src.Fill(i, buf);
    t0 = std::chrono::steady_clock::now();
    size_t n = ZSTD_compressCCtx(cctx, frame.data(), frame.size(), buf.data(),
                                 blockLen(size, i), 1);
    Z += Seconds(t0);
    t0 = std::chrono::steady_clock::now();
    (void)ZSTD_decompressDCtx(dctx, buf.data(), buf.size(), frame.data(), n);
    D += Seconds(t0);
  }
  ZSTD_freeCCtx(cctx);
  ZSTD_freeDCtx(dctx);
  std::filesystem::remove(raw);
  std::printf("image %llu MiB, %llu blocks\n", static_cast<unsigned long long>(mib),
              static_cast<unsigned long long>(blocks));
  std::printf("bounds: W %.2f s  R %.2f s  H %.2f s  Z %.2f s  D %.2f s\n", W, R, H, Z, D);

  Result<std::shared_ptr<VolumeTarget>> t = OpenVolumeTarget("B:\\");
  if (!t) return Fail(t.error().Message());
  Result<Disk> d = CreateDisk(*t, "disk", "bench", "disk-0");
  if (!d) return Fail(d.error().Message());
  const std::string img = dir + "/disk/current.img";
  // Block buffers and the encoder, the new contents a batch holds before
  // its rollback records are flushed (32 blocks), and the map.
  const double apply_mem = 32 + 128 + 40.0 * static_cast<double>(blocks) / kMiB;

  auto apply = [&](uint64_t gen, const char* what, double bound, double factor) -> double {
    DropCache(img);
    const uint64_t rss = ResetPeak();
    ApplyResult res;
    auto start = std::chrono::steady_clock::now();
    if (Error e = d->Apply(gen, src, {}, res)) {
      std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
      std::exit(1);
    }
    const double secs = Seconds(start);
    Line(what, secs, bound, factor, PhasePeakMiB(rss), apply_mem);
    return secs;
  };

  src.changed.assign(blocks, 1);
  src.dirty.reset();
  apply(1, "(a) gen 1, compare mode", W + H, 1.25);

  src.changed.assign(blocks, 2);
  src.dirty = std::vector<uint64_t>(blocks);
  for (uint64_t i = 0; i < blocks; ++i) (*src.dirty)[i] = i;
  const double b = apply(2, "(b) gen 2, every block changed", R + H + Z + 2 * W, 1.25);

  for (auto [gen, pct] : {std::pair<uint64_t, int>{3, 1}, {4, 10}}) {
    src.dirty = std::vector<uint64_t>();
    for (uint64_t i = 0; i < blocks; i += 100 / pct) {
      src.changed[i] = gen;
      src.dirty->push_back(i);
    }
    std::string what = fmt::format("(c) gen {}, {}% of blocks dirty", gen, pct);
    apply(gen, what.c_str(), b, pct == 1 ? 0.02 : 0.2);
  }

  auto restore = [&](uint64_t gen, const char* what, double bound) {
    DropCache(img);
    const uint64_t rss = ResetPeak();
    RestoreStats st;
    auto start = std::chrono::steady_clock::now();
    {
      FileOut out(dir + "/restore.bin");
      if (Error e = d->RestoreTo(out, gen, st)) {
        std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
        std::exit(1);
      }
      out.Sync();
    }
    const double secs = Seconds(start);
    std::filesystem::remove(dir + "/restore.bin");
    // Rollback records the reader indexes: one per changed block per generation above gen.
    const double records = gen == d->Generation() ? 0 : static_cast<double>(blocks) * 1.11;
    Line(what, secs, bound, 1.25, PhasePeakMiB(rss), 24 + 64 * records / kMiB);
  };
  restore(d->Generation(), "(d) restore of the newest", R + H + W);
  // Each rollback file read is hashed whole for its finish record, and
  // each block it serves against its record.
  restore(1, "(e) restore of gen 1 (rollback)", R + D + 2 * H + W);

  std::filesystem::remove_all(dir);
  return 0;
}
