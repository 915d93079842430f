// $MFT scan speed and memory on a real NTFS image of 100,000 files, made
// through an ntfs-3g mount, next to the bound that limits it: the same $MFT
// byte ranges read sequentially in 4 MiB reads through the same device
// reader, without parsing. Both run with a warm page cache.
//
//   bench_ntfs_scan [image]   (an existing image is reused; default: made in
//                              $VB_BENCH_DIR or the temporary folder)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ntfs/device.h"
#include "ntfs/record.h"
#include "ntfs/runlist.h"
#include "ntfs/volume.h"
#include "platform/process.h"

using namespace vellbrim;
using Steady = std::chrono::steady_clock;

namespace {

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// A line of /proc/self/status in KiB: "VmHWM" (peak resident memory since
// the last reset) or "VmRSS".
long StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The $MFT's byte ranges on the volume and its real size.
struct MftLayout {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  int64_t records = 0;
  int64_t bytes = 0;
};

MftLayout Layout(ImageSource& dev) {
  MftLayout out;
  auto boot = ntfs::readBoot(dev);
  std::vector<uint8_t> rec0(static_cast<size_t>(boot->RecordSize));
  (void)dev.ReadAt(rec0, static_cast<uint64_t>(boot->MFTLCN * boot->ClusterSize));
  (void)ntfs::applyFixups(rec0, ntfs::fixupStride);
  (void)ntfs::eachAttribute(rec0, [&](const ntfs::attribute& a) -> Error {
    if (a.typ != ntfs::attrData || !a.name.empty() || out.bytes != 0) return {};
    out.bytes = a.realSize;
    auto runs = ntfs::parseRuns(a.pairs, a.lowestVCN);
    int64_t left = a.realSize;
    for (const ntfs::run& r : runs->runs) {
      int64_t len = std::min(left, r.clusters * boot->ClusterSize);
      out.ranges.emplace_back(r.lcn * boot->ClusterSize, len);
      left -= len;
    }
    return {};
  });
  out.records = out.bytes / boot->RecordSize;
  return out;
}

double ReadRanges(ImageSource& dev, const MftLayout& l) {
  std::vector<uint8_t> buf(4 << 20);
  auto start = Steady::now();
  for (auto [at, len] : l.ranges) {
    for (int64_t done = 0; done < len;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(len - done, static_cast<int64_t>(buf.size())));
      ReadAtResult r = dev.ReadAt(std::span<uint8_t>(buf.data(), n), static_cast<uint64_t>(at + done));
      if (r.err) {
        std::fprintf(stderr, "read: %s\n", r.err.Message().c_str());
        return 0;
      }
      done += static_cast<int64_t>(n);
    }
  }
  return Seconds(Steady::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  std::string image;
  if (argc > 1) {
    image = argv[1];
  } else {
    const char* dir = std::getenv("VB_BENCH_DIR");
    image = std::string(dir ? dir : std::filesystem::temp_directory_path().string()) + "/vb_ntfs_scan.img";
    std::printf("making %s with 100000 files through the mount...\n", image.c_str());
    platform::ProcessOptions o;
    o.program = "python3";
    o.args = {std::string(VB_NTFS_IMAGES) + "/make_image.py", image, "--size", "1024", "--content", "many",
              "--count", "100000"};
    auto r = platform::RunProcess(Context::Background(), o);
    if (!r || r->exit_code != 0) {
      std::fprintf(stderr, "make_image.py failed: %s\n", r ? r->err.c_str() : r.error().Message().c_str());
      return 1;
    }
  }
  auto dev = ntfs::OpenDevice(image);
  if (!dev) {
    std::fprintf(stderr, "%s\n", dev.error().Message().c_str());
    return 1;
  }
  MftLayout layout = Layout(**dev);
  ReadRanges(**dev, layout);  // warm the page cache
  double bound = ReadRanges(**dev, layout);

  ResetPeak();
  long before = StatusKiB("VmRSS");
  auto start = Steady::now();
  auto vol = ntfs::Volume::Open(**dev);
  double open = Seconds(Steady::now() - start);
  long peak = StatusKiB("VmHWM") - before;
  if (!vol) {
    std::fprintf(stderr, "%s\n", vol.error().Message().c_str());
    return 1;
  }
  start = Steady::now();
  ntfs::FilesResult files = vol->Files("");
  double list = Seconds(Steady::now() - start);

  double mib = static_cast<double>(layout.bytes) / (1 << 20);
  std::printf("$MFT: %lld records, %.1f MiB; %zu files listed\n", static_cast<long long>(layout.records), mib,
              files.files.size());
  std::printf("(a) Open:            %.3f s, %.0f records/s, %.0f MiB/s\n", open, layout.records / open, mib / open);
  std::printf("(b) bound, no parse: %.3f s, %.0f MiB/s (Open reaches %.0f%%)\n", bound, mib / bound,
              100 * bound / open);
  std::printf("(c) Files(\"\"):       %.3f s (%.0f%% of Open)\n", list, 100 * list / open);
  double target = 4096 + 200.0 * static_cast<double>(layout.records) / 1024;
  std::printf("(d) Open peak growth: %ld KiB (target at most %.0f KiB)\n", peak, target);
  return 0;
}
