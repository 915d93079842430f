// Directory backup speed and memory on one generated tree, next to the
// bounds that limit it:
//   - the raw read bound: every file read once in walk order, 1 MiB reads,
//     one thread (the small files and the large files apart);
//   - the in-memory bound of format 2 over the large files: zstd level 3
//     and SHA-256 per 1 MiB block, on one thread and spread over the
//     build's worker threads;
//   - full builds in format 1 and 2 (the whole tree, and the large files
//     alone), a bulk restore of every file through one open pack set, and
//     the verified single-file restore of 1,000 sampled files;
//   - reruns from the change journal: unchanged on the whole tree and on a
//     1,000-file tree, with 1% of the files rewritten, and a reconcile that
//     hashes every file;
//   - the same builds, reruns and sampled restores through the built
//     vellbrim commands, as a user runs them;
//   - tree restores of the small files, the large files and a tenth of the
//     small files, each next to its write bound W (every file written from
//     memory with the restore's file-system steps: exclusive create, write,
//     flush, close, rename, times, owner and mode) and its check bound C
//     (SHA-256, or zstd decode and SHA-256 per block, in memory), and
//     through dir-restore-local -tree; the small and large files' tree
//     restores together next to restic's restore of the whole tree.
//   - the peers restic and borg (Debian packages; bench/deps installs
//     them) on the same tree: a full backup, an unchanged rerun and a
//     restore of everything, with the ratios to vellbrim's format 2.
// Every engine row runs in a child process, which reports its own peak
// resident memory. Each output is removed once it is measured.
//
//   bench_dirbackup [small files (100000)] [large file MiB (256)]
//
// The tree (on a volume stand-in with a change journal, mapped as C:) and
// the job folders go to $VB_BENCH_DIR, else the temporary folder.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/restore_bounds.h"
#include "bench/tree.h"
#include "core/context.h"
#include "core/encoding.h"
#include "core/hash.h"
#include "dirbackup/apply.h"
#include "dirbackup/blockpipeline.h"
#include "dirbackup/blockreader.h"
#include "dirbackup/build.h"
#include "dirbackup/catalog.h"
#include "dirbackup/copies.h"
#include "dirbackup/journal.h"
#include "dirbackup/packformat.h"
#include "dirbackup/packset.h"
#include "dirbackup/reconcile.h"
#include "dirbackup/restore.h"
#include "dirbackup/restore_tree.h"
#include "testing/support/child.h"
#include "testing/volume_fake/fake_volume.h"

namespace vellbrim::bench {
namespace {

using namespace vellbrim::dirbackup;

constexpr size_t kReadBuf = 1 << 20;
constexpr double kMiB = 1 << 20;
constexpr int kSampled = 1000;
constexpr int kSmallTree = 1000;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The bench's folder, removed when the parent gives up; children leave it.
std::string& Cleanup() {
  static std::string dir;
  return dir;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "dirbackup bench: %s\n", what.c_str());
  std::error_code ec;
  if (!Cleanup().empty()) std::filesystem::remove_all(Cleanup(), ec);
  std::exit(1);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Check(const Error& err, const std::string& step) {
  if (err) Die(step + ": " + err.Message());
}

// ---- the tree ----

struct Amount {
  int64_t files = 0;
  int64_t bytes = 0;
};

// Reads every file once with 1 MiB reads.
Amount ReadAll(const std::vector<std::string>& files) {
  std::vector<uint8_t> buf(kReadBuf);
  Amount a;
  for (const std::string& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Die("open " + f);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) a.bytes += n;
    ::close(fd);
    ++a.files;
  }
  return a;
}

// ---- the rows ----

struct Row {
  double secs = 0;
  int64_t files = 0;
  int64_t bytes = 0;
  double peak_mib = -1;   // -1: not measured
  double list_secs = -1;  // a rerun's change list; -1: none
};

void Print(const std::string& what, const Row& r) {
  std::printf("%-52s %8.2f s %10.0f files/s %8.1f MiB/s", what.c_str(), r.secs,
              static_cast<double>(r.files) / r.secs, static_cast<double>(r.bytes) / kMiB / r.secs);
  if (r.peak_mib >= 0) std::printf("  peak %6.1f MiB", r.peak_mib);
  if (r.list_secs >= 0) std::printf("  (change list %.3f s)", r.list_secs);
  std::printf("\n");
  std::fflush(stdout);
}

void Target(const std::string& what, bool met, const std::string& figures) {
  std::printf("  %-60s %s  (%s)\n", what.c_str(), met ? "met" : "MISSED", figures.c_str());
}

std::string Fmt(const char* f, double a, double b) {
  char s[128];
  std::snprintf(s, sizeof s, f, a, b);
  return s;
}

// ---- the child side: one engine phase, its figures on standard output ----

uint64_t PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// list_secs: the part of secs spent on the change list, -1 for none.
int Report(double secs, int64_t files, int64_t bytes, double list_secs = -1) {
  std::printf("%.6f %" PRId64 " %" PRId64 " %" PRIu64 " %.6f\n", secs, files, bytes, PeakKiB(),
              list_secs);
  return 0;
}

Catalog OpenJob(const std::string& job) {
  Result<Catalog> cat = OpenCatalog(job + "\\tree.db");
  if (!cat) Die("open the catalogue: " + cat.error().Message());
  return std::move(*cat);
}

// build <format> <root> <job>: a full build, then the volume's cursor.
int ChildBuild(int format, const std::string& root, const std::string& job) {
  Catalog cat = OpenJob(job);
  // The root recorded with its index, as a job records it before a build;
  // the journal position read before the walk.
  Result<Root> r = cat.EnsureRoot(root);
  if (!r) Die("record the root: " + r.error().Message());
  Result<JournalPosition> pos = JournalState("C:");
  if (!pos) Die("journal state: " + pos.error().Message());
  const auto start = std::chrono::steady_clock::now();
  BuildOutcome out = BuildRootsWith(Context::Background(), cat, job + "\\tree.pack", {*r},
                                    BuildOptions{.PackFormat = format});
  Check(out.err, "build");
  const double secs = Seconds(start);
  Check(cat.SetJournalCursor("C:", pos->journalID, pos->next), "record the cursor");
  Check(cat.Close(), "close the catalogue");
  return Report(secs, out.result.Stats.Files, out.result.Stats.Bytes);
}

// The keys of 1,000 rows spread evenly over the catalogue.
std::vector<std::string> SampleKeys(Catalog& cat) {
  Result<int64_t> count = cat.Count();
  if (!count) Die("count: " + count.error().Message());
  const int64_t step = std::max<int64_t>(1, *count / kSampled);
  std::vector<std::string> keys;
  int64_t i = 0;
  Check(cat.Walk([&](const File& f) -> Error {
    if (i++ % step == 0 && keys.size() < kSampled) keys.push_back(f.Path);
    return {};
  }),
        "list the rows");
  return keys;
}

// bulk <job> <scratch>: every row restored through one open pack set into
// a new file, without a flush per file.
int ChildBulk(const std::string& job, const std::string& scratch) {
  Catalog cat = OpenJob(job);
  Result<int> format = PackFormat(cat);
  if (!format) Die("pack format: " + format.error().Message());
  const auto start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<PackSet>> set = OpenPackSet(job + "\\tree.pack");
  if (!set) Die("open the pack set: " + set.error().Message());
  Check((*set)->CheckAgainst(cat), "check the pack set");
  std::unique_ptr<v2Reader> reader;
  if (*format >= 2) {
    Result<std::unique_ptr<v2Reader>> r = newV2Reader(cat);
    if (!r) Die("reader: " + r.error().Message());
    reader = std::move(*r);
  }
  std::vector<uint8_t> buf(kReadBuf);
  std::string made;
  Amount a;
  Check(cat.Walk([&](const File& f) -> Error {
    const std::filesystem::path out = std::filesystem::path(scratch) / f.Path;
    if (out.parent_path() != made) {
      std::filesystem::create_directories(out.parent_path());
      made = out.parent_path();
    }
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Errorf("create {}", out.string());
    ContentSink sink = [fd](std::span<const uint8_t> p) -> Error {
      if (::write(fd, p.data(), p.size()) != static_cast<ssize_t>(p.size())) {
        return Error::New("write failed");
      }
      return {};
    };
    ReadCount rc;
    if (reader) {
      rc = reader->ReadFile(**set, sink, f);
    } else {
      // The extent, hashed on the way and checked against its row.
      Sha256Hasher h;
      while (rc.bytes < f.Length && !rc.err) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(f.Length - rc.bytes, kReadBuf));
        IOResult r = (*set)->ReadAt(std::span(buf.data(), want), f.Offset + rc.bytes);
        if (r.err || r.n != want) rc.err = r.err ? r.err : Error::New("short read");
        if (!rc.err) rc.err = sink(std::span<const uint8_t>(buf.data(), r.n));
        h.Update(std::span<const uint8_t>(buf.data(), r.n));
        rc.bytes += static_cast<int64_t>(r.n);
      }
      if (!rc.err && (rc.bytes != f.Size || HexEncode(h.Finish()) != f.SHA256)) {
        rc.err = Errorf("{} does not match its row", f.Path);
      }
    }
    ::close(fd);
    if (rc.err) return rc.err;
    ++a.files;
    a.bytes += rc.bytes;
    return {};
  }),
        "bulk restore");
  if (reader) reader->Close();
  (void)(*set)->Close();
  const double secs = Seconds(start);
  (void)Report(secs, a.files, a.bytes);
  Check(cat.Close(), "close the catalogue");
  return 0;
}

// sample <job> <scratch>: RestoreFrom of 1,000 rows spread over the
// catalogue, each flushed and renamed into place.
int ChildSample(const std::string& job, const std::string& scratch) {
  Catalog cat = OpenJob(job);
  const std::vector<std::string> keys = SampleKeys(cat);
  std::filesystem::create_directories(scratch);
  const auto start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<PackSet>> set = OpenPackSet(job + "\\tree.pack");
  if (!set) Die("open the pack set: " + set.error().Message());
  Amount a;
  for (const std::string& key : keys) {
    ReadCount rc = RestoreFrom(**set, cat, key, scratch + "/" + std::to_string(a.files));
    Check(rc.err, "restore " + key);
    ++a.files;
    a.bytes += rc.bytes;
  }
  (void)(*set)->Close();
  const double secs = Seconds(start);
  (void)Report(secs, a.files, a.bytes);
  Check(cat.Close(), "close the catalogue");
  return 0;
}

// rerun <root> <job>: the change list since the cursor, applied.
int ChildRerun(const std::string& root, const std::string& job) {
  Catalog cat = OpenJob(job);
  const auto start = std::chrono::steady_clock::now();
  Result<Changes> ch = JournalChanges(Context::Background(), root, cat, nullptr);
  if (!ch) Die("change list: " + ch.error().Message());
  const double list_secs = Seconds(start);
  ApplyResult r = ApplyChanges(root, job + "\\tree.pack", cat, *ch, nullptr);
  Check(r.err, "apply");
  const double secs = Seconds(start);
  (void)Report(secs, r.stats.Considered, r.stats.BytesRead, list_secs);
  Check(cat.Close(), "close the catalogue");
  return 0;
}

// reconcile <root> <job>
int ChildReconcile(const std::string& root, const std::string& job) {
  Catalog cat = OpenJob(job);
  const auto start = std::chrono::steady_clock::now();
  ReconcileResult r = Reconcile(Context::Background(), root, job + "\\tree.pack", cat, nullptr);
  Check(r.err, "reconcile");
  const double secs = Seconds(start);
  (void)Report(secs, r.stats.OnDisk, r.stats.Applied.BytesRead);
  Check(cat.Close(), "close the catalogue");
  return 0;
}

extern "C" char** environ;

// run <log> <args...>: vellbrim with args, its output going to log; peer
// <log> <dir> <program> <args...>: a peer tool run in dir. Each runs in a
// process forked from this small one: a process's peak memory counts the
// memory of what it was before its exec, so the bench's own must not be in
// it.
int ChildRun(const std::string& log, const std::string& dir, const std::string& program,
             const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) Die("start " + program + ": " + std::strerror(rc));
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid) Die("wait for " + program);
  const double secs = Seconds(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die(program + " " + args[0] + " failed:\n" + Slurp(log));
  }
  std::printf("%.6f 0 0 %ld -1\n", secs, ru.ru_maxrss);
  return 0;
}

// wbound <job> <out>: every row's size written from memory in catalogue
// order with the steps a tree restore takes on each file.
int ChildWriteBound(const std::string& job, const std::string& out) {
  Catalog cat = OpenJob(job);
  Result<bench::BoundRun> w = bench::WriteBound(cat, out);
  if (!w) Die(w.error().Message());
  Check(cat.Close(), "close the catalogue");
  return Report(w->secs, w->files, w->bytes);
}

// cbound <job>: the checks of a restore over the same bytes in memory.
int ChildCheckBound(const std::string& job) {
  Catalog cat = OpenJob(job);
  Result<std::unique_ptr<PackSet>> set = OpenPackSet(job + "\\tree.pack");
  if (!set) Die("open the pack set: " + set.error().Message());
  Result<bench::BoundRun> c = bench::CheckBound(cat, **set);
  if (!c) Die(c.error().Message());
  (void)(*set)->Close();
  Check(cat.Close(), "close the catalogue");
  return Report(c->secs, c->files, c->bytes);
}

// tree <job> <out>: RestoreTree of every root.
int ChildTree(const std::string& job, const std::string& out) {
  Catalog cat = OpenJob(job);
  const auto start = std::chrono::steady_clock::now();
  TreeOutcome t = RestoreTree(job + "\\tree.pack", cat, out, TreeOptions{});
  Check(t.err, "tree restore");
  const double secs = Seconds(start);
  Check(cat.Close(), "close the catalogue");
  return Report(secs, t.stats.Files, t.stats.Bytes);
}

// copy <job>: a dated catalogue copy for dir-restore-local.
int ChildCopy(const std::string& job) {
  Result<std::string> copy =
      WriteCatalogueCopyOn(nullptr, job + "\\catalog", job + "\\tree.db", Clock::now());
  if (!copy) Die("copy the catalogue: " + copy.error().Message());
  return Report(0, 0, 0);
}

// Whether program is on the search path.
bool Installed(const std::string& program) {
  const char* path = getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    if (!d.empty() && ::access((d + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

int ChildMain(const std::vector<std::string>& a) {
  if (a[0] == "build" && a.size() == 4) return ChildBuild(std::stoi(a[1]), a[2], a[3]);
  if (a[0] == "bulk" && a.size() == 3) return ChildBulk(a[1], a[2]);
  if (a[0] == "sample" && a.size() == 3) return ChildSample(a[1], a[2]);
  if (a[0] == "rerun" && a.size() == 3) return ChildRerun(a[1], a[2]);
  if (a[0] == "reconcile" && a.size() == 3) return ChildReconcile(a[1], a[2]);
  if (a[0] == "wbound" && a.size() == 3) return ChildWriteBound(a[1], a[2]);
  if (a[0] == "cbound" && a.size() == 2) return ChildCheckBound(a[1]);
  if (a[0] == "tree" && a.size() == 3) return ChildTree(a[1], a[2]);
  if (a[0] == "copy" && a.size() == 2) return ChildCopy(a[1]);
  if (a[0] == "run" && a.size() > 2) return ChildRun(a[1], "", VB_VELLBRIM_EXE, {a.begin() + 2, a.end()});
  if (a[0] == "peer" && a.size() > 4) return ChildRun(a[1], a[2], a[3], {a.begin() + 4, a.end()});
  Die("unknown child phase " + a[0]);
}

// ---- the parent side ----

class Bench {
 public:
  Bench(std::string self, int small, int64_t large_mib)
      : self_(std::move(self)), small_(small), large_mib_(large_mib) {}

  int Run();
  // restic and borg on the tree: full backup, unchanged rerun, restore.
  struct PeerRows {
    bool ran = false;
    Row build, rerun, restore;
  };
  // The tree restore rows and their targets; restic's restore of the same
  // tree sets one of them.
  void RestoreRows(const PeerRows& restic);
  // The folder that holds the volume, the jobs and the scratch output.
  std::string Dir() const { return std::filesystem::path(vol_.Root()).parent_path(); }
  const std::string& MapFile() const { return vol_.MapFile(); }
  std::string StateDir() {
    std::filesystem::create_directories(vol_.Root() + "/../programdata");
    return vol_.Root() + "/../programdata";
  }

 private:
  // Runs one phase in a child process; its row.
  Row Phase(const std::vector<std::string>& args) {
    // The engine logs as it does in the service: to standard error.
    Result<std::string> line = ChildLine(self_, args, vol_.MapFile(), vol_.Root() + "/../engine.log");
    if (!line) Die(line.error().Message());
    Row r;
    uint64_t kib = 0;
    std::istringstream in(*line);
    in >> r.secs >> r.files >> r.bytes >> kib >> r.list_secs;
    r.peak_mib = static_cast<double>(kib) / 1024;
    return r;
  }
  // Runs vellbrim with args; the row's time and its peak memory.
  Row Command(const std::vector<std::string>& args) {
    std::vector<std::string> run = {"run", Dir() + "/command.log"};
    run.insert(run.end(), args.begin(), args.end());
    return Phase(run);
  }
  // Runs a peer tool in dir; the row's time and its peak memory.
  Row Peer(const std::string& dir, const std::string& program, std::vector<std::string> args) {
    std::vector<std::string> run = {"peer", Dir() + "/peer.log", dir, program};
    run.insert(run.end(), args.begin(), args.end());
    return Phase(run);
  }
  PeerRows RunPeer(const std::string& name, const Amount& tree);
  std::string Job(const std::string& name) {
    std::filesystem::create_directories(vol_.HostPath("jobs/" + name));
    return "C:\\jobs\\" + name;
  }
  void RemoveJob(const std::string& name) {
    std::filesystem::remove_all(vol_.HostPath("jobs/" + name));
  }
  std::string Scratch() { return vol_.Root() + "/../scratch"; }

  std::string self_;
  int small_;
  int64_t large_mib_;
  volume_fake::FakeVolume vol_{"C:"};
};

Bench::PeerRows Bench::RunPeer(const std::string& name, const Amount& tree) {
  PeerRows p;
  const std::string program = name == "restic" ? "restic" : "borg";
  if (!Installed(program)) {
    std::printf("%s is not installed (bench/deps installs it): no %s rows\n", program.c_str(),
                name.c_str());
    return p;
  }
  const std::string repo = Dir() + "/" + name + "-repo";
  const std::string data = vol_.HostPath("Data");
  const std::string out = Scratch();
  std::filesystem::create_directories(out);
  if (name == "restic") {
    (void)Peer("", program, {"init", "--repo", repo});
    p.build = Peer("", program, {"backup", "--repo", repo, "--quiet", data});
    p.rerun = Peer("", program, {"backup", "--repo", repo, "--quiet", data});
    p.restore = Peer("", program, {"restore", "--repo", repo, "latest", "--target", out});
  } else {
    (void)Peer("", program, {"init", "--encryption=none", repo});
    p.build = Peer("", program, {"create", repo + "::first", data});
    p.rerun = Peer("", program, {"create", repo + "::second", data});
    p.restore = Peer(out, program, {"extract", repo + "::first"});
  }
  for (Row* r : {&p.build, &p.rerun, &p.restore}) {
    r->files = tree.files;
    r->bytes = tree.bytes;
  }
  Print(name + " full backup, whole tree", p.build);
  Print(name + " unchanged rerun, whole tree", p.rerun);
  Print(name + " restore, every file", p.restore);
  std::filesystem::remove_all(out);
  std::filesystem::remove_all(repo);
  std::filesystem::remove(Dir() + "/peer.log");
  p.ran = true;
  return p;
}

int Bench::Run() {
  // The tree, written before the journal exists so that it starts empty.
  std::printf("generating %d small files and 8 files of %" PRId64 " MiB\n", small_, large_mib_);
  std::fflush(stdout);
  Check(MakeSmallFiles(vol_.HostPath("Data/small"), small_, 1), "make the small files");
  Check(MakeLargeFiles(vol_.HostPath("Data/large"), large_mib_), "make the large files");
  Check(MakeSmallFiles(vol_.HostPath("Small"), kSmallTree, 7), "make the small tree");
  Check(vol_.EnableJournal(0x5eed), "enable the journal");
  std::vector<std::string> small_files, large_files, all_files;
  TreeFiles(vol_.HostPath("Data/small"), small_files);
  TreeFiles(vol_.HostPath("Data/large"), large_files);
  TreeFiles(vol_.HostPath("Data"), all_files);
  (void)ReadAll(all_files);  // a warm cache for every row
  (void)ReadAll(large_files);

  // The bounds.
  auto t = std::chrono::steady_clock::now();
  Amount a = ReadAll(small_files);
  const Row raw_small{Seconds(t), a.files, a.bytes};
  Print("raw read, small files", raw_small);
  t = std::chrono::steady_clock::now();
  a = ReadAll(large_files);
  const Row raw_large{Seconds(t), a.files, a.bytes};
  Print("raw read, large files", raw_large);
  const Row raw_all{raw_small.secs + raw_large.secs, raw_small.files + raw_large.files,
                    raw_small.bytes + raw_large.bytes};
  Print("raw read, whole tree", raw_all);

  Row mem_bound;
  {
    std::vector<uint8_t> data;
    std::vector<uint8_t> frame(ZSTD_compressBound(kReadBuf));
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    for (const std::string& f : large_files) {
      std::ifstream in(f, std::ios::binary);
      data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      t = std::chrono::steady_clock::now();
      for (size_t off = 0; off < data.size(); off += kReadBuf) {
        const size_t n = std::min(kReadBuf, data.size() - off);
        (void)Sha256(std::span<const uint8_t>(data.data() + off, n));
        (void)ZSTD_compressCCtx(cctx, frame.data(), frame.size(), data.data() + off, n, 3);
      }
      mem_bound.secs += Seconds(t);
      mem_bound.files++;
      mem_bound.bytes += static_cast<int64_t>(data.size());
    }
    ZSTD_freeCCtx(cctx);
  }
  Print("format-2 in-memory bound, large files", mem_bound);
  // The same spread over the build's worker threads, each with its own
  // compressor, the blocks handed out in turn.
  Row par_bound;
  {
    std::vector<std::vector<uint8_t>> data;
    for (const std::string& f : large_files) {
      std::ifstream in(f, std::ios::binary);
      data.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      par_bound.bytes += static_cast<int64_t>(data.back().size());
      par_bound.files++;
    }
    std::atomic<size_t> next{0};
    const size_t per_file = static_cast<size_t>(large_mib_);
    const size_t total = data.size() * per_file;
    t = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < v2Workers; ++w) {
      workers.emplace_back([&] {
        std::vector<uint8_t> frame(ZSTD_compressBound(kReadBuf));
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        for (size_t i = next++; i < total; i = next++) {
          const uint8_t* p = data[i / per_file].data() + (i % per_file) * kReadBuf;
          (void)Sha256(std::span<const uint8_t>(p, kReadBuf));
          (void)ZSTD_compressCCtx(cctx, frame.data(), frame.size(), p, kReadBuf, 3);
        }
        ZSTD_freeCCtx(cctx);
      });
    }
    for (std::thread& w : workers) w.join();
    par_bound.secs = Seconds(t);
  }
  Print("format-2 in-memory bound, large files, " + std::to_string(v2Workers) + " threads",
        par_bound);

  // Full builds, the large files alone, then the whole tree kept for the
  // restore and rerun rows.
  Row build_large[3], build_all[3], bulk[3], sample[3], unchanged[3], unchanged_small[3];
  for (int f : {1, 2}) {
    build_large[f] = Phase({"build", std::to_string(f), "C:\\Data\\large", Job("large")});
    Print("format " + std::to_string(f) + " full build, large files", build_large[f]);
    RemoveJob("large");
  }
  for (int f : {1, 2}) {
    const std::string fs = std::to_string(f);
    build_all[f] = Phase({"build", fs, "C:\\Data", Job("f" + fs)});
    Print("format " + fs + " full build, whole tree", build_all[f]);
  }
  for (int f : {1, 2}) {
    const std::string fs = std::to_string(f);
    bulk[f] = Phase({"bulk", "C:\\jobs\\f" + fs, Scratch()});
    Print("format " + fs + " bulk restore, every file", bulk[f]);
    std::filesystem::remove_all(Scratch());
    sample[f] = Phase({"sample", "C:\\jobs\\f" + fs, Scratch()});
    Print("format " + fs + " RestoreFrom, 1,000 sampled files", sample[f]);
    std::filesystem::remove_all(Scratch());
  }

  // Reruns with no new records: the whole tree, and a 1,000-file tree.
  Amount small_tree;
  for (int f : {1, 2}) {
    const std::string fs = std::to_string(f);
    const Row r = Phase({"build", fs, "C:\\Small", Job("s" + fs)});
    small_tree = {r.files, r.bytes};
  }
  for (int f : {1, 2}) {
    const std::string fs = std::to_string(f);
    unchanged[f] = Phase({"rerun", "C:\\Data", "C:\\jobs\\f" + fs});
    unchanged[f].files = build_all[f].files;
    unchanged[f].bytes = build_all[f].bytes;
    Print("format " + fs + " unchanged rerun, whole tree", unchanged[f]);
    unchanged_small[f] = Phase({"rerun", "C:\\Small", "C:\\jobs\\s" + fs});
    unchanged_small[f].files = small_tree.files;
    unchanged_small[f].bytes = small_tree.bytes;
    Print("format " + fs + " unchanged rerun, 1,000 files", unchanged_small[f]);
    RemoveJob("s" + fs);
  }

  // 1% of the small files rewritten in place through the volume, with
  // their journal records.
  std::vector<std::string> changed;
  for (size_t i = 0; i < small_files.size(); i += 100) changed.push_back(small_files[i]);
  for (size_t i = 0; i < changed.size(); ++i) {
    const std::string rel = std::filesystem::path(changed[i]).lexically_relative(vol_.Root());
    const auto size = static_cast<size_t>(std::filesystem::file_size(changed[i]));
    Check(vol_.Write(rel, 0, TreeContent(size, i % 2 == 1, 1000000 + i)), "rewrite " + rel);
  }
  (void)ReadAll(changed);
  t = std::chrono::steady_clock::now();
  a = ReadAll(changed);
  Amount again = ReadAll(changed);
  const Row changed_bound{Seconds(t), a.files, a.bytes};
  (void)again;
  Print("bound of 1% changed: its files read twice", changed_bound);
  Row rerun[3], reconcile[3];
  for (int f : {2, 1}) {
    const std::string fs = std::to_string(f);
    rerun[f] = Phase({"rerun", "C:\\Data", "C:\\jobs\\f" + fs});
    Print("format " + fs + " rerun, 1% changed", rerun[f]);
  }
  for (int f : {1, 2}) {
    const std::string fs = std::to_string(f);
    reconcile[f] = Phase({"reconcile", "C:\\Data", "C:\\jobs\\f" + fs});
    Print("format " + fs + " reconcile rerun, every file hashed", reconcile[f]);
    RemoveJob("f" + fs);
  }

  // The same work through the commands, on job folders of their own.
  Row cmd_build[3], cmd_incr[3], cmd_reconcile[3], cmd_sample[3];
  for (int f : {1, 2}) {
    const std::string fs = std::to_string(f);
    const std::string job = Job("c" + fs);
    const std::vector<std::string> where = {
        "-root", "C:\\Data", "-pack", job + "\\tree.pack", "-catalog", job + "\\tree.db"};
    auto run = [&](std::vector<std::string> args, const std::vector<std::string>& extra) {
      args.insert(args.end(), where.begin(), where.end());
      args.insert(args.end(), extra.begin(), extra.end());
      return Command(args);
    };
    cmd_build[f] = run({"dir-backup"}, {"-format", fs});
    cmd_build[f].files = build_all[f].files;
    cmd_build[f].bytes = build_all[f].bytes;
    Print("vellbrim dir-backup -format " + fs, cmd_build[f]);
    cmd_incr[f] = run({"dir-backup"}, {"-incremental"});
    cmd_incr[f].files = build_all[f].files;
    cmd_incr[f].bytes = build_all[f].bytes;
    Print("vellbrim dir-backup -incremental, format " + fs, cmd_incr[f]);
    cmd_reconcile[f] = run({"dir-backup"}, {"-reconcile"});
    cmd_reconcile[f].files = reconcile[f].files;
    cmd_reconcile[f].bytes = reconcile[f].bytes;
    Print("vellbrim dir-backup -reconcile, format " + fs, cmd_reconcile[f]);

    std::vector<std::string> keys;
    {
      Catalog cat = OpenJob(job);
      keys = SampleKeys(cat);
      Check(cat.Close(), "close the catalogue");
    }
    std::filesystem::create_directories(Scratch());
    for (size_t k = 0; k < keys.size(); ++k) {
      Row r = Command({"dir-restore", "-pack", job + "\\tree.pack", "-catalog", job + "\\tree.db",
                       "-path", keys[k], "-out", Scratch() + "/" + std::to_string(k)});
      cmd_sample[f].secs += r.secs;
      cmd_sample[f].peak_mib = std::max(cmd_sample[f].peak_mib, r.peak_mib);
      cmd_sample[f].files++;
      cmd_sample[f].bytes +=
          static_cast<int64_t>(std::filesystem::file_size(Scratch() + "/" + std::to_string(k)));
    }
    Print("vellbrim dir-restore, 1,000 sampled files, format " + fs, cmd_sample[f]);
    std::filesystem::remove_all(Scratch());
    RemoveJob("c" + fs);
  }
  std::filesystem::remove(Dir() + "/command.log");

  const Amount tree{build_all[2].files, build_all[2].bytes};
  const PeerRows restic = RunPeer("restic", tree);
  const PeerRows borg = RunPeer("borg", tree);
  auto ratio = [&](const std::string& what, const Row& ours, const PeerRows& peer,
                   const Row& theirs) {
    if (!peer.ran) return;
    std::printf("  %-60s %.2fx time, %.2fx peak memory\n", what.c_str(), ours.secs / theirs.secs,
                ours.peak_mib / theirs.peak_mib);
  };
  std::printf("vellbrim format 2 to the peers:\n");
  for (const auto& [name, peer] : {std::pair{"restic", &restic}, std::pair{"borg", &borg}}) {
    ratio(std::string("full build to ") + name, build_all[2], *peer, peer->build);
    ratio(std::string("unchanged rerun to ") + name, unchanged[2], *peer, peer->rerun);
    ratio(std::string("bulk restore to ") + name, bulk[2], *peer, peer->restore);
  }

  std::printf("targets:\n");
  const double per_file_limit = 64 + static_cast<double>(all_files.size()) / 1024;
  auto mibs = [](const Row& r) { return static_cast<double>(r.bytes) / kMiB / r.secs; };
  Target("format 1 on the large files >= 50% of the raw read bound",
         mibs(build_large[1]) >= 0.5 * mibs(raw_large),
         Fmt("%.1f of %.1f MiB/s", mibs(build_large[1]), mibs(raw_large)));
  Target("format 2 on the large files >= 80% of its " + std::to_string(v2Workers) +
             "-thread bound",
         mibs(build_large[2]) >= 0.8 * mibs(par_bound),
         Fmt("%.1f of %.1f MiB/s", mibs(build_large[2]), mibs(par_bound)));
  if (restic.ran) {
    Target("format 2 full build <= 0.8x restic's time", build_all[2].secs <= 0.8 * restic.build.secs,
           Fmt("%.2f s vs %.2f s", build_all[2].secs, restic.build.secs));
  }
  for (int f : {1, 2}) {
    Target("format " + std::to_string(f) + " build peak <= 64 MiB + 1 KiB per file",
           build_all[f].peak_mib <= per_file_limit,
           Fmt("%.1f of %.1f MiB", build_all[f].peak_mib, per_file_limit));
  }
  for (int f : {1, 2}) {
    Target("format " + std::to_string(f) + " unchanged rerun: whole tree <= 2x 1,000 files",
           unchanged[f].secs <= 2 * unchanged_small[f].secs,
           Fmt("%.3f s vs %.3f s", unchanged[f].secs, unchanged_small[f].secs));
  }
  Target("format 2 rerun with 1% changed >= 50% of its bound",
         changed_bound.secs >= 0.5 * rerun[2].secs,
         Fmt("%.2f s vs bound %.2f s", rerun[2].secs, changed_bound.secs));
  auto within = [&](const std::string& what, const Row& cmd, const Row& engine) {
    Target(what + " within 5% of the engine", cmd.secs <= 1.05 * engine.secs,
           Fmt("%.2f s vs %.2f s", cmd.secs, engine.secs));
  };
  for (int f : {1, 2}) {
    const std::string fs = " (format " + std::to_string(f) + ")";
    within("dir-backup" + fs, cmd_build[f], build_all[f]);
    within("dir-backup -incremental" + fs, cmd_incr[f], unchanged[f]);
    within("dir-backup -reconcile" + fs, cmd_reconcile[f], reconcile[f]);
    within("dir-restore of 1,000 files" + fs, cmd_sample[f], sample[f]);
  }
  RestoreRows(restic);
  return 0;
}

void Bench::RestoreRows(const PeerRows& restic) {
  Check(MakeSmallFiles(vol_.HostPath("Tenth"), std::max(1, small_ / 10), 11), "make the tenth");
  auto mibs = [](const Row& r) { return static_cast<double>(r.bytes) / kMiB / r.secs; };
  auto files = [](const Row& r) { return static_cast<double>(r.files) / r.secs; };
  for (int f : {1, 2}) {
    const std::string fs = std::to_string(f);
    struct Kind {
      std::string name, root;
      Row w{}, c{}, tree{}, cmd{};
    } kinds[] = {{"small files", "C:\\Data\\small", {}, {}, {}, {}},
                 {"large files", "C:\\Data\\large", {}, {}, {}, {}},
                 {"a tenth of the small files", "C:\\Tenth", {}, {}, {}, {}}};
    for (Kind& k : kinds) {
      const std::string job = Job("r" + fs);
      (void)Phase({"build", fs, k.root, job});
      const std::string what = "format " + fs + " " + k.name + ": ";
      k.w = Phase({"wbound", job, Scratch()});
      Print(what + "W, write bound", k.w);
      std::filesystem::remove_all(Scratch());
      k.c = Phase({"cbound", job});
      Print(what + "C, check bound", k.c);
      k.tree = Phase({"tree", job, Scratch()});
      Print(what + "RestoreTree", k.tree);
      std::filesystem::remove_all(Scratch());
      (void)Phase({"copy", job});
      k.cmd = Command({"dir-restore-local", "-config", Dir() + "/none.json", "-dir", job, "-tree",
                       "-out", Scratch()});
      k.cmd.files = k.tree.files;
      k.cmd.bytes = k.tree.bytes;
      Print(what + "dir-restore-local -tree", k.cmd);
      std::filesystem::remove_all(Scratch());
      RemoveJob("r" + fs);
    }
    const Kind& small = kinds[0];
    const Kind& large = kinds[1];
    const Kind& tenth = kinds[2];
    const double serial = 1 / (1 / mibs(large.w) + 1 / mibs(large.c));
    Target("format " + fs + " RestoreTree, large files >= 80% of 1/(1/W+1/C)",
           mibs(large.tree) >= 0.8 * serial, Fmt("%.1f of %.1f MiB/s", mibs(large.tree), serial));
    Target("format " + fs + " RestoreTree, small files >= 70% of W",
           files(small.tree) >= 0.7 * files(small.w),
           Fmt("%.0f of %.0f files/s", files(small.tree), files(small.w)));
    const double peak = std::max({small.tree.peak_mib, large.tree.peak_mib, tenth.tree.peak_mib});
    Target("format " + fs + " RestoreTree peak <= 64 MiB", peak <= 64, Fmt("%.1f of %.0f MiB", peak, 64));
    Target("format " + fs + " RestoreTree peak: tenth and whole within 8 MiB",
           std::abs(small.tree.peak_mib - tenth.tree.peak_mib) <= 8,
           Fmt("%.1f vs %.1f MiB", small.tree.peak_mib, tenth.tree.peak_mib));
    if (restic.ran) {
      const double both = small.tree.secs + large.tree.secs;
      Target("format " + fs + " RestoreTree, small and large files <= 1.5x restic's restore",
             both <= 1.5 * restic.restore.secs,
             Fmt("%.2f s vs %.2f s", both, restic.restore.secs));
    }
    for (const Kind* k : {&small, &large}) {
      Target("format " + fs + " dir-restore-local -tree, " + k->name + " within 5%",
             k->cmd.secs <= 1.05 * k->tree.secs,
             Fmt("%.2f s vs %.2f s", k->cmd.secs, k->tree.secs));
    }
  }
}

}  // namespace
}  // namespace vellbrim::bench

int main(int argc, char** argv) {
  using namespace vellbrim::bench;
  return TreeBenchMain(argc, argv, ChildMain, [](const TreeBench& args) {
    Bench b(args.self, args.small, args.large_mib);
    Cleanup() = b.Dir();
    // The commands read the volume map, and keep their state in the bench's
    // folder.
    setenv("VELLBRIM_VOLUMES", b.MapFile().c_str(), 1);
    setenv("ProgramData", b.StateDir().c_str(), 1);
    // The peers keep their caches in the bench's folder; restic's repository
    // key is a random password made for this run.
    std::random_device rd;
    const std::string password = std::to_string(rd()) + std::to_string(rd()) + std::to_string(rd());
    setenv("RESTIC_PASSWORD", password.c_str(), 1);
    setenv("RESTIC_CACHE_DIR", (b.Dir() + "/restic-cache").c_str(), 1);
    setenv("BORG_BASE_DIR", (b.Dir() + "/borg-base").c_str(), 1);
    setenv("BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes", 1);
    return b.Run();
  });
}
