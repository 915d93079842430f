/*
 * Takes a small disk through a store's whole life on a real volume and stops at the first step
 * that goes wrong. run() inspects the volume, probes an absent drive, opens the target and hands
 * it to steps(), which writes three generations, interrupts the third, recovers and prunes. The
 * expected contents of each generation are kept in memory as plain strings, and comparePoint
 * checks the store's answers against them byte for byte. The order of the steps matters, since
 * each one builds on the generation the previous one left behind.
 */
#include "local/selftest.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "core/block_image.h"
#include "core/encoding.h"
#include "core/gotext.h"
#include "core/syserror.h"
#include "local/point_reader.h"
#include "local/store_files.h"
#include "local/volume.h"
#include "local/volume_target.h"
#include "local/vm.h"
#include "platform/winpath.h"

namespace vellbrim::local {

namespace {

using steady = std::chrono::steady_clock;

// Adding half a unit before the truncating division rounds to the nearest unit: in milliseconds,
// 1,499 µs becomes 1 ms and 1,500 µs becomes 2 ms.
Duration roundTo(Duration d, Duration unit) { return (d + unit / 2) / unit * unit; }
std::string ms(Duration d) { return FormatDuration(roundTo(d, std::chrono::milliseconds(1))); }

// "[1 2]".
std::string listText(const std::vector<uint64_t>& v) {
  return fmt::format("[{}]", fmt::join(v, " "));
}

// Fills block i with 16 + i, except block 1, left zero.
void testFill(int i, std::span<uint8_t> b) {
  if (i != 1) std::fill(b.begin(), b.end(), static_cast<uint8_t>(16 + i));
}

// img is taken by value, so the caller's image stays as it was and each generation can be derived
// from the last. blockLen shortens the fill for a partial last block: block 2 of a 9 MiB image
// gets 1 MiB, not 4.
std::string withBytes(std::string img, uint64_t block, uint8_t v) {
  const uint64_t len = blockLen(img.size(), block);
  std::fill_n(img.begin() + static_cast<int64_t>(block * BlockSize), len, static_cast<char>(v));
  return img;
}

// One run of the test. log_ is a reference, so the LogFunc passed in has to outlive the object;
// SelfTest meets this by using a temporary within a single call.
class selfTest {
 public:
  selfTest(std::string_view root, bool keep, const LogFunc& log)
      : root_(root), keep_(keep), log_(log) {}

  Error run();

 private:
  template <typename... A>
  void logf(fmt::format_string<A...> f, A&&... args) {
    // An empty LogFunc is allowed and makes the run silent; calling it unchecked would throw
    // std::bad_function_call.
    if (log_) log_(fmt::format(f, std::forward<A>(args)...));
  }
  Error steps(Target& t);

  std::string root_;
  bool keep_;
  const LogFunc& log_;
  steady::time_point start_;
  // Set by run() before steps() is called; steps() builds its paths from it.
  std::string folder_;
};

Error selfTest::run() {
  start_ = steady::now();
  // Comes before any log line or write, so a refused root leaves no trace.
  Inspected vol = InspectVolume(root_);
  if (vol.err) return vol.err.Wrap("inspect volume");
  logf("volume      : {}", vol.info.Root);
  logf("filesystem  : {} ({})", vol.info.FileSystem, vol.info.DriveType);
  logf("free / total: {:.1f} GiB / {:.1f} GiB", static_cast<double>(vol.info.FreeBytes) / (1 << 30),
       static_cast<double>(vol.info.TotalBytes) / (1 << 30));

  std::string probed;
  if (Error e = probeAbsentVolume(probed)) {
    logf("absent test : FAILED on {}: {}", probed, e.Message());
    return e.Wrap("absent-volume handling");
  }
  // An empty name means that all the candidate drives exist, so there was nothing to probe and no
  // line is logged.
  if (!probed.empty()) logf("absent test : {} reported ErrTargetAbsent, as intended", probed);

  Result<std::shared_ptr<VolumeTarget>> t = OpenVolumeTarget(root_);
  if (!t) return t.error().Wrap("open volume target");
  folder_ = "selftest-" + randomHex(4);
  // The folder name is normally fresh, but randomHex falls back to zeros, and then
  // "selftest-00000000" may still be there from an earlier run with keep set. Clearing it first
  // gives CreateVM an empty start.
  if (Error e = removeAll(**t, folder_)) return e.Wrap("clean");
  // The result is held back rather than returned at once, so that the folder is also removed after
  // a failed step. A cleanup failure is only logged and doesn't change the result.
  Error result = steps(**t);
  if (!keep_) {
    if (Error e = removeAll(**t, folder_)) {
      logf("cleanup     : FAILED to remove {}: {}", platform::JoinPath(root_, folder_),
           e.Message());
    }
  }
  return result;
}

Error selfTest::steps(Target& t) {
  // CreateVM wants a shared_ptr, but run() owns the target, hence the deleter that does nothing.
  // Whatever holds this pointer must be gone before run() lets go of its target.
  std::shared_ptr<Target> shared(&t, [](Target*) {});
  Result<VM> vm = CreateVM(shared, folder_, "selftest", "store-" + randomHex(8));
  if (!vm) return vm.error().Wrap("create vm");
  Result<Disk> disk = vm->CreateDisk("scsi0-0");
  if (!disk) return disk.error().Wrap("create disk");

  // 9 MiB in three blocks: 4 MiB of 0x10, 4 MiB of zeros and a 1 MiB tail of 0x12. The second
  // image changes blocks 0 and 2, and the third changes only block 1, on top of the second.
  const std::string img1 = selImage(3, 1 << 20, testFill);
  const std::string img2 = withBytes(withBytes(img1, 0, 0xA5), 2, 0x5A);
  const std::string img3 = withBytes(img2, 1, 0x3C);

  // No dirty list is given, so this is the full copy. Only blocks 0 and 2 hold data, which makes 4
  // + 1 = 5 MiB written.
  memChange gen1(img1, std::nullopt, "rct-gen1");
  ApplyResult r1;
  steady::time_point t0 = steady::now();
  if (Error e = disk->Apply(1, gen1, {}, r1)) return e.Wrap("apply gen1");
  Duration took = steady::now() - t0;
  logf("gen1 full   : {} blocks, {:.1f} MiB written in {} ({:.1f} MiB/s)", r1.BlocksWritten,
       mib(r1.BytesWritten), ms(took), rate(r1.BytesWritten, took));

  if (Error e = measureFlush(t, log_)) return e;

  const std::string img_path =
      platform::JoinPath(root_, folder_ + "\\scsi0-0\\current.img");
  const int64_t logical = static_cast<int64_t>(img1.size());
  if (Result<int64_t> alloc = allocBytes(img_path); !alloc) {
    logf("image       : logical {:.2f} MiB, allocation unreadable: {}", mib(logical),
         alloc.error().Message());
  } else {
    logf("image       : logical {:.2f} MiB, allocated {:.2f} MiB (hole {:.2f} MiB)", mib(logical),
         mib(*alloc), mib(logical - *alloc));
    // Block 1 is all zeros, so with a hole in its place the file takes up about 5 of its 9 MiB. An
    // allocation as large as the logical size means the zeros were stored. An allocation that
    // can't be read is logged and doesn't fail the test.
    if (*alloc >= logical) {
      return Errorf(
          "image allocated {} bytes for {} logical: zero blocks are being written, not hole "
          "punched",
          *alloc, logical);
    }
  }

  memChange gen2(img2, std::vector<uint64_t>{0, 2}, "rct-gen2");
  ApplyResult r2;
  t0 = steady::now();
  if (Error e = disk->Apply(2, gen2, {}, r2)) return e.Wrap("apply gen2");
  logf("gen2 change : {} written, {} skipped, {:.1f} MiB read, {:.1f} MiB rollback, {}",
       r2.BlocksWritten, r2.BlocksSkipped, mib(r2.BytesRead), mib(r2.RollbackFileBytes),
       ms(steady::now() - t0));
  if (r2.BlocksWritten != 2) return Errorf("gen2 wrote {} blocks, expected 2", r2.BlocksWritten);

  if (Error e = comparePoint(*disk, 2, img2)) return e.Wrap("gen2 read back");
  // Generation 1 is read after blocks 0 and 2 have been overwritten, so it matches only if their
  // earlier contents were preserved.
  if (Error e = comparePoint(*disk, 1, img1)) return e.Wrap("gen1 read back");
  logf("point reads : gen1 and gen2 both byte-identical");

  memChange crash(img3, std::vector<uint64_t>{1}, "rct-gen3");
  ApplyResult r3;
  ApplyOptions crash_opts;
  crash_opts.CrashPhase = 2;
  crash_opts.SyncEvery = 1;
  Error injected = disk->Apply(3, crash, crash_opts, r3);
  // A success fails the test here just as a different error does, because the recovery below would
  // then have nothing to prove.
  if (!Is(injected, errInjectedCrash)) {
    return Errorf("crash injection returned {}, expected an injected crash",
                  injected ? injected.Message() : "<nil>");
  }

  // Recovery runs on a newly opened Disk, not on the one whose Apply was cut short, so it has to
  // work from what reached the volume.
  Result<Disk> again = vm->OpenDisk("scsi0-0");
  if (!again) return again.error().Wrap("reopen after crash");
  int replayed = 0;
  if (Error e = again->Recover(replayed)) return e.Wrap("recover");
  // The interrupted generation 3 must not count: the disk has to be back at 2 with the contents of
  // img2.
  if (again->Generation() != 2) {
    return Errorf("generation {} after recovery, expected 2", again->Generation());
  }
  if (Error e = comparePoint(*again, 2, img2)) return e.Wrap("gen2 after recovery");
  logf("crash       : {} blocks replayed, gen2 intact, txn cleared", replayed);

  // The same change is applied again to the recovered disk and then read through another fresh
  // Disk, which shows that the new state was stored and not just held in memory.
  memChange gen3(img3, std::vector<uint64_t>{1}, "rct-gen3");
  if (Error e = again->Apply(3, gen3, {}, r3)) return e.Wrap("re-apply gen3");
  Result<Disk> reopened = vm->OpenDisk("scsi0-0");
  if (!reopened) return reopened.error().Wrap("reopen");
  if (Error e = comparePoint(*reopened, 3, img3)) return e.Wrap("gen3 read back");
  logf("gen3 re-run : clean, content verified");

  std::vector<uint64_t> removed;
  if (Error e = reopened->Prune(1, removed)) return e.Wrap("prune");
  Result<Disk> pruned = vm->OpenDisk("scsi0-0");
  if (!pruned) return pruned.error().Wrap("reopen after prune");
  // A reader that opens is the failure here: generation 1 must be gone after the prune.
  if (pruned->PointReader(1)) return Error::New("a pruned generation still opened");
  logf("prune       : removed {}, oldest restorable {}", listText(removed),
       pruned->Meta().OldestGeneration);
  logf("total       : {}", ms(steady::now() - start_));
  return {};
}

}  // namespace

Error SelfTest(std::string_view store_root, bool keep, const LogFunc& log) {
  return selfTest(store_root, keep, log).run();
}

// The buffer is zeroed first, so a short copy leaves zeros behind it. The offset test also keeps
// the subtraction from wrapping for a block past the end.
Error memChange::ReadBlock(uint64_t i, std::span<uint8_t> buf) {
  std::fill(buf.begin(), buf.end(), 0);
  const uint64_t off = i * BlockSize;
  if (off < img_.size()) {
    std::memcpy(buf.data(), img_.data() + off, std::min<uint64_t>(buf.size(), img_.size() - off));
  }
  return {};
}

// Three blocks with a 1 MiB tail give 2 × 4 + 1 = 9 MiB. The string starts out as zeros, so a
// block that fill leaves alone reads as a zero block. A count of 0 or less returns early, before
// blocks - 1 could wrap as unsigned.
std::string selImage(int blocks, uint64_t tail,
                     const std::function<void(int, std::span<uint8_t>)>& fill) {
  if (blocks <= 0) return {};
  const uint64_t size = tail > 0 ? uint64_t(blocks - 1) * BlockSize + tail
                                 : uint64_t(blocks) * BlockSize;
  std::string img(size, '\0');
  for (int i = 0; i < blocks; ++i) {
    fill(i, std::span(reinterpret_cast<uint8_t*>(img.data()) + uint64_t(i) * BlockSize,
                      blockLen(size, i)));
  }
  return img;
}

Error comparePoint(Disk& d, uint64_t g, std::string_view want) {
  Result<std::unique_ptr<PointReader>> r = d.PointReader(g);
  if (!r) return r.error();
  std::vector<uint8_t> got((*r)->Size());
  IoResult res = (*r)->ReadAt(got, 0);
  // End of data is accepted only for an empty point, where there is nothing to read.
  if (res.err && !(Is(res.err, ErrEndOfData) && got.empty())) return res.err;
  if (got.size() == want.size() && std::memcmp(got.data(), want.data(), got.size()) == 0) {
    return {};
  }
  // Reached only on a mismatch. Extra bytes in got count as a difference at want's length: 5 bytes
  // against a matching 3 report byte 3. If got is just a shorter prefix of want, the loop finds
  // nothing and the length message is used.
  for (size_t i = 0; i < got.size(); ++i) {
    if (i >= want.size() || static_cast<uint8_t>(want[i]) != got[i]) {
      return Errorf("first difference at byte {} (got 0x{:02x})", i, got[i]);
    }
  }
  return Errorf("length differs: got {}, want {}", got.size(), want.size());
}

Error measureFlush(Target& t, const LogFunc& log) {
  Result<std::unique_ptr<File>> f = t.Create("flush-probe.bin");
  if (!f) return f.error().Wrap("flush probe");
  std::vector<uint8_t> buf(BlockSize, 0x5A);
  const steady::time_point t0 = steady::now();
  for (int i = 0; i < 10; ++i) {
    if (IoResult r = (*f)->WriteAt(buf, int64_t{i} * BlockSize); r.err) {
      (void)(*f)->Close();
      return r.err.Wrap("flush probe write");
    }
    // Syncing inside the loop puts the flush of each block into the measured time; without it the
    // figure could reflect only the system's cache.
    if (Error e = (*f)->Sync()) {
      (void)(*f)->Close();
      return e.Wrap("flush probe sync");
    }
  }
  const Duration each = roundTo((steady::now() - t0) / 10, std::chrono::microseconds(1));
  if (log) {
    log(fmt::format("flush       : 4 MiB + FlushFileBuffers takes {} per write",
                    FormatDuration(each)));
  }
  if (Error e = (*f)->Truncate(0)) {
    (void)(*f)->Close();
    return e;
  }
  if (Error e = (*f)->Close()) return e;
  return t.Remove("flush-probe.bin");
}

// A drive whose host path can't be resolved counts as absent, just like one where stat fails.
// drive is set before the inspection, so the caller can name it when the check fails.
Error probeAbsentVolume(std::string& drive) {
  drive.clear();
  for (const char* d : {"Z:", "Y:", "X:"}) {
    Result<std::string> host = platform::HostFile(std::string(d) + "\\");
    struct stat st;
    if (host && ::stat(host->c_str(), &st) == 0) continue;
    drive = d;
    Inspected got = InspectVolume(drive + "\\vellbrim-absent-probe");
    if (!got.err) return Errorf("{} reported a volume but does not exist", drive);
    if (!Is(got.err, ErrTargetAbsent)) {
      return Errorf("{} gave {}, expected ErrTargetAbsent", drive, got.err.Message());
    }
    return {};
  }
  return {};
}

std::string randomHex(size_t n) {
  std::vector<uint8_t> b(n);
  if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) return std::string(2 * n, '0');
  return HexEncode(b);
}

Result<int64_t> allocBytes(const std::string& path) {
  Result<std::string> host = platform::HostFile(path);
  if (!host) return Fail(host.error());
  struct stat st;
  if (::stat(host->c_str(), &st) != 0) return Fail(ErrnoError(errno, "stat", path));
  // On Linux st_blocks counts units of 512 bytes whatever the filesystem's block size: 10,240
  // units are 5 MiB.
  return static_cast<int64_t>(st.st_blocks) * 512;
}

double mib(int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

double rate(int64_t bytes, Duration d) {
  if (d <= Duration::zero()) return 0;
  return mib(bytes) / std::chrono::duration<double>(d).count();
}

// Works depth first, so a folder is empty by the time it is removed itself. A failed List is not
// reported; the Remove that follows decides whether there is a problem.
Error removeAll(Target& t, std::string_view name) {
  if (Result<std::vector<std::string>> entries = t.List(name)) {
    for (const std::string& e : *entries) {
      if (Error err = removeAll(t, storeName(name, e))) return err;
    }
  }
  if (Error e = t.Remove(name); e && !Is(e, ErrTargetAbsent)) return e;
  return {};
}

}  // namespace vellbrim::local
