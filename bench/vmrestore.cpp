// VM disk restore speed and memory against the fake PBS server on
// 127.0.0.1: one image (random data, every tenth chunk zeros) restored into
// a new VHDX through the VM restore's disk step, next to the bound, the same
// archive restored into a sparse raw file in the same folder. The client
// runs in a child process so that its peak memory is its own.
//
//   bench_vmrestore [image MiB (1024)] [workers (4)]
//
// The fake's datastore goes to /dev/shm when it exists; the restored files
// go to $VB_BENCH_DIR, else the temporary folder.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/restore.h"
#include "pbs_servers.h"
#include "core/block_image.h"
#include "core/unique_fd.h"
#include "pbs/backup_reader.h"
#include "pbs/backup_writer.h"
#include "pbs/client.h"
#include "platform/memory.h"
#include "platform/volumes.h"
#include "testing/pbs_fake/fake.h"
#include "testing/support/child.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::bench {
namespace {

constexpr char kToken[] = "bench@pbs!bench";
constexpr char kArchive[] = "drive-sata0.img.fidx";

// Random blocks, each tenth one zeros, made as they are read.
class Image : public ImageSource {
 public:
  // Keeps only the size; the content of a block is computed from its number, so the image takes no
  // memory of its own.
  explicit Image(uint64_t size) : size_(size) {}
  // Picks the pattern once per call, from the block that holds offset, and starts the sequence
  // anew there. The offset must not exceed size_, since the unsigned subtraction would wrap.
  ReadAtResult ReadAt(std::span<uint8_t> buf, uint64_t offset) override {
    const size_t n = std::min<uint64_t>(buf.size(), size_ - offset);
    // Blocks 9, 19, 29 and so on are zeros.
    if (offset / kBlock % 10 == 9) {
      std::memset(buf.data(), 0, n);
    } else {
      // The + 1 keeps block 0 off a zero seed, from which the shifts and xors below would yield
      // nothing but zeros.
      uint64_t x = (offset / kBlock + 1) * 0x9E3779B97F4A7C15ull;
      for (size_t i = 0; i < n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The last copy is shorter when n is not a multiple of 8; n = 12 copies 8 bytes, then 4.
        std::memcpy(buf.data() + i, &x, std::min<size_t>(8, n - i));
      }
    }
    // The end is reported together with the bytes that were left, and only when the buffer asked
    // for more than those.
    return {n, n < buf.size() ? ErrEndOfData : Error()};
  }

 private:
  uint64_t size_;
};

// A sparse raw file written by position.
class RawFile : public WriterAt {
 public:
  // Borrows the descriptor; the UniqueFd in RunClient closes it.
  explicit RawFile(int fd) : fd_(fd) {}
  // Loops because pwrite may take only part of the data. It leaves the file position alone, so
  // concurrent calls do not disturb each other's offsets.
  Error WriteAt(std::span<const uint8_t> data, uint64_t offset) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t w = pwrite(fd_, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + done));
      if (w < 0) return Error::New(std::strerror(errno));
      done += static_cast<size_t>(w);
    }
    return {};
  }

 private:
  int fd_;
};

// Starts at values that the first measurement replaces, as secs is folded with min and peak_kib
// with max.
struct Figure {
  double secs = 1e9;
  uint64_t peak_kib = 0;
};

// Uploads the image once, then restores it both ways in each of two rounds and prints the best
// time and the highest memory peak of each way. The first failure ends the run.
int RunClient(const std::string& address, const std::string& fingerprint, uint64_t size,
              int workers, const std::string& out_dir) {
  const Context bg = Context::Background();
  pbs::Config cfg;
  cfg.Server = address;
  cfg.Datastore = "bench";
  cfg.AuthID = kToken;
  cfg.Secret = std::getenv("VB_BENCH_SECRET") ? std::getenv("VB_BENCH_SECRET") : "";
  cfg.Fingerprint = fingerprint;
  auto c = pbs::NewClient(cfg);
  if (!c) return Fail("client", c.error());
  std::printf("image %llu MiB (every tenth chunk zeros), %d workers, output in %s\n",
              static_cast<unsigned long long>(size / kMiB), workers, out_dir.c_str());

  {
    // The block ends the writer's life before the restores are measured.
    Logger quiet;
    // The type, id and time name the snapshot; StartRead below must repeat them exactly to find
    // it.
    auto w = pbs::StartBackup(*c, bg, "vm", "bench", Clock::from_time_t(1700000000), &quiet);
    if (!w) return Fail("upload", w.error());
    Image src(size);
    if (auto st = (*w)->UploadImage(bg, kArchive, src, size, {}); !st) {
      return Fail("upload", st.error());
    }
    if (Error err = (*w)->Finish(bg)) return Fail("upload", err);
  }

  // Maps D: to the output folder, so D:\vm.vhdx is the vm.vhdx removed there before each round.
  // The map has to stay in scope through both rounds.
  platform::VolumeMap map;
  if (Error err = map.Put({"D:", out_dir, "NTFS", 1})) return Fail("volume map", err);
  platform::ScopedVolumeMap volumes(std::move(map));
  Logger quiet;

  Figure bound, vhdx;
  for (int round = 0; round < 2; ++round) {
    auto r = pbs::StartRead(*c, bg, pbs::SnapshotRef{"vm", "bench", 1700000000}, &quiet);
    if (!r) return Fail("reader", r.error());
    {
      const std::string raw = out_dir + "/bound.raw";
      std::filesystem::remove(raw);
      // The result is dropped here; the reading that counts is taken after the restore.
      PhasePeakKiB();
      auto t0 = std::chrono::steady_clock::now();
      // O_EXCL insists on a new file, hence the remove above. ftruncate gives it the full length
      // without writing data, so skipped zeros can stay holes.
      UniqueFd fd(open(raw.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (fd.get() < 0 || ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        return Fail("raw file", Error::New(std::strerror(errno)));
      }
      RawFile out(fd.get());
      if (Error err = (*r)->RestoreImage(bg, kArchive, out, true, workers)) {
        return Fail("bound", err);
      }
      // The flush comes before the clock is read, so the bound includes getting the data to disk
      // and not just into the page cache.
      if (fsync(fd.get()) != 0) return Fail("raw file", Error::New(std::strerror(errno)));
      bound.secs = std::min(bound.secs, Seconds(t0));
      bound.peak_kib = std::max(bound.peak_kib, PhasePeakKiB());
      // Frees the space before the VHDX is written to the same folder.
      std::filesystem::remove(raw);
    }
    {
      // Clears the previous round's disk and its state file, so that both rounds create a new one.
      std::filesystem::remove(out_dir + "/vm.vhdx");
      std::filesystem::remove(out_dir + "/vm.vhdx.vbstate");
      PhasePeakKiB();
      auto t0 = std::chrono::steady_clock::now();
      // Fetching the index counts towards the VHDX time.
      auto index = (*r)->Index(bg, kArchive);
      if (!index) return Fail("restoreDisk", index.error());
      if (Error err = agent::restoreDisk(bg, **r, kArchive, *index, "D:\\vm.vhdx", workers, quiet)) {
        return Fail("restoreDisk", err);
      }
      vhdx.secs = std::min(vhdx.secs, Seconds(t0));
      vhdx.peak_kib = std::max(vhdx.peak_kib, PhasePeakKiB());
    }
    (*r)->Close();
  }
  // For example, 1024 MiB in 2 s prints 512.0 MiB/s; the peak is turned from KiB into MiB.
  auto print = [&](const char* what, const Figure& f) {
    std::printf("%-40s %8.1f MiB/s  (%.2f s)  peak memory %.1f MiB\n", what,
                static_cast<double>(size) / kMiB / f.secs, f.secs,
                static_cast<double>(f.peak_kib) / 1024);
  };
  print("bound: RestoreImage into a sparse raw file", bound);
  print("restoreDisk into a new VHDX", vhdx);
  // A bound of 2.0 s against 2.5 s for the VHDX prints 80%. The peaks are cast before subtracting,
  // as the unsigned difference would wrap when the VHDX needs less.
  std::printf("speed %.0f%% of the bound (target 85%%); memory %+.1f MiB over the bound "
              "(target at most +16)\n",
              100 * bound.secs / vhdx.secs,
              (static_cast<double>(vhdx.peak_kib) - static_cast<double>(bound.peak_kib)) / 1024);
  return 0;
}

// Keeps the fake server in this process and runs the same program again as the client. Returns 0
// only if that child exits with 0 within the 24 hours.
int RunServer(const char* self, uint64_t size_mib, int workers) {
  // The factor repeats the 32-bit random number in both halves of the 64-bit one: 0x0000abcd
  // becomes 0000abcd0000abcd.
  std::string secret = fmt::format("{:016x}", std::random_device{}() * 0x100000001ull);
  std::error_code ec;
  // Both folders are declared before the server and the child, so they are destroyed after them.
  testsupport::TempDir store(std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "");
  testsupport::TempDir out(std::getenv("VB_BENCH_DIR") ? std::getenv("VB_BENCH_DIR") : "");
  if (store.path().empty() || out.path().empty()) return 1;
  pbsfake::FakeOptions opts;
  opts.root = store / "store";
  opts.store = "bench";
  opts.tokens = {{kToken, secret}};
  auto fake = pbsfake::Fake::Start(opts);
  if (!fake) return Fail("fake server", fake.error());

  testsupport::ChildOptions child;
  child.program = self;
  // The order must match the argv positions main reads in client mode.
  child.args = {"--client",          (*fake)->address(),     (*fake)->fingerprint(),
                std::to_string(size_mib), std::to_string(workers), out.path()};
  child.env = {{"VB_BENCH_SECRET", secret}};
  auto client = testsupport::Child::Start(child);
  if (!client) return Fail("client", client.error());
  std::optional<testsupport::ExitStatus> st = (*client)->Wait(std::chrono::hours(24));
  return st && st->code == 0 ? 0 : 1;
}

}  // namespace
}  // namespace vellbrim::bench

int main(int argc, char** argv) {
  using namespace vellbrim::bench;
  // Seven arguments are the program, the flag and the five values RunServer passes.
  if (argc == 7 && std::string(argv[1]) == "--client") {
    // Called before the client does any work, so it is in force for both measured restores.
    vellbrim::platform::ReturnLargeBuffersToSystem();
    return RunClient(argv[2], argv[3], std::stoull(argv[4]) * kMiB, std::stoi(argv[5]), argv[6]);
  }
  const uint64_t size_mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const int workers = argc > 2 ? std::stoi(argv[2]) : 4;
  // Names the running binary whatever the working folder or PATH.
  return RunServer("/proc/self/exe", size_mib, workers);
}
