// The push of a directory job's pack set against the fake PBS server on
// 127.0.0.1, next to the two bounds that limit it (SHA-256 with N workers;
// sending over one TLS + HTTP/2 session). One generated job, a random pack
// sealed every 256 MiB, pushed in 256 MiB commit steps:
//   (a) the first push;
//   (b) a push after a rebuild with the same bytes (a new generation, every
//       chunk already on the server);
//   (c) a push after 64 MiB were appended;
//   (d) a push of the unchanged pack;
//   (d2) the same with a catalogue of 500,000 files, which goes as an image:
//       its peak memory within 32 MiB of (d)'s.
// Each prints its rate, the bytes it read from the pack and the client's
// peak memory, with the targets beside them.
// Then the restores from the server, over a format-2 pack of the same size
// built by the engine from random files and pushed:
//   (e) FetchTree's download phase, next to receiving over one session,
//       SHA-256 with 8 workers and one flushed sequential write of the
//       image's size; its rebuild phase next to the serial bound 1/(1/W+1/C)
//       of that tree;
//   (f) FetchFile of a file inside one chunk, next to downloading the
//       catalogue alone and one chunk.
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
#include "bench/restore_bounds.h"
#include "dirbackup/build.h"
#include "dirbackup/catalog.h"
#include "dirbackup/packset.h"
#include "dirbackup/push.h"
#include "dirbackup/restore_fetch.h"
#include "pbs/backup_reader.h"
#include "platform/volumes.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::bench {
namespace {

constexpr int64_t kSeal = 256 * int64_t(kMiB);
constexpr int64_t kGrowth = 64 * int64_t(kMiB);
constexpr int kManyFiles = 500000;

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

// Records n files of 2 KiB each within the pack's total bytes, with paths
// and digests like a build's, so that the catalogue is as large as a real
// job's of n files.
Error RecordManyFiles(const std::string& catalog, int n, int64_t total) {
  auto cat = dirbackup::OpenCatalog(catalog);
  if (!cat) return cat.error();
  auto tx = cat->db->Begin();
  if (!tx) return tx.error();
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < n; ++i) {
    std::string digest;
    for (int w = 0; w < 4; ++w) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      digest += fmt::format("{:016x}", x);
    }
    dirbackup::File f;
    f.Path = fmt::format("1/users/u{:03d}/projects/p{:04d}/src/module-{:06d}.cpp", i % 97,
                         i % 1013, i);
    f.Size = 2048;
    f.Offset = int64_t{2048} * i % (total / 2048 * 2048);
    f.Length = f.Size;
    f.SHA256 = digest;
    if (Error err = cat->Upsert(f)) return err;
  }
  if (Error err = (*tx)->Commit()) return err;
  tx->reset();
  return cat->Close();
}

// Writes n bytes to a new file at path in 1 MiB writes and flushes it; the
// seconds it took.
Result<double> SequentialWrite(const std::string& path, int64_t n) {
  const std::vector<uint8_t> buf(kMiB, 0x5a);
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("open {}", path));
  for (int64_t done = 0; done < n;) {
    const size_t len = static_cast<size_t>(std::min<int64_t>(n - done, kMiB));
    if (::write(fd, buf.data(), len) != static_cast<ssize_t>(len)) {
      ::close(fd);
      return Fail(Errorf("write {}", path));
    }
    done += static_cast<int64_t>(len);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return Fail(Errorf("flush {}", path));
  return Seconds(t0);
}

// A format-2 job of 16 random files of total / 16 bytes and one small
// file, built by the engine from src into job and pushed as host/fetch.
Error BuildAndPushV2(const pbs::Client& c, const std::string& src, const std::string& job,
                     int64_t total) {
  std::filesystem::create_directories(src);
  std::filesystem::create_directories(job);
  for (int i = 0; i < 16; ++i) {
    if (Error err = AppendRandom(fmt::format("{}/file-{:02d}.bin", src, i), total / 16, 200 + i)) {
      return err;
    }
  }
  if (Error err = AppendRandom(src + "/small.bin", 64 << 10, 300)) return err;
  auto root = platform::WindowsPathOf(src);
  if (!root) return root.error();
  auto cat = dirbackup::OpenCatalog(job + "/tree.db");
  if (!cat) return cat.error();
  auto plan = cat->PlanRoots({*root});
  if (!plan) return plan.error();
  if (Error err = cat->ApplyRootPlan(*plan)) return err;
  dirbackup::BuildOutcome b =
      dirbackup::BuildRootsWith(Context::Background(), *cat, job + "/tree.pack", plan->Roots,
                                dirbackup::BuildOptions{.PackFormat = 2});
  if (b.err) return b.err;
  if (Error err = cat->Close()) return err;
  const Logger quiet;
  dirbackup::PushOptions opt;
  opt.ID = "fetch";
  opt.Log = &quiet;
  return dirbackup::Push(Context::Background(), c, job + "/tree.pack", job + "/tree.db", opt).err;
}

// The serial bound 1/(1/W+1/C) of the job's tree, in MiB/s.
Result<double> SerialBound(const std::string& job, const std::string& scratch) {
  auto cat = dirbackup::OpenCatalog(job + "/tree.db");
  if (!cat) return Fail(cat.error());
  auto w = WriteBound(*cat, scratch);
  std::filesystem::remove_all(scratch);
  auto set = dirbackup::OpenPackSet(job + "/tree.pack");
  Result<BoundRun> cb = set ? CheckBound(*cat, **set) : Fail(set.error());
  if (set) (void)(*set)->Close();
  (void)cat->Close();
  if (!w) return Fail(w.error());
  if (!cb) return Fail(cb.error());
  Print("bound: W, the tree's files written", static_cast<uint64_t>(w->bytes), w->secs);
  Print("bound: C, the tree's checks", static_cast<uint64_t>(cb->bytes), cb->secs);
  return 1 / (w->secs / (static_cast<double>(w->bytes) / kMiB) +
              cb->secs / (static_cast<double>(cb->bytes) / kMiB));
}

// The seconds of downloading the catalogue alone, and of one chunk, each
// through a session of its own.
Result<std::pair<double, double>> CatalogueAndChunk(const pbs::Client& c,
                                                    const pbs::SnapshotRef& ref) {
  const Context bg = Context::Background();
  auto t0 = std::chrono::steady_clock::now();
  {
    auto r = pbs::StartRead(c, bg, ref);
    if (!r) return Fail(r.error());
    if (auto b = (*r)->Blob(bg, dirbackup::kCatalogueBlob); !b) return Fail(b.error());
  }
  const double cat_secs = Seconds(t0);
  auto r = pbs::StartRead(c, bg, ref);
  if (!r) return Fail(r.error());
  auto idx = dirbackup::fetchIndex(bg, **r, dirbackup::kPushArchive, "index");
  if (!idx) return Fail(idx.error());
  t0 = std::chrono::steady_clock::now();
  if (auto ch = (*r)->Chunk(bg, idx->Digests.back()); !ch) return Fail(ch.error());
  return std::pair{cat_secs, Seconds(t0)};
}

// The restores' rows, (e) and (f), with their targets.
int FetchRows(const Servers& servers, const pbs::Client& c, const std::string& dir,
              int64_t total) {
  const std::string job = dir + "/fetchjob";
  if (Error err = BuildAndPushV2(c, dir + "/src", job, total)) return Fail("format-2 job", err);
  const auto image = static_cast<int64_t>(std::filesystem::file_size(job + "/tree.pack"));
  std::printf("\nformat-2 pack of %.1f MiB pushed as host/fetch; restores from it:\n",
              static_cast<double>(image) / kMiB);
  auto bounds = MeasureBounds(servers, static_cast<uint64_t>(image), dirbackup::kTreeFetchWorkers,
                              true);
  if (!bounds) return Fail("bounds", bounds.error());
  auto write_secs = SequentialWrite(dir + "/write-bound", image);
  std::filesystem::remove(dir + "/write-bound");
  if (!write_secs) return Fail("write bound", write_secs.error());
  Print("bound: one flushed sequential write of the image", static_cast<uint64_t>(image),
        *write_secs);
  auto serial = SerialBound(job, dir + "/wbound");
  if (!serial) return Fail("serial bound", serial.error());

  // The scratch folders go where the benchmark keeps its data.
  testsupport::EnvOverride tmpdir("TMPDIR", dir);
  const Logger quiet;
  dirbackup::FetchOptions opt;
  opt.ID = "fetch";
  opt.Log = &quiet;
  PhasePeakKiB();
  dirbackup::FetchTreeOutcome t = dirbackup::FetchTree(Context::Background(), c, opt, dir + "/out");
  const double tree_peak = static_cast<double>(PhasePeakKiB()) / 1024;
  std::filesystem::remove_all(dir + "/out");
  if (t.err) return Fail("FetchTree", t.err);
  const double dl_secs = std::chrono::duration<double>(t.tree.Download).count();
  const double rb_secs = std::chrono::duration<double>(t.tree.Rebuild).count();
  Print("(e) FetchTree download phase", static_cast<uint64_t>(t.tree.ArchiveBytes), dl_secs);
  Print("(e) FetchTree rebuild phase", static_cast<uint64_t>(t.tree.Bytes), rb_secs);
  std::printf("    peak memory %.1f MiB\n", tree_peak);

  auto cc = CatalogueAndChunk(c, {"host", "fetch", t.tree.Snapshot});
  if (!cc) return Fail("catalogue and chunk", cc.error());
  PhasePeakKiB();
  const auto t0 = std::chrono::steady_clock::now();
  dirbackup::FetchFileOutcome f =
      dirbackup::FetchFile(Context::Background(), c, opt, "1/small.bin", dir + "/small.bin");
  const double file_secs = Seconds(t0);
  const double file_peak = static_cast<double>(PhasePeakKiB()) / 1024;
  std::filesystem::remove(dir + "/small.bin");
  if (f.err) return Fail("FetchFile", f.err);
  const auto [cat_secs, chunk_secs] = *cc;
  std::printf("  (f) FetchFile of a 64 KiB file: %.3f s, %d chunk(s) read, peak memory %.1f MiB;"
              " the catalogue alone %.3f s, one chunk %.3f s\n",
              file_secs, f.file.ChunksRead, file_peak, cat_secs, chunk_secs);

  const double dl = static_cast<double>(t.tree.ArchiveBytes) / kMiB / dl_secs;
  const double rb = static_cast<double>(t.tree.Bytes) / kMiB / rb_secs;
  const double write_bound = static_cast<double>(image) / kMiB / *write_secs;
  const double smallest = std::min({bounds->recv_mibs, bounds->sha_mibs, write_bound});
  auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
  std::printf("\ntargets of the restores:\n");
  std::printf("  (e) download %.1f MiB/s >= 70%% of the smallest bound (%.1f): %s\n", dl,
              0.7 * smallest, verdict(dl >= 0.7 * smallest));
  std::printf("  (e) rebuild %.1f MiB/s >= 80%% of 1/(1/W+1/C) (%.1f): %s\n", rb, 0.8 * *serial,
              verdict(rb >= 0.8 * *serial));
  const double file_cap = 1.5 * (cat_secs + chunk_secs);
  std::printf("  (f) %.3f s <= 1.5 x (catalogue + one chunk) (%.3f s): %s\n", file_secs, file_cap,
              verdict(file_secs <= file_cap));
  std::printf("  FetchTree peak %.1f MiB <= 8 x 2 x 4 MiB + 64 MiB (128): %s\n", tree_peak,
              verdict(tree_peak <= 128));
  std::printf("  FetchFile peak %.1f MiB <= 8 chunks + 64 MiB (96): %s\n", file_peak,
              verdict(file_peak <= 96));
  return 0;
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
  const double small_cat_mib = static_cast<double>(std::filesystem::file_size(catalog)) / kMiB;
  Phase d2;
  if (Error err = RecordManyFiles(catalog, kManyFiles, total + kGrowth)) return Fail("catalogue", err);
  const double big_cat_mib = static_cast<double>(std::filesystem::file_size(catalog)) / kMiB;
  if (push("(d2) unchanged, a catalogue of 500,000 files", total + kGrowth, d2)) return 1;

  const double cat_mib = small_cat_mib;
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
  std::printf("  (d2) catalogue %.1f MiB: peak memory %.1f MiB <= (d) %.1f MiB + 32 MiB: %s\n",
              big_cat_mib, d2.peak_mib, d.peak_mib, verdict(d2.peak_mib <= d.peak_mib + 32));
  // The pushed pack is on the server now; its local copy makes room.
  std::filesystem::remove_all(job);
  return FetchRows(servers, *c, dir.path(), total);
}

}  // namespace
}  // namespace vellbrim::bench

int main(int argc, char** argv) {
  return vellbrim::bench::BenchMain(argc, argv, vellbrim::bench::RunClient);
}
