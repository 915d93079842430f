// VM backup speed and memory against the fake PBS server on 127.0.0.1:
// BackupVM of a fake-host VM with one VHDX disk (random data, every tenth
// block zeros) on a mapped folder, first in full, then with 1% of the blocks
// changed through the disk stand-in, then unchanged. Beside them, two
// bounds measured in the same run: UploadImage of the same bytes from a raw
// file, and the sequential read of the VHDX through vdisk::Disk::ReadAt.
// The client runs in a child process so that its peak memory is its own.
//
//   bench_vmbackup [disk MiB (1024)] [workers (4)]
//
// The fake's datastore and the disk files go to $VB_BENCH_DIR, else
// /dev/shm, else the temporary folder.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/vm_backup.h"
#include "core/block_image.h"
#include "core/unique_fd.h"
#include "pbs/backup_writer.h"
#include "pbs_servers.h"
#include "platform/volumes.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"
#include "vdisk/disk.h"

namespace vellbrim::bench {
namespace {

using nlohmann::json;

constexpr char kVM[] = "4abeda0c-5f20-4b7b-b1d3-bbff9a2fd5d7";
constexpr char kDisk[] = "D:\\VMs\\bench\\disk.vhdx";

// The content of block i: zeros for every tenth, else pseudo-random.
void FillBlock(uint64_t i, std::vector<uint8_t>& buf) {
  if (i % 10 == 9) {
    std::fill(buf.begin(), buf.end(), 0);
    return;
  }
  uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
  for (size_t k = 0; k + 8 <= buf.size(); k += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(buf.data() + k, &x, 8);
  }
}

// A raw file read by position.
class RawFile : public ImageSource {
 public:
  explicit RawFile(int fd) : fd_(fd) {}
  ReadAtResult ReadAt(std::span<uint8_t> buf, uint64_t offset) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = pread(fd_, buf.data() + done, buf.size() - done,
                        static_cast<off_t>(offset + done));
      if (n < 0) return {done, Error::New(std::strerror(errno))};
      if (n == 0) return {done, ErrEndOfData};
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }

 private:
  int fd_;
};

// Writes the disk as a VHDX through the stand-in and as a raw file.
Error MakeDisk(const std::string& raw, uint64_t size) {
  auto c = vdisk::CreateAttached(kDisk, size);
  if (!c) return c.error();
  UniqueFd fd(open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Error::New(std::strerror(errno));
  std::vector<uint8_t> buf(kBlock);
  for (uint64_t i = 0; i * kBlock < size; i++) {
    buf.resize(std::min<uint64_t>(kBlock, size - i * kBlock));
    FillBlock(i, buf);
    if (pwrite(fd.get(), buf.data(), buf.size(), static_cast<off_t>(i * kBlock)) !=
        static_cast<ssize_t>(buf.size())) {
      return Error::New("write raw file");
    }
    if (i % 10 == 9) continue;  // a fresh VHDX reads zeros already
    if (Error err = c->disk->WriteAt(buf, i * kBlock)) return err;
  }
  return c->finish(true);
}

// Changes 4 KiB in each of the given blocks through the stand-in.
Error ChangeBlocks(const std::vector<uint64_t>& blocks) {
  auto d = vdisk::Open(kDisk, false);
  if (!d) return d.error();
  if (Error err = (*d)->Attach()) return err;
  std::vector<uint8_t> data(4096, 0x5a);
  for (uint64_t b : blocks) {
    if (Error err = (*d)->WriteAt(data, b * kBlock + 8192)) return err;
  }
  return (*d)->Close();
}

struct Figure {
  double secs = 0;
  uint64_t peak_kib = 0;
};

int RunClient(const Servers& servers, uint64_t size, int workers) {
  const Context bg = Context::Background();
  auto c = Connect(servers.pbs_addr, servers.fingerprint);
  if (!c) return Fail("client", c.error());
  testsupport::TempDir dir(BenchBase());
  if (dir.path().empty()) return 1;
  std::filesystem::create_directories(dir / "d/VMs/bench/Virtual Machines");
  std::ofstream(dir / "d/VMs/bench/Virtual Machines/4ABEDA0C-5F20-4B7B-B1D3-BBFF9A2FD5D7.vmcx")
      << "vmcx";
  std::ofstream(dir / "volumes.json")
      << json::array({{{"volume", "D:"}, {"path", dir / "d"}}}).dump();
  testsupport::EnvOverride env;
  env.Set(platform::kVolumesSetting, dir / "volumes.json");
  platform::VolumeMap map;
  if (Error err = map.Put({"D:", dir / "d", "NTFS", 1})) return Fail("volume map", err);
  platform::ScopedVolumeMap volumes(std::move(map));
  const uint64_t blocks = (size + kBlock - 1) / kBlock;
  std::printf("disk %llu MiB (every tenth block zeros), %d workers, files in %s\n",
              static_cast<unsigned long long>(size / kMiB), workers, dir.path().c_str());

  const std::string raw = dir / "disk.raw";
  if (Error err = MakeDisk(raw, size)) return Fail("make the disk", err);
  powershellfake::Fixture ps;
  ps.SetHost({{"host", "HV01"},
              {"next", 1},
              {"boot", "2026-12-01T00:00:00Z"},
              {"vmms", "2026-12-01T00:01:00Z"},
              {"vms", json::array({{{"id", kVM},
                                    {"name", "bench"},
                                    {"created", "2026-01-01T00:00:00Z"},
                                    {"state", "Running"},
                                    {"path", "D:\\VMs\\bench"},
                                    {"disks", json::array({kDisk})},
                                    {"slots", json::array({{{"type", "SCSI"},
                                                            {"number", 0},
                                                            {"location", 0}}})}}})}});

  // Bound 2: the VHDX read in order through the stand-in.
  Figure read;
  {
    auto d = vdisk::Open(kDisk, true);
    if (!d) return Fail("read bound", d.error());
    if (Error err = (*d)->Attach()) return Fail("read bound", err);
    std::vector<uint8_t> buf(kBlock);
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t off = 0; off < size; off += kBlock) {
      std::span<uint8_t> s(buf.data(), std::min<uint64_t>(kBlock, size - off));
      if (Error err = (*d)->ReadAt(s, off).err) return Fail("read bound", err);
    }
    read.secs = Seconds(t0);
    (void)(*d)->Close();
  }

  config::Config cfg;
  cfg.DataDir = dir.path();
  cfg.Workers = workers;
  cfg.HyperV.RCT = true;
  cfg.HyperV.CheckpointRemoval = "reference_point_keep";
  hyperv::VMSummary vm{.Name = "bench", .ID = kVM, .State = "Running", .Generation = 2,
                       .Version = "10.0"};
  Logger quiet;
  auto backup = [&](const char* what, Figure& f) -> Error {
    // Every run needs a snapshot time of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    PhasePeakKiB();
    auto t0 = std::chrono::steady_clock::now();
    vmresult::VMResult r = agent::BackupVM(bg, cfg, *c, vm, quiet);
    f = {Seconds(t0), PhasePeakKiB()};
    if (r.Err) return r.Err.Wrap(what);
    const pbs::ImageStats& s = *r.Disks.at(0).Stats;
    std::printf("%-34s %8.2f s  read mode %-7s uploaded %llu of %llu chunks, skipped %llu; "
                "peak memory %.1f MiB\n",
                what, f.secs, r.Disks[0].ReadMode.c_str(),
                static_cast<unsigned long long>(s.UploadedChunks),
                static_cast<unsigned long long>(s.Chunks),
                static_cast<unsigned long long>(s.SkippedChunks),
                static_cast<double>(f.peak_kib) / 1024);
    return {};
  };
  // Bound 1: the same bytes uploaded from the raw file, each time into a
  // new group (no previous index). The server stores a chunk it already
  // holds faster, so the bound runs once before (a), which then meets a
  // server holding its chunks, and once after (a), meeting the same; (a)
  // is judged against the runs after it.
  int bound_group = 0;
  auto upload_raw = [&](Figure& f) -> Error {
    auto w = pbs::StartBackup(*c, bg, "vm", "rawbound" + std::to_string(bound_group++),
                              Clock::from_time_t(1700000000));
    if (!w) return w.error();
    UniqueFd fd(open(raw.c_str(), O_RDONLY | O_CLOEXEC));
    RawFile src(fd.get());
    pbs::ImageOptions opts;
    opts.Workers = workers;
    PhasePeakKiB();
    auto t0 = std::chrono::steady_clock::now();
    auto st = (*w)->UploadImage(bg, "drive-scsi0.img.fidx", src, size, opts);
    if (!st) return st.error();
    f = {Seconds(t0), PhasePeakKiB()};
    return (*w)->Finish(bg);
  };
  // Each of (a) and the bound after it is the best of two, (a) the second
  // time into a new group under another backup id prefix.
  Figure cold, first, upload, changed, unchanged;
  if (Error err = upload_raw(cold)) return Fail("upload bound", err);
  first.secs = upload.secs = 1e9;
  for (const char* prefix : {"", "again-"}) {
    cfg.HyperV.BackupIDPrefix = prefix;
    Figure a, bound;
    if (Error err = backup("(a) first backup", a)) return Fail("backup", err);
    if (Error err = upload_raw(bound)) return Fail("upload bound", err);
    if (a.secs < first.secs) first = a;
    if (bound.secs < upload.secs) upload = bound;
  }
  std::filesystem::remove(raw);

  // (b) and (c) take well under a second, so each is the best of three.
  changed.secs = unchanged.secs = 1e9;
  for (int round = 0; round < 3; round++) {
    std::vector<uint64_t> dirty;
    const uint64_t n = std::max<uint64_t>(1, blocks / 100);
    for (uint64_t i = 0; i < n; i++) dirty.push_back(i * (blocks / n) + round);
    if (Error err = ChangeBlocks(dirty)) return Fail("change blocks", err);
    Figure b, c;
    if (Error err = backup("(b) 1% of the blocks changed", b)) return Fail("backup", err);
    if (Error err = backup("(c) nothing changed", c)) return Fail("backup", err);
    if (b.secs < changed.secs) changed = b;
    if (c.secs < unchanged.secs) unchanged = c;
  }

  const double mib = static_cast<double>(size) / kMiB;
  const double bound = std::min(mib / upload.secs, mib / read.secs);
  std::printf("\nbound: UploadImage from a raw file    %8.1f MiB/s  peak memory %.1f MiB  "
              "(first run, to a server without its chunks: %.1f MiB/s)\n",
              mib / upload.secs, static_cast<double>(upload.peak_kib) / 1024, mib / cold.secs);
  std::printf("bound: VHDX read through ReadAt       %8.1f MiB/s\n", mib / read.secs);
  std::printf("(a) first backup                      %8.1f MiB/s  = %.0f%% of the smaller bound "
              "(target 85%%)\n",
              mib / first.secs, 100 * mib / first.secs / bound);
  std::printf("(c) fixed cost per VM                 %8.2f s\n", unchanged.secs);
  std::printf("(b) - (c)                             %8.2f s  = %.2f%% of (a)'s time (target at "
              "most 1.25%%)\n",
              changed.secs - unchanged.secs, 100 * (changed.secs - unchanged.secs) / first.secs);
  const uint64_t peak = std::max({first.peak_kib, changed.peak_kib, unchanged.peak_kib});
  std::printf("peak memory %.1f MiB = upload bound %+.1f MiB (target at most +16)\n",
              static_cast<double>(peak) / 1024,
              (static_cast<double>(peak) - static_cast<double>(upload.peak_kib)) / 1024);
  return 0;
}

}  // namespace
}  // namespace vellbrim::bench

int main(int argc, char** argv) {
  return vellbrim::bench::BenchMain(argc, argv, vellbrim::bench::RunClient);
}
