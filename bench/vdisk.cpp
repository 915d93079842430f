// Writing a restored disk: 2 GiB of non-zero 4 MiB buffers streamed through
// ImageWriter into a new dynamic VHDX, next to plain pwrite of the same
// buffers into a sparse file in the same folder; and the all-zero test of a
// 4 MiB buffer next to memcmp against a zero block.
//
//   bench_vdisk [disk MiB (2048)]
//
// Files go to $VB_BENCH_DIR, else the temporary folder. Both writes end
// with the data flushed to the disk.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/volumes.h"
#include "vdisk/disk.h"
#include "vdisk/image_writer.h"

using namespace vellbrim;

namespace {

constexpr size_t kBuf = size_t{4} << 20;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::vector<uint8_t> Buffer(uint64_t seed) {
  std::vector<uint8_t> b(kBuf);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < b.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(b.data() + i, &x, 8);
  }
  return b;
}

// Reports a failure; -1 stands for it where a time is due.
int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_vdisk: %s\n", what.c_str());
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const uint64_t size = mib << 20;
  const char* base = getenv("VB_BENCH_DIR");
  std::string tmpl = std::string(base ? base : std::filesystem::temp_directory_path().c_str()) +
                     "/vb-bench-vdisk-XXXXXX";
  if (!mkdtemp(tmpl.data())) return -Fail("mkdtemp " + tmpl);
  const std::string dir = tmpl;
  platform::VolumeMap map;
  if (Error err = map.Put({"B:", dir, "NTFS", 1})) return -Fail(err.Message());
  platform::ScopedVolumeMap scoped(map);

  std::vector<std::vector<uint8_t>> bufs;
  for (uint64_t i = 0; i < 8; i++) bufs.push_back(Buffer(i + 1));
  const uint64_t count = size / kBuf;

  // Plain pwrite into a sparse file.
  auto run_plain = [&]() -> double {
    std::string path = dir + "/plain.raw";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return Fail("create " + path);
    auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < count; i++) {
      const auto& b = bufs[i % bufs.size()];
      if (pwrite(fd, b.data(), b.size(), static_cast<off_t>(i * kBuf)) != static_cast<ssize_t>(kBuf)) {
        return Fail("pwrite " + path);
      }
    }
    if (fdatasync(fd) != 0) return Fail("fdatasync " + path);
    double t = Seconds(start);
    close(fd);
    unlink(path.c_str());
    return t;
  };

  auto run_writer = [&]() -> double {
    auto start = std::chrono::steady_clock::now();
    Result<vdisk::AttachedDisk> c = vdisk::CreateAttached("B:\\bench.vhdx", size);
    if (!c) return Fail(c.error().Message());
    vdisk::ImageWriter w = vdisk::NewImageWriter(*c->disk);
    for (uint64_t i = 0; i < count; i++) {
      Result<size_t> n = w.Write(bufs[i % bufs.size()]);
      if (!n) return Fail(n.error().Message());
    }
    if (Error err = c->finish(true)) return Fail(err.Message());
    double t = Seconds(start);
    unlink((dir + "/bench.vhdx").c_str());
    unlink((dir + "/bench.vhdx.vbstate").c_str());
    return t;
  };

  // Alternating runs, the best of each, so neither pays alone for the
  // page cache or the disk's write-back.
  double plain = 1e9, writer = 1e9;
  for (int round = 0; round < 2; round++) {
    double p = run_plain(), w = run_writer();
    if (p < 0 || w < 0) return 1;
    plain = std::min(plain, p);
    writer = std::min(writer, w);
  }
  rmdir(dir.c_str());

  // The zero test, repeated over a zero 4 MiB buffer.
  const std::vector<uint8_t> zero(kBuf, 0), probe(kBuf, 0);
  const int rounds = 2000;
  volatile bool sink = false;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; i++) sink = sink ^ vdisk::allZero(probe);
  const double all_zero = Seconds(start);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; i++) {
    sink = sink ^ (std::memcmp(probe.data(), zero.data(), kBuf) == 0);
  }
  const double memcmp_zero = Seconds(start);

  const double gib = static_cast<double>(size) / (1 << 30);
  const double zero_gib = static_cast<double>(kBuf) * rounds / (1 << 30);
  std::printf("write %.0f MiB of non-zero 4 MiB buffers, flushed\n", static_cast<double>(mib));
  std::printf("  ImageWriter into dynamic VHDX  %7.2f s  %7.2f GiB/s\n", writer, gib / writer);
  std::printf("  plain pwrite into sparse file  %7.2f s  %7.2f GiB/s\n", plain, gib / plain);
  std::printf("  ImageWriter / pwrite           %7.0f %%\n", 100 * plain / writer);
  std::printf("zero test of a 4 MiB buffer, %d rounds\n", rounds);
  std::printf("  allZero                        %7.2f GiB/s\n", zero_gib / all_zero);
  std::printf("  memcmp against a zero block    %7.2f GiB/s\n", zero_gib / memcmp_zero);
  return 0;
}
