// Pack maintenance speed and memory on engine-built packs, next to the
// bounds measured in the same run:
//   V   every sealed segment read with 1 MiB preads and hashed (SHA-256),
//       one pass, one thread;
//   V2  the same over format-2 blocks, compressed ones decoded with zstd;
//   C   a plain 1 MiB read/write copy of one seal with fsync;
//   K   the same copy with copy_file_range.
// Rows: the scrub of each format against V and V2; a scrub with a 1 GiB
// budget and what it read; the split of a monolithic format-1 pack against
// 1/(1/C + 2/V), through the client and through a copy_file_range hook;
// the peak memory of each scrub and split above the child's own baseline.
// Then the repack of each format's set at a 2 GiB seal with two restore
// points and the working catalogue: its copy phase against 1/(1/C + 1/H)
// (H: SHA-256 in memory, one thread), its verify phase against V, its
// catalogue phase against one VACUUM INTO and integrity_check of each
// catalogue, its peak memory, and `vellbrim pack-repack` on the same set
// against the run in this process.
//
//   packmaint [pack MiB (4096)]
//
// The tree (half random, half compressible files of 64 MiB) and the packs go
// to $VB_BENCH_DIR, else the temporary folder, and are removed at the end.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/hash.h"
#include "dirbackup/appender.h"
#include "dirbackup/build.h"
#include "dirbackup/catalog.h"
#include "dirbackup/packset.h"
#include "dirbackup/repack_run.h"
#include "dirbackup/scrub.h"
#include "dirbackup/split.h"
#include "dirbackup/writer.h"
#include "platform/volumes.h"
#include "testing/support/data.h"

namespace vellbrim::bench {
namespace {

using namespace vellbrim::dirbackup;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kFileBytes = 64 * kMiB;

std::string& BenchDir() {
  static std::string dir;
  return dir;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "packmaint bench: %s\n", what.c_str());
  std::error_code ec;
  if (!BenchDir().empty()) std::filesystem::remove_all(BenchDir(), ec);
  std::exit(1);
}

void Check(const Error& err, const std::string& step) {
  if (err) Die(step + ": " + err.Message());
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

uint64_t PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// What a child measured: seconds, bytes, and its peak memory above the
// peak it had when the work began, in KiB.
struct Measured {
  double secs = 0;
  int64_t bytes = 0;
  int64_t peak_kib = 0;
  // A repack's phases, ended by its progress calls.
  double copy_secs = 0, verify_secs = 0, catalogue_secs = 0;
};

// The repack's copy and verify phases as its progress calls end them.
double phases[2];

// Runs work in a child process of its own, so that its peak memory is its
// own; work returns the bytes it handled.
Measured InChild(const std::function<int64_t()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) Die("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const uint64_t base = PeakKiB();
    const auto t = std::chrono::steady_clock::now();
    const int64_t bytes = work();
    Measured m{Since(t), bytes, static_cast<int64_t>(PeakKiB() - base)};
    m.copy_secs = phases[0];
    m.verify_secs = phases[1];
    m.catalogue_secs = m.secs - phases[0] - phases[1];
    if (::write(fds[1], &m, sizeof m) != sizeof m) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  Measured m;
  const bool got = ::read(fds[0], &m, sizeof m) == sizeof m;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("a measured child failed");
  return m;
}

double MiBs(int64_t bytes, double secs) { return static_cast<double>(bytes) / kMiB / secs; }

void Row(const char* what, double got, double bound, double share) {
  std::printf("%-44s %9.1f MiB/s  bound %9.1f  %5.1f%%  (target >= %.0f%%) %s\n", what, got,
              bound, 100 * got / bound, 100 * share, got >= share * bound ? "ok" : "BELOW");
}

// Reads a file once, so that the timed runs find it in the page cache.
void Warm(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<char> buf(kMiB);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

std::vector<std::string> SegmentsOf(const std::string& job) {
  Result<std::vector<Segment>> segs = listSegments(nullptr, job);
  if (!segs) Die(segs.error().Message());
  std::vector<std::string> out;
  for (const Segment& s : *segs) out.push_back(s.Path);
  return out;
}

// V: every segment read and hashed.
int64_t ReadAndHash(const std::vector<std::string>& segs) {
  std::vector<uint8_t> buf(kMiB);
  int64_t total = 0;
  for (const std::string& path : segs) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    Sha256Hasher h;
    for (off_t off = 0;;) {
      const ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
      if (n <= 0) break;
      h.Update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      off += n;
      total += n;
    }
    (void)h.Finish();
    ::close(fd);
  }
  return total;
}

// V2: the format-2 blocks of the segments, decoded and hashed in offset
// order.
int64_t DecodeAndHash(const std::string& job, int64_t sealed) {
  Result<Catalog> cat = OpenCatalog(job + "/tree.db");
  if (!cat) Die(cat.error().Message());
  Result<std::unique_ptr<PackSet>> set = OpenPackSet(job + "/tree.pack");
  if (!set) Die(set.error().Message());
  Result<Stmt> st = cat->db->Query(
      "SELECT offset, stored_len, codec FROM blocks WHERE offset < ? ORDER BY offset", {sealed});
  if (!st) Die(st.error().Message());
  ZSTD_DCtx* dec = ZSTD_createDCtx();
  std::vector<uint8_t> stored(kMiB + 4096), raw(kMiB);
  int64_t total = 0;
  while (st->Step().value_or(false)) {
    const int64_t len = st->Int64(1);
    std::span<uint8_t> p(stored.data(), static_cast<size_t>(len));
    if ((*set)->ReadAt(p, st->Int64(0)).n != p.size()) Die("read a block");
    total += len;
    std::span<const uint8_t> content = p;
    if (st->Int64(2) == 1) {
      const size_t n = ZSTD_decompressDCtx(dec, raw.data(), raw.size(), p.data(), p.size());
      if (ZSTD_isError(n)) Die("decode a block");
      content = std::span<const uint8_t>(raw.data(), n);
    }
    (void)Sha256(content);
  }
  ZSTD_freeDCtx(dec);
  (void)(*set)->Close();
  (void)cat->Close();
  return total;
}

// C and K: one seal copied, with fsync.
int64_t Copy(const std::string& from, const std::string& to, bool kernel) {
  const int in = ::open(from.c_str(), O_RDONLY);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  std::vector<char> buf(kMiB);
  int64_t total = 0;
  while (true) {
    const ssize_t n = kernel ? ::copy_file_range(in, nullptr, out, nullptr, kMiB * 16, 0)
                             : ::read(in, buf.data(), buf.size());
    if (n <= 0) break;
    if (!kernel && ::write(out, buf.data(), static_cast<size_t>(n)) != n) Die("write");
    total += n;
  }
  ::fsync(out);
  ::close(in);
  ::close(out);
  std::filesystem::remove(to);
  return total;
}

// The hook the split is lent with: the range copied by the kernel.
Result<bool> KernelCopy(PackFile& dst, int64_t dst_off, PackFile& src, int64_t src_off,
                        int64_t n) {
  const int in = ::open(src.Name().c_str(), O_RDONLY);
  const int out = ::open(dst.Name().c_str(), O_WRONLY);
  loff_t from = src_off, to = dst_off;
  int64_t done = 0;
  while (in >= 0 && out >= 0 && done < n) {
    const ssize_t c = ::copy_file_range(in, &from, out, &to, static_cast<size_t>(n - done), 0);
    if (c <= 0) break;
    done += c;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return done == n;
}

void Build(const std::string& src, const std::string& job, int format, int64_t seal) {
  std::filesystem::create_directories(job);
  // Seals come due at commits: a format-1 batch of 4 files is 256 MiB.
  writerBatchFiles = 4;
  Result<Catalog> cat = OpenCatalog(job + "/tree.db");
  if (!cat) Die(cat.error().Message());
  BuildOptions opts;
  opts.PackFormat = format;
  opts.SealBytes = seal;
  const auto t = std::chrono::steady_clock::now();
  BuildOutcome b = BuildRootsWith(Context::Background(), *cat, job + "/tree.pack",
                                  {Root{1, src, ""}}, opts);
  Check(b.err, "build");
  Check(cat->Close(), "close the catalogue");
  std::printf("built format %d in %.1f s\n", format, Since(t));
}

// Rows of the largest scrub range: the bound's 512 bytes a row.
int64_t LargestRangeRows(const std::string& job, int format) {
  Result<Catalog> cat = OpenCatalog(job + "/tree.db");
  if (!cat) Die(cat.error().Message());
  const std::string sql =
      format == 1 ? "SELECT MAX(c) FROM (SELECT COUNT(*) c FROM files WHERE archive_offset >= 0 "
                    "GROUP BY archive_offset / 2147483648)"
                  : "SELECT MAX(c) FROM (SELECT COUNT(*) c FROM blocks GROUP BY offset / "
                    "2147483648)";
  Result<Stmt> st = cat->db->QueryRow(sql);
  const int64_t rows = st ? st->Int64(0) : 0;
  (void)cat->Close();
  return rows;
}

Measured Scrub(const std::string& job, int64_t budget) {
  return InChild([&] {
    Logger::SetDefault(Logger());
    Result<Catalog> cat = OpenCatalog(job + "/tree.db");
    if (!cat) Die(cat.error().Message());
    ScrubOptions opt;
    opt.Budget = budget;
    ScrubOutcome out = ScrubPack(job + "/tree.pack", *cat, opt);
    Check(out.err, "scrub");
    if (!out.stats.Mismatches.empty()) Die("the scrub found mismatches");
    (void)cat->Close();
    return out.stats.Bytes;
  });
}

Measured Split(const std::string& job, bool hook) {
  return InChild([&] {
    Logger::SetDefault(Logger());
    SplitOptions opt;
    opt.SealBytes = kGiB;
    if (hook) opt.ServerCopy = KernelCopy;
    SplitOutcome out = SplitPack(job + "/tree.pack", job + "/tree.db", opt);
    Check(out.err, "split");
    if (hook && out.stats.ServerCopied != out.stats.Segments - 1) Die("the hook declined");
    return out.stats.Moved;
  });
}

// H: SHA-256 of 1 GiB in memory, one thread.
int64_t HashInMemory() {
  const std::string block = testsupport::RandomBytes(64 * kMiB, 7);
  for (int i = 0; i < 16; ++i) (void)Sha256(block);
  return 16 * 64 * kMiB;
}

// The catalogue bound: one VACUUM INTO and one integrity_check of each.
int64_t VacuumAndCheck(const std::vector<std::string>& dbs) {
  int64_t bytes = 0;
  for (const std::string& db : dbs) {
    const std::string copy = db + ".bound";
    Result<std::unique_ptr<Db>> in = Db::OpenForeign(db, Db::ForeignOpen::kReadWrite);
    if (!in) Die(in.error().Message());
    if (Result<int64_t> r = (*in)->Exec("VACUUM INTO ?", {std::string_view(copy)}); !r) Die(r.error().Message());
    (void)(*in)->Close();
    Result<std::unique_ptr<Db>> out = Db::OpenForeign(copy, Db::ForeignOpen::kReadOnly);
    if (!out || !(*out)->QueryRow("PRAGMA integrity_check")) Die("check " + copy);
    (void)(*out)->Close();
    bytes += static_cast<int64_t>(std::filesystem::file_size(copy));
    std::filesystem::remove(copy);
  }
  return bytes;
}

// The set of a format laid out as a destination holds it: B:\dirjobs\<id>
// with two restore points (B:\d is the destination's root), its working catalogue under the configuration's
// folder B:\cfg. The catalogue paths on this host.
std::vector<std::string> PlaceForRepack(const std::string& job, const std::string& id) {
  const std::string dir = BenchDir() + "/d/dirjobs/" + id;
  const std::string cat = BenchDir() + "/cfg/dirjobs/" + id;
  std::filesystem::create_directories(BenchDir() + "/d/dirjobs");
  std::filesystem::create_directories(cat);
  std::filesystem::create_directories(BenchDir() + "/tmp");
  std::filesystem::rename(job, dir);
  std::filesystem::rename(dir + "/tree.db", cat + "/tree.db");
  std::filesystem::create_directories(dir + "/catalog");
  std::vector<std::string> dbs = {cat + "/tree.db"};
  for (const char* name : {"tree-20260105T031500Z.db", "tree-20260106T031500Z.db"}) {
    Result<std::unique_ptr<Db>> db = Db::OpenForeign(cat + "/tree.db", Db::ForeignOpen::kReadWrite);
    if (!db) Die(db.error().Message());
    const std::string to = dir + "/catalog/" + name;
    if (Result<int64_t> r = (*db)->Exec("VACUUM INTO ?", {std::string_view(to)}); !r) Die(r.error().Message());
    (void)(*db)->Close();
    dbs.push_back(to);
  }
  return dbs;
}

Measured Repack(const std::string& id) {
  return InChild([&] {
    Logger::SetDefault(Logger());
    platform::VolumeMap m;
    Check(m.Put(platform::Volume{.volume = "B:", .path = BenchDir(), .filesystem = "NTFS", .serial = 9}),
          "map B:");
    platform::ScopedVolumeMap scoped(std::move(m));
    const auto start = std::chrono::steady_clock::now();
    RepackOptions opt;
    opt.JobDir = "B:\\d\\dirjobs\\" + id;
    opt.Catalogue = "B:\\cfg\\dirjobs\\" + id + "\\tree.db";
    opt.OutDir = "B:\\d\\dirjobs\\" + id + "-new";
    opt.SealBytes = 2 * kGiB;
    opt.ScratchDir = "B:\\tmp";
    opt.Progress = [&](const RepackProgress& p) {
      if (p.Phase == "copy") phases[0] = Since(start);
      if (p.Phase == "verify") phases[1] = Since(start) - phases[0];
    };
    RepackOutcome out = RepackPack(opt);
    Check(out.err, "repack");
    return out.stats.OutputBytes;
  });
}

// vellbrim pack-repack on the same set, wall-clock seconds.
double RepackCommand(const std::string& id) {
  const std::string cfg = BenchDir() + "/cfg/config.json";
  std::ofstream(cfg) << R"({"targets": {"bench": {"root": "B:\\d"}}, "schedule": {"jobs": [{"name": ")"
                     << id << R"(", "paths": ["C:\\x"], "destinations": ["bench"], "seal_gib": 2}]}})";
  std::ofstream(BenchDir() + "/volumes.json")
      << "[{\"volume\": \"C:\", \"path\": \"/\", \"filesystem\": \"NTFS\", \"serial\": 4},"
      << " {\"volume\": \"B:\", \"path\": \"" << BenchDir() << "\", \"filesystem\": \"NTFS\", \"serial\": 9}]";
  const std::string cmd = "VELLBRIM_VOLUMES='" + BenchDir() + "/volumes.json' TMPDIR='" + BenchDir() +
                          "/tmp' '" VB_VELLBRIM_EXE "' pack-repack -config '" + cfg + "' -job " + id +
                          " -out 'B:\\d\\dirjobs\\" + id + "-cli' -progress 1h >/dev/null 2>'" + BenchDir() + "/cli.err'";
  const auto t = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream err(BenchDir() + "/cli.err");
    std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    Die("vellbrim pack-repack failed: " + text);
  }
  return Since(t);
}

void RepackRows(const std::string& job, int format, double cb, double vb, double hb) {
  const std::string id = "bench-f" + std::to_string(format);
  const std::vector<std::string> dbs = PlaceForRepack(job, id);
  for (const auto& e : std::filesystem::directory_iterator(BenchDir() + "/d/dirjobs/" + id)) {
    if (e.is_regular_file()) Warm(e.path());
  }
  const Measured bound = InChild([&] { return VacuumAndCheck(dbs); });
  const Measured r = Repack(id);
  std::printf("repack format %d at 2 GiB: %.1f s in all, catalogues %.2f s (bound %.2f s)\n", format,
              r.secs, r.catalogue_secs, bound.secs);
  Row("  repack copy phase, against 1/(1/C+1/H)", MiBs(r.bytes, r.copy_secs), 1 / (1 / cb + 1 / hb), 0.8);
  Row("  repack verify phase, against V", MiBs(r.bytes, r.verify_secs), vb, 0.8);
  std::printf("  repack catalogue phase %.2f s, %.1f x its bound (target <= 4) %s\n", r.catalogue_secs,
              r.catalogue_secs / bound.secs, r.catalogue_secs <= 4 * bound.secs ? "ok" : "ABOVE");
  std::printf("  repack peak %" PRId64 " KiB above baseline (bound 65536) %s\n", r.peak_kib,
              r.peak_kib <= 64 * 1024 ? "ok" : "ABOVE");
  std::filesystem::remove_all(BenchDir() + "/d/dirjobs/" + id + "-new");
  const double cli = RepackCommand(id);
  std::printf("  vellbrim pack-repack %.1f s against %.1f s in process: %+.1f%% (target within 5%%) %s\n",
              cli, r.secs, 100 * (cli / r.secs - 1), cli <= 1.05 * r.secs ? "ok" : "ABOVE");
  std::filesystem::remove_all(BenchDir() + "/d");
  std::filesystem::remove_all(BenchDir() + "/cfg");
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Logger::SetDefault(Logger());
  const int64_t pack_mib = argc > 1 ? std::atoll(argv[1]) : 4096;
  const char* base = std::getenv("VB_BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/packmaint-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die("make the bench folder");
  BenchDir() = tmpl;
  const std::string src = BenchDir() + "/src";
  std::filesystem::create_directories(src);
  for (int64_t i = 0; i * kFileBytes < pack_mib * kMiB; ++i) {
    const std::string content = i % 2 == 0 ? testsupport::RandomBytes(kFileBytes, i + 1)
                                           : testsupport::Pattern(kFileBytes, i + 1);
    std::ofstream(src + "/f" + std::to_string(i), std::ios::binary) << content;
  }
  for (const auto& e : std::filesystem::directory_iterator(src)) Warm(e.path());
  // The split needs a seal's room plus its 10 GiB margin; the bench's own
  // volume is what it is.
  FreeSpaceFunc room = [](const std::string&) -> Result<FreeBytes> {
    return FreeBytes{uint64_t{1} << 50, "bench"};
  };
  freeSpace = room;
  splitFreeSpace = room;
  repackFreeSpace = room;
  const std::string seal_file = BenchDir() + "/seal";
  {
    std::ofstream out(seal_file, std::ios::binary);
    out << testsupport::RandomBytes(kGiB, 99);
  }
  Warm(seal_file);
  const Measured c = InChild([&] { return Copy(seal_file, seal_file + ".c", false); });
  const Measured k = InChild([&] { return Copy(seal_file, seal_file + ".k", true); });
  const Measured v = InChild([&] { return ReadAndHash({seal_file}); });
  const double vb = MiBs(v.bytes, v.secs), cb = MiBs(c.bytes, c.secs), kb = MiBs(k.bytes, k.secs);
  const Measured h = InChild(HashInMemory);
  const double hb = MiBs(h.bytes, h.secs);
  std::printf("V %.1f MiB/s, C %.1f MiB/s, K %.1f MiB/s, H %.1f MiB/s\n", vb, cb, kb, hb);

  for (int format : {1, 2}) {
    const std::string job = BenchDir() + "/f" + std::to_string(format);
    Build(src, job, format, kGiB);
    const std::vector<std::string> segs = SegmentsOf(job);
    int64_t sealed = 0;
    for (const std::string& s : segs) {
      Warm(s);
      sealed += static_cast<int64_t>(std::filesystem::file_size(s));
    }
    std::printf("format %d: %zu sealed segments, %.0f MiB\n", format, segs.size(),
                static_cast<double>(sealed) / kMiB);
    // The bound and the scrub twice each, interleaved, the faster of each
    // kept: the page cache is shared with whatever else the host runs.
    double bound = 0, scrubbed = 0;
    Measured whole;
    for (int round = 0; round < 2; ++round) {
      const Measured v = InChild([&] {
        return format == 1 ? ReadAndHash(segs) : DecodeAndHash(job, sealed);
      });
      bound = std::max(bound, MiBs(v.bytes, v.secs));
      const Measured s = Scrub(job, int64_t{1} << 50);
      if (MiBs(s.bytes, s.secs) > scrubbed) {
        scrubbed = MiBs(s.bytes, s.secs);
        whole = s;
      }
    }
    std::printf("%s %.1f MiB/s\n", format == 1 ? "V " : "V2", bound);
    Row(format == 1 ? "scrub, format 1, against V" : "scrub, format 2, against V2", scrubbed,
        bound, 0.8);
    const int64_t rows = LargestRangeRows(job, format);
    std::printf("  scrub peak %" PRId64 " KiB above baseline, bound %" PRId64
                " KiB (64 MiB + 512 B x %" PRId64 " rows) %s\n",
                whole.peak_kib, 64 * 1024 + rows / 2, rows,
                whole.peak_kib <= 64 * 1024 + rows / 2 ? "ok" : "ABOVE");
    const Measured budget = Scrub(job, kGiB);
    const int64_t over = budget.bytes - kGiB;
    std::printf("  scrub with a 1 GiB budget read %" PRId64 " bytes: %" PRId64
                " past the budget (at most one block or extent) %s\n",
                budget.bytes, over,
                over <= (format == 1 ? kFileBytes : kMiB + 4096) ? "ok" : "ABOVE");
    RepackRows(job, format, cb, vb, hb);
  }

  // The split of a monolithic format-1 pack, once through the client and
  // once through the hook.
  const std::string mono = BenchDir() + "/mono";
  Build(src, mono, 1, int64_t{1} << 50);
  Warm(mono + "/tree.pack");
  const Measured split = Split(mono, false);
  Row("split through the client, against 1/(1/C+2/V)", MiBs(split.bytes, split.secs),
      1 / (1 / cb + 2 / vb), 0.8);
  std::printf("  split peak %" PRId64 " KiB above baseline (bound 32768) %s\n", split.peak_kib,
              split.peak_kib <= 32 * 1024 ? "ok" : "ABOVE");
  std::filesystem::remove_all(mono);
  Build(src, mono, 1, int64_t{1} << 50);
  Warm(mono + "/tree.pack");
  const Measured hooked = Split(mono, true);
  Row("split with the hook, against 1/(1/K+2/V)", MiBs(hooked.bytes, hooked.secs),
      1 / (1 / kb + 2 / vb), 0.8);
  std::printf("  split peak %" PRId64 " KiB above baseline (bound 32768) %s\n", hooked.peak_kib,
              hooked.peak_kib <= 32 * 1024 ? "ok" : "ABOVE");
  std::filesystem::remove_all(BenchDir());
  return 0;
}

}  // namespace
}  // namespace vellbrim::bench

int main(int argc, char** argv) { return vellbrim::bench::Main(argc, argv); }
