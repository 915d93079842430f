// Image upload and restore speed against the fake PBS server on 127.0.0.1,
// next to the bounds that limit them: SHA-256 with N workers, and the bytes
// one TLS + HTTP/2 session moves without hashing. The client runs in a child
// process so that its peak memory is its own.
//
//   bench_upload [image MiB (1024)] [workers (4)]
//
// The fake's datastore goes to $VB_BENCH_DIR, else /dev/shm, else the
// temporary folder.

#include <stdlib.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/pbs_servers.h"
#include "core/block_image.h"
#include "pbs/backup_reader.h"
#include "pbs/backup_writer.h"
#include "pbs/client.h"

namespace vellbrim::bench {
namespace {

// Writes n bytes of src (or zeros when src is null) to dst with streaming
// stores where it can, so that filling a block does not first pull the
// block's old contents into this core's cache: like a disk read by DMA, the
// image source then costs the reader little besides memory bandwidth.
void Fill(uint8_t* dst, const uint8_t* src, size_t n) {
#ifdef __SSE2__
  if (reinterpret_cast<uintptr_t>(dst) % 16 == 0) {
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      __m128i v = src ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)) : zero;
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), v);
    }
    _mm_sfence();
    dst += i;
    if (src) src += i;
    n -= i;
  }
#endif
  if (src) {
    std::memcpy(dst, src, n);
  } else {
    std::memset(dst, 0, n);
  }
}

// Pseudo-random blocks cut from one pool of a block and a little more, made
// before any timing, so that reading the image costs a copy, as reading a
// cached disk does, and the image never sits in memory. Each block starts at
// its own place in the pool and carries its index and the seed in its first
// bytes, so no two blocks of an image, nor of images with different seeds,
// are alike; no block holds a repeat, so none compresses.
class GeneratedImage : public ImageSource {
 public:
  static constexpr size_t kPool = kBlock + 64 * 1024;

  GeneratedImage(uint64_t size, uint64_t seed) : size_(size), seed_(seed) {
    if (seed_ == 0) return;
    pool_.resize(kPool);
    uint64_t x = seed_ * 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i + 8 <= kPool; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(pool_.data() + i, &x, 8);
    }
  }
  ReadAtResult ReadAt(std::span<uint8_t> buf, uint64_t offset) override {
    const size_t n = std::min<uint64_t>(buf.size(), size_ - offset);
    if (seed_ == 0) {
      Fill(buf.data(), nullptr, n);
    } else {
      // Reads come block by block, at block offsets.
      const uint64_t block = offset / kBlock;
      const size_t start = static_cast<size_t>((block * 8) % (kPool - kBlock));
      Fill(buf.data(), pool_.data() + start, n);
      const uint64_t stamp[2] = {block, seed_};
      std::memcpy(buf.data(), stamp, std::min(n, sizeof(stamp)));
    }
    return {n, n < buf.size() ? ErrEndOfData : Error()};
  }

 private:
  uint64_t size_;
  uint64_t seed_;
  std::vector<uint8_t> pool_;
};

class Discard : public WriterAt {
 public:
  Error WriteAt(std::span<const uint8_t>, uint64_t) override { return {}; }
};

int RunClient(const Servers& servers, uint64_t size, int workers) {
  const Context bg = Context::Background();
  auto c = Connect(servers.pbs_addr, servers.fingerprint);
  if (!c) return Fail("client", c.error());
  std::printf("image %llu MiB, %d workers\n", static_cast<unsigned long long>(size / kMiB),
              workers);

  // Bounds first: hashing alone, then the session alone.
  if (auto b = MeasureBounds(servers, size, workers, true); !b) return Fail("bounds", b.error());

  pbs::ImageOptions opts;
  opts.Workers = workers;
  int64_t t = 1700000000;
  struct Phase {
    const char* what;
    uint64_t seed;
  };
  for (const Phase& p :
       {Phase{"upload: new random data", 7}, Phase{"upload: same image, previous index", 7},
        Phase{"upload: all zeros", 0}}) {
    auto w = pbs::StartBackup(*c, bg, "vm", p.seed ? "random" : "zeros",
                              Clock::time_point(std::chrono::seconds(t++)));
    if (!w) return Fail(p.what, w.error());
    GeneratedImage src(size, p.seed);
    PhasePeakKiB();
    auto t0 = std::chrono::steady_clock::now();
    auto st = (*w)->UploadImage(bg, "disk.img.fidx", src, size, opts);
    if (!st) return Fail(p.what, st.error());
    const double secs = Seconds(t0);
    const uint64_t peak = PhasePeakKiB();
    t0 = std::chrono::steady_clock::now();
    if (Error err = (*w)->Finish(bg)) return Fail(p.what, err);
    Print(p.what, size, secs);
    std::printf(
        "    uploaded %llu chunks, reused %llu, sent %.1f MiB; peak memory %.1f MiB;"
        " finish %.2f s\n",
        static_cast<unsigned long long>(st->UploadedChunks),
        static_cast<unsigned long long>(st->ReusedChunks),
        static_cast<double>(st->UploadedBytes) / kMiB, static_cast<double>(peak) / 1024,
        Seconds(t0));
  }

  auto r = pbs::StartRead(*c, bg, pbs::SnapshotRef{"vm", "random", 1700000000});
  if (!r) return Fail("restore", r.error());
  Discard out;
  PhasePeakKiB();
  auto t0 = std::chrono::steady_clock::now();
  if (Error err = (*r)->RestoreImage(bg, "disk.img.fidx", out, false, workers))
    return Fail("restore", err);
  Print("restore: random data", size, Seconds(t0));
  std::printf("    peak memory %.1f MiB\n", static_cast<double>(PhasePeakKiB()) / 1024);
  std::printf("client peak memory (VmHWM): %.1f MiB\n",
              static_cast<double>(overall_peak_kib) / 1024);
  return 0;
}

}  // namespace
}  // namespace vellbrim::bench

int main(int argc, char** argv) {
  return vellbrim::bench::BenchMain(argc, argv, vellbrim::bench::RunClient);
}
