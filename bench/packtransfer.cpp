// The push of a directory job's pack set against the fake PBS server on
// 127.0.0.1, next to the two bounds that limit it (SHA-256 with N workers;
// sending over one TLS + HTTP/2 session). One generated job, a random pack
// sealed every 256 MiB, pushed in 256 MiB commit steps:
//   (a) the first push;
//   (b) a push after a rebuild with the same bytes (a new generation, every
//       chunk already on the server);
//   (c) a push after 64 MiB were appended;
//   (d) a push of the unchanged pack.
// Each prints its rate, the bytes it read from the pack and the client's
// peak memory, with the targets beside them.
//
//   packtransfer [pack MiB (1024)] [workers (4)]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/pbs_servers.h"
#include "dirbackup/catalog.h"
#include "dirbackup/packset.h"
#include "dirbackup/push.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::bench {
namespace {

constexpr int64_t kSeal = 256 * int64_t(kMiB);
constexpr int64_t kGrowth = 64 * int64_t(kMiB);

// Appends n pseudo-random bytes (no block alike, none compressible) to the
// file at path.
Error AppendRandom(const std::string& path, int64_t n, uint64_t seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("open {}", path);
  std::vector<uint64_t> buf(kMiB / 8);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (int64_t done = 0; done < n;) {
    for (uint64_t& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const size_t len = static_cast<size_t>(std::min<int64_t>(n - done, kMiB));
    if (::write(fd, buf.data(), len) != static_cast<ssize_t>(len)) {
      ::close(fd);
      return Errorf("write {}", path);
    }
    done += static_cast<int64_t>(len);
  }
  return ::close(fd) == 0 ? Error() : Errorf("close {}", path);
}

// Records one file row per MiB of [from, to), as a build would.
Error RecordRows(const std::string& catalog, int64_t from, int64_t to) {
  auto cat = dirbackup::OpenCatalog(catalog);
  if (!cat) return cat.error();
  auto tx = cat->db->Begin();
  if (!tx) return tx.error();
  for (int64_t off = from; off < to; off += kMiB) {
    dirbackup::File f;
    f.Path = fmt::format("1/data/file-{:08d}.bin", off / int64_t(kMiB));
    f.Size = std::min<int64_t>(kMiB, to - off);
    f.Offset = off;
    f.Length = f.Size;
    f.SHA256 = std::string(64, '0');
    if (Error err = cat->Upsert(f)) return err;
  }
  if (Error err = (*tx)->Commit()) return err;
  tx->reset();
  if (auto g = cat->EnsurePackGeneration(); !g) return g.error();
  return cat->Close();
}

struct Phase {
  double mibs = 0;
  int64_t read = 0;
  double peak_mib = 0;
};

int RunClient(const Servers& servers, uint64_t size, int workers) {
  const int64_t total = static_cast<int64_t>(size);
  auto c = Connect(servers.pbs_addr, servers.fingerprint);
  if (!c) return Fail("client", c.error());
  testsupport::TempDir dir(BenchBase());
  if (dir.path().empty()) return 1;
  const std::string job = dir / "job";
  std::filesystem::create_directories(job);
  const std::string tail = job + "/tree.pack";
  const std::string catalog = job + "/tree.db";
  // Sealed segments of 256 MiB; what is left stays the tail.
  {
    auto cat = dirbackup::OpenCatalog(catalog);
    if (!cat) return Fail("catalogue", cat.error());
    int k = 1;
    for (int64_t at = 0; at + kSeal < total; at += kSeal, ++k) {
      if (Error err = AppendRandom(job + "/" + dirbackup::SegmentName(k), kSeal, k))
        return Fail("pack", err);
      if (Error err = cat->recordSegment(k, kSeal, {})) return Fail("catalogue", err);
    }
    if (Error err = AppendRandom(tail, total - (k - 1) * kSeal, k)) return Fail("pack", err);
    if (Error err = cat->Close()) return Fail("catalogue", err);
  }
  if (Error err = RecordRows(catalog, 0, total)) return Fail("catalogue", err);
  std::printf("pack %lld MiB sealed every 256 MiB, commit step 256 MiB, %d workers\n",
              static_cast<long long>(total / kMiB), workers);

  auto bounds = MeasureBounds(servers, total, workers, false);
  if (!bounds) return Fail("bounds", bounds.error());

  const Logger quiet;
  auto push = [&](const char* what, int64_t rate_bytes, Phase& p) {
    dirbackup::PushOptions opt;
    opt.ID = "job";
    opt.CommitEvery = kSeal;
    opt.Workers = workers;
    opt.Log = &quiet;
    PhasePeakKiB();
    auto t0 = std::chrono::steady_clock::now();
    dirbackup::PushOutcome out =
        dirbackup::Push(Context::Background(), *c, tail, catalog, opt);
    const double secs = Seconds(t0);
    p.peak_mib = static_cast<double>(PhasePeakKiB()) / 1024;
    if (out.err) return Fail(what, out.err);
    p.mibs = static_cast<double>(rate_bytes) / kMiB / secs;
    p.read = out.stats.SealedBytesRead + out.stats.TailBytesRead;
    Print(what, rate_bytes, secs);
    std::printf("    read %.1f MiB of the pack, %d snapshot(s), uploaded %llu chunks, reused %llu;"
                " peak memory %.1f MiB\n",
                static_cast<double>(p.read) / kMiB, out.stats.Prefixes,
                static_cast<unsigned long long>(out.stats.UploadedChunk),
                static_cast<unsigned long long>(out.stats.ReusedChunks), p.peak_mib);
    return 0;
  };

  Phase a, b, cc, d;
  if (push("(a) first push", total, a)) return 1;
  {
    auto cat = dirbackup::OpenCatalog(catalog);
    if (!cat) return Fail("catalogue", cat.error());
    if (auto g = cat->NewPackGeneration(); !g) return Fail("catalogue", g.error());
    if (Error err = cat->Close()) return Fail("catalogue", err);
  }
  if (push("(b) rebuilt, same bytes, new generation", total, b)) return 1;
  if (Error err = AppendRandom(tail, kGrowth, 99)) return Fail("pack", err);
  if (Error err = RecordRows(catalog, total, total + kGrowth)) return Fail("catalogue", err);
  if (push("(c) 64 MiB appended (rate over them)", kGrowth, cc)) return 1;
  if (push("(d) unchanged", total + kGrowth, d)) return 1;

  const double cat_mib = static_cast<double>(std::filesystem::file_size(catalog)) / kMiB;
  const double mem_cap = (2.0 * workers + 4) * 4 + 64 + 2 * cat_mib;
  const double smaller = std::min(bounds->sha_mibs, bounds->send_mibs);
  auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
  std::printf("\ntargets (catalogue %.1f MiB):\n", cat_mib);
  std::printf("  (a) %.1f MiB/s >= 75%% of the smaller bound (%.1f): %s\n", a.mibs, 0.75 * smaller,
              verdict(a.mibs >= 0.75 * smaller));
  std::printf("  (b) %.1f MiB/s >= 85%% of the hashing bound (%.1f): %s\n", b.mibs,
              0.85 * bounds->sha_mibs, verdict(b.mibs >= 0.85 * bounds->sha_mibs));
  std::printf("  (c) read %.1f MiB <= 64 MiB + one chunk; %.1f MiB/s >= 50%% of (a) (%.1f): %s\n",
              static_cast<double>(cc.read) / kMiB, cc.mibs, 0.5 * a.mibs,
              verdict(cc.read <= kGrowth + int64_t(kBlock) && cc.mibs >= 0.5 * a.mibs));
  std::printf("  (d) read %lld bytes: %s\n", static_cast<long long>(d.read), verdict(d.read == 0));
  const double peak = std::max({a.peak_mib, b.peak_mib, cc.peak_mib, d.peak_mib});
  std::printf("  peak memory %.1f MiB <= (2N + 4) x 4 MiB + 64 MiB + twice the catalogue (%.1f): %s\n",
              peak, mem_cap, verdict(peak <= mem_cap));
  return 0;
}

}  // namespace
}  // namespace vellbrim::bench

int main(int argc, char** argv) {
  return vellbrim::bench::BenchMain(argc, argv, vellbrim::bench::RunClient);
}
