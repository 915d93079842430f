// A VM backed up into the local store in process, through the fake host
// model's checkpoints and the virtual disk stand-in: one VHDX disk (random
// data, every tenth 4 MiB block zeros) next to the bounds measured on the
// same bytes in the same folder:
//   W  sequential 4 MiB writes and one flush
//   R  the VHDX read through vdisk::Disk::ReadAt
//   H  SHA-256 on one thread
// and the run's peak memory (VmHWM, reset before each run).
//
//   bench_localbackup [disk MiB (4096)]
//
// Files go to $VB_BENCH_DIR, else the temporary folder, mapped as D: (the
// disk) and E: (the store); the folder is removed at the end. With
// $VB_BENCH_LOG set, the runs log to standard error.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/local_backup.h"
#include "core/hash.h"
#include "core/unique_fd.h"
#include "hyperv/removal.h"
#include "pbs_servers.h"
#include "platform/volumes.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/support/env.h"
#include "vdisk/disk.h"

namespace vellbrim::bench {
namespace {

using nlohmann::json;
constexpr char kVM[] = "4abeda0c-5f20-4b7b-b1d3-bbff9a2fd5d7";
constexpr char kDisk[] = "D:\\VMs\\bench\\disk.vhdx";

// Block i's content at version v: zeros for every tenth block, else
// xorshift bytes seeded by both.
void Fill(uint64_t i, uint64_t v, std::span<uint8_t> buf) {
  if (i % 10 == 9) {
    std::memset(buf.data(), 0, buf.size());
    return;
  }
  uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull + v;
  for (size_t k = 0; k + 8 <= buf.size(); k += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(buf.data() + k, &x, 8);
  }
}

void DropCache(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY));
  if (fd.get() < 0) return;
  (void)::fdatasync(fd.get());
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
}

// Writes blocks (all when empty) of the disk at version v through the
// stand-in, so that change tracking sees them.
Error WriteDisk(vdisk::Disk& d, uint64_t size, const std::vector<uint64_t>& blocks, uint64_t v) {
  if (Error err = d.Attach()) return err;
  std::vector<uint8_t> buf(kBlock);
  auto one = [&](uint64_t i) -> Error {
    if (i % 10 == 9) return {};
    Fill(i, v, buf);
    const uint64_t off = i * kBlock;
    return d.WriteAt(std::span(buf.data(), std::min<uint64_t>(kBlock, size - off)), off);
  };
  const uint64_t n = (size + kBlock - 1) / kBlock;
  if (blocks.empty()) {
    for (uint64_t i = 0; i < n; i++) {
      if (Error err = one(i)) return err;
    }
  } else {
    for (uint64_t i : blocks) {
      if (Error err = one(i)) return err;
    }
  }
  return d.Close();
}

struct Run {
  double secs = 0;
  double peak_mib = 0;
  std::string mode;
};

int Main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096;
  const uint64_t size = mib * kMiB;
  const uint64_t blocks = (size + kBlock - 1) / kBlock;
  const char* base = std::getenv("VB_BENCH_DIR");
  std::string tmpl = std::string(base ? base : std::filesystem::temp_directory_path().c_str()) +
                     "/vb-bench-localbackup-XXXXXX";
  if (!mkdtemp(tmpl.data())) return Fail("mkdtemp", Error::New(tmpl));
  const std::string dir = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  std::filesystem::create_directories(dir + "/d/VMs/bench");
  std::filesystem::create_directories(dir + "/e/store");
  std::filesystem::create_directories(dir + "/data");
  std::ofstream(dir + "/volumes.json")
      << json::array({{{"volume", "D:"}, {"path", dir + "/d"}, {"filesystem", "NTFS"}},
                      {{"volume", "E:"}, {"path", dir + "/e"}, {"filesystem", "NTFS"}}})
             .dump();
  testsupport::EnvOverride env(platform::kVolumesSetting, dir + "/volumes.json");
  platform::VolumeMap map;
  if (Error err = map.Put({"D:", dir + "/d", "NTFS", 1})) return Fail("volume map", err);
  if (Error err = map.Put({"E:", dir + "/e", "NTFS", 1})) return Fail("volume map", err);
  platform::ScopedVolumeMap scoped(map);
  hyperv::removalPause = std::chrono::milliseconds(1);

  auto created = vdisk::Create(kDisk, size);
  if (!created) return Fail("create disk", created.error());
  if (Error err = WriteDisk(**created, size, {}, 0)) return Fail("fill disk", err);
  created->reset();
  const std::string vhdx = dir + "/d/VMs/bench/disk.vhdx";

  // The bounds, on the same bytes and in the same folder.
  std::vector<uint8_t> buf(kBlock);
  const std::string raw = dir + "/e/raw.bin";
  auto t0 = std::chrono::steady_clock::now();
  {
    UniqueFd fd(::open(raw.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644));
    for (uint64_t i = 0; i < blocks; i++) {
      auto part = std::span(buf.data(), std::min<uint64_t>(kBlock, size - i * kBlock));
      Fill(i, 0, part);
      if (::write(fd.get(), part.data(), part.size()) != ssize_t(part.size())) {
        return Fail("raw write", Error::New(std::strerror(errno)));
      }
    }
    (void)::fdatasync(fd.get());
  }
  const double W = Seconds(t0);
  std::filesystem::remove(raw);
  DropCache(vhdx);
  t0 = std::chrono::steady_clock::now();
  {
    auto d = vdisk::Open(kDisk, true);
    if (!d) return Fail("open disk", d.error());
    if (Error err = (*d)->Attach()) return Fail("attach", err);
    for (uint64_t i = 0; i < blocks; i++) {
      const uint64_t off = i * kBlock;
      auto part = std::span(buf.data(), std::min<uint64_t>(kBlock, size - off));
      if (ReadAtResult r = (*d)->ReadAt(part, off); r.err) return Fail("read disk", r.err);
    }
    if (Error err = (*d)->Close()) return Fail("close disk", err);
  }
  const double R = Seconds(t0);
  t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < blocks; i++) {
    auto part = std::span(buf.data(), std::min<uint64_t>(kBlock, size - i * kBlock));
    Fill(i, 0, part);
    (void)Sha256(std::span<const uint8_t>(part));
  }
  const double H = Seconds(t0);
  std::printf("disk %llu MiB, %llu blocks\nbounds: W %.2f s  R %.2f s  H %.2f s\n",
              static_cast<unsigned long long>(mib), static_cast<unsigned long long>(blocks), W, R,
              H);

  powershellfake::Fixture fake;
  fake.SetHost({{"host", "HV01"},
                {"next", 1},
                {"boot", "2026-12-01T00:00:00Z"},
                {"vmms", "2026-12-01T00:01:00Z"},
                {"vms", json::array({{{"id", kVM},
                                      {"name", "bench"},
                                      {"path", "D:\\VMs\\bench"},
                                      {"created", "2026-01-01T00:00:00Z"},
                                      {"state", "Running"},
                                      {"vss", {{"present", true}, {"enabled", true}, {"ok", true},
                                               {"status", json::array({"OK"})}}},
                                      {"disks", json::array({kDisk})},
                                      {"slots", json::array({{{"type", "SCSI"},
                                                              {"number", 0},
                                                              {"location", 0}}})}}})}});
  config::Config cfg;
  cfg.DataDir = dir + "/data";
  cfg.HyperV.MergeWaitMinutes = 0.001;
  cfg.HyperV.CheckpointRemoval = "destroy";
  agent::LocalOptions opts;
  opts.Root = "E:\\store";
  const hyperv::VMSummary vm{.Name = "bench", .ID = kVM, .State = "Running", .Generation = 2,
                             .Version = "10.0"};

  const Logger log = std::getenv("VB_BENCH_LOG") ? Logger::Default() : Logger();
  auto backup = [&](const char* what) -> Run {
    DropCache(vhdx);
    PhasePeakKiB();
    auto start = std::chrono::steady_clock::now();
    agent::LocalVMRun r = agent::BackupVMLocal(Context::Background(), cfg, vm, opts, log);
    Run out{Seconds(start), double(PhasePeakKiB()) / 1024, ""};
    if (r.Err || r.Res.Disks.size() != 1) {
      std::fprintf(stderr, "%s: %s\n", what, r.Err.Message().c_str());
      std::exit(1);
    }
    out.mode = r.Res.Disks[0].ReadMode;
    return out;
  };

  // The store's bound for Apply (as bench/localstore sets it): block buffers
  // and the encoder, a batch's new contents before its rollback records are
  // flushed, and the map; the process's own size before the runs on top.
  PhasePeakKiB();
  const double base_mib = double(PhasePeakKiB()) / 1024;
  const double mem_limit = base_mib + 32 + 128 + 40.0 * double(blocks) / kMiB + 16;

  Run a = backup("(a)");
  std::printf("%-44s %8.2f s  target %8.2f s (1.25 x (R+H+W) %.2f s) %s  mode %s\n",
              "(a) generation 1, read in full", a.secs, 1.25 * (R + H + W), R + H + W,
              a.secs <= 1.25 * (R + H + W) ? "ok" : "OVER", a.mode.c_str());

  std::vector<uint64_t> changed;
  for (uint64_t i = 0; i < blocks; i += 100) changed.push_back(i);
  {
    auto d = vdisk::Open(kDisk, false);
    if (!d) return Fail("open disk", d.error());
    if (Error err = WriteDisk(**d, size, changed, 1)) return Fail("change disk", err);
  }
  Run b = backup("(b)");
  Run c = backup("(c)");
  std::printf("%-44s %8.2f s  mode %s (%zu blocks)\n", "(b) 1% of the blocks changed", b.secs,
              b.mode.c_str(), changed.size());
  std::printf("%-44s %8.2f s  mode %s\n", "(c) nothing changed", c.secs, c.mode.c_str());
  const double diff = b.secs - c.secs;
  std::printf("%-44s %8.2f s  target %8.2f s (3%% of (a)) %s\n", "(b) - (c)", diff,
              0.03 * a.secs, diff <= 0.03 * a.secs ? "ok" : "OVER");
  const double peak = std::max({a.peak_mib, b.peak_mib, c.peak_mib});
  std::printf("%-44s %8.1f MiB  limit %8.1f MiB %s\n", "peak memory (VmHWM)", peak, mem_limit,
              peak <= mem_limit ? "ok" : "OVER");
  return 0;
}

}  // namespace
}  // namespace vellbrim::bench

int main(int argc, char** argv) { return vellbrim::bench::Main(argc, argv); }
