// Whole file jobs (RunFileBackup) on the tree of bench/dirbackup, each next
// to the engine work it cannot avoid, measured in the same program run:
//   1. a full run in format 2 onto a named local destination, next to
//      BuildRootsWith alone on the same tree;
//   4. a full run pushed to the fake PBS server, next to that build plus
//      Push alone of its pack (each push to a fresh datastore);
//   2. an unchanged incremental run, next to the change list and its apply
//      with no new records plus one dated catalogue copy;
//   3. a run after 1% of the small files were rewritten, next to the change
//      list and its apply on a copy of the same job plus one catalogue copy.
// The tree is a journaled volume stand-in mapped as C:. The shadow copy is
// a device entry over the live folder and its journal (the bench is the
// only writer), so that the stand-in's copying is not measured; the bounds
// read the tree through that device as the runs do. Every row
// runs in a child process that reports its own peak memory; every output
// is removed once it is measured.
//
//   bench_filejob [small files (100000)] [large file MiB (256)]
//
// Everything goes to $VB_BENCH_DIR, else the temporary folder.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/file_run.h"
#include "agent/file_volumes.h"
#include "bench/pbs_servers.h"
#include "bench/tree.h"
#include "config/config.h"
#include "core/context.h"
#include "dirbackup/apply.h"
#include "dirbackup/build.h"
#include "dirbackup/catalog.h"
#include "dirbackup/copies.h"
#include "dirbackup/journal.h"
#include "dirbackup/push.h"
#include "platform/dataprotect.h"
#include "platform/journal_files.h"
#include "platform/memory.h"
#include "platform/volumes.h"
#include "testing/pbs_fake/fake.h"
#include "testing/support/child.h"
#include "testing/volume_fake/fake_volume.h"
#include "vss/hold.h"

namespace vellbrim::bench {
namespace {

namespace fs = std::filesystem;

constexpr char kDevice[] = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";
constexpr char kRoot[] = "C:\\Data";

// The bench's folders, removed when the parent gives up; children leave them.
std::vector<std::string>& Cleanup() {
  static std::vector<std::string> dirs;
  return dirs;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "filejob bench: %s\n", what.c_str());
  std::error_code ec;
  for (const std::string& d : Cleanup()) fs::remove_all(d, ec);
  std::exit(1);
}

void Check(const Error& err, const std::string& step) {
  if (err) Die(step + ": " + err.Message());
}

// The root as the runs read it: from the shadow copy's device.
dirbackup::Root ReadFromCopy(dirbackup::Root r) {
  Result<std::string> read = vss::SnapshotPath(kDevice, "C:", r.Path);
  if (!read) Die("the root in the copy: " + read.error().Message());
  r.ReadPath = *read;
  return r;
}

// ---- the child side: one measured step, "<secs> <peak KiB>" on standard output ----

// The CPU time of every thread of this process so far, in seconds: on a
// shared machine it varies far less than the wall time.
double CpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// "<wall secs> <peak KiB> <cpu secs>" of the measured step.
int Report(double secs, double cpu) {
  std::printf("%.6f %" PRIu64 " %.6f\n", secs, PhasePeakKiB(), cpu);
  return 0;
}

dirbackup::Catalog OpenJob(const std::string& catalogue) {
  Result<dirbackup::Catalog> cat = dirbackup::OpenCatalog(catalogue);
  if (!cat) Die("open the catalogue: " + cat.error().Message());
  return std::move(*cat);
}

// run <config> <id> <mode> <destination, "-" for PBS>
int ChildRun(const std::string& config, const std::string& id, const std::string& mode,
             const std::string& dest) {
  agent::createShadow = [](const Context&, std::string_view volume) -> Result<vss::Shadow> {
    return vss::Shadow{.ID = "{bench}", .Device = kDevice, .Volume = std::string(volume), .Created = Now()};
  };
  agent::deleteShadow = [](const Context&, const vss::Shadow&) { return Error(); };
  Result<config::Config> cfg = config::LoadConfig(config);
  if (!cfg) Die("load the configuration: " + cfg.error().Message());
  agent::FileBackupRequest req;
  req.Job = id;
  req.ID = id;
  req.Paths = {kRoot};
  req.Mode = mode;
  req.CommitEvery = "2G";
  req.Destinations = {dest == "-" ? "" : dest};
  req.PackFormat = 2;
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds();
  agent::FileBackupOutcome out = agent::RunFileBackup(Context::Background(), *cfg, config, req);
  const double secs = Seconds(start);
  const double cpu = CpuSeconds() - cpu0;
  Check(out.err, "the file job");
  // An incremental row that fell back to a walk would measure the wrong road.
  if (out.results.size() != 1 || out.results[0].Mode != mode) {
    Die("the run took the road " + (out.results.empty() ? std::string("none") : out.results[0].Mode));
  }
  return Report(secs, cpu);
}

// build <pack> <catalogue>: BuildRootsWith in format 2, then the volume's
// cursor.
int ChildBuild(const std::string& pack, const std::string& catalogue) {
  dirbackup::Catalog cat = OpenJob(catalogue);
  Result<dirbackup::Root> r = cat.EnsureRoot(kRoot);
  if (!r) Die("record the root: " + r.error().Message());
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds();
  dirbackup::BuildOutcome out =
      dirbackup::BuildRootsWith(Context::Background(), cat, pack, {ReadFromCopy(*r)},
                                dirbackup::BuildOptions{.PackFormat = 2});
  const double secs = Seconds(start);
  const double cpu = CpuSeconds() - cpu0;
  Check(out.err, "build");
  Check(cat.Close(), "close the catalogue");
  return Report(secs, cpu);
}

// apply <pack> <catalogue> <copies>: the change list since the recorded
// cursor, applied, and one dated catalogue copy.
int ChildApply(const std::string& pack, const std::string& catalogue, const std::string& copies) {
  dirbackup::Catalog cat = OpenJob(catalogue);
  Result<std::vector<dirbackup::Root>> roots = cat.Roots();
  if (!roots || roots->empty()) Die("the catalogue records no root");
  Result<dirbackup::JournalCursorValue> cursor = cat.JournalCursor("C:");
  if (!cursor || !cursor->found) Die("the catalogue records no cursor");
  const Logger log = Logger::Default();
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds();
  Result<dirbackup::Changes> ch = dirbackup::JournalChangesFrom(
      Context::Background(), ReadFromCopy(roots->front()), "C:", cursor->journalID, cursor->next, 0, cat, &log);
  if (!ch) Die("change list: " + ch.error().Message());
  ch->DeferCursor = true;
  dirbackup::ApplyResult applied = dirbackup::ApplyChanges(roots->front().Path, pack, cat, *ch, &log);
  Check(applied.err, "apply");
  Result<std::string> copy = dirbackup::WriteCatalogueCopyOn(nullptr, copies, catalogue, Now());
  const double secs = Seconds(start);
  const double cpu = CpuSeconds() - cpu0;
  if (!copy) Die("catalogue copy: " + copy.error().Message());
  Check(cat.Close(), "close the catalogue");
  return Report(secs, cpu);
}

// push <config> <pack> <catalogue>: Push alone to the configured server.
int ChildPush(const std::string& config, const std::string& pack, const std::string& catalogue) {
  Result<config::Config> cfg = config::LoadConfig(config);
  if (!cfg) Die("load the configuration: " + cfg.error().Message());
  Result<pbs::Client> client = pbs::NewClient(cfg->PBS);
  if (!client) Die("client: " + client.error().Message());
  const Logger log = Logger::Default();
  dirbackup::PushOptions opt;
  opt.Type = "host";
  opt.ID = "bound";
  opt.Log = &log;
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds();
  dirbackup::PushOutcome out = dirbackup::Push(Context::Background(), *client, pack, catalogue, opt);
  const double secs = Seconds(start);
  const double cpu = CpuSeconds() - cpu0;
  Check(out.err, "push");
  return Report(secs, cpu);
}

int ChildMain(const std::vector<std::string>& a) {
  // Measured under the same memory settings as the agent itself.
  platform::ReturnLargeBuffersToSystem();
  if (a[0] == "run" && a.size() == 5) return ChildRun(a[1], a[2], a[3], a[4]);
  if (a[0] == "build" && a.size() == 3) return ChildBuild(a[1], a[2]);
  if (a[0] == "apply" && a.size() == 4) return ChildApply(a[1], a[2], a[3]);
  if (a[0] == "push" && a.size() == 4) return ChildPush(a[1], a[2], a[3]);
  Die("unknown child step " + a[0]);
}

// ---- the parent side ----

struct Row {
  double secs = 0;
  double peak_mib = 0;
  double cpu = 0;  // user and system seconds of every thread
};

class Bench {
 public:
  Bench(std::string self, int small, int64_t large_mib);
  int Run();

 private:
  // Runs one step in a child process.
  Row Step(const std::vector<std::string>& args) {
    // What earlier steps wrote is on disk first, so that no step pays for
    // another's writeback.
    ::sync();
    Result<std::string> line = ChildLine(self_, args, map_.MapFile(), dir_ + "/step.log");
    if (!line) Die(line.error().Message());
    Row r;
    uint64_t kib = 0;
    std::istringstream(*line) >> r.secs >> kib >> r.cpu;
    r.peak_mib = static_cast<double>(kib) / 1024;
    return r;
  }
  Row Run(const std::string& id, const std::string& mode, const std::string& dest) {
    return Step({"run", config_, id, mode, dest});
  }
  void Print(const std::string& what, const Row& r, int64_t files, int64_t bytes) const {
    std::printf("%-58s %8.2f s %9.0f files/s %8.1f MiB/s  peak %7.1f MiB  cpu %7.2f s\n", what.c_str(), r.secs,
                static_cast<double>(files) / r.secs, static_cast<double>(bytes) / kMiB / r.secs, r.peak_mib, r.cpu);
    std::fflush(stdout);
  }
  void Target(const std::string& what, const Row& run, const Row& bound, double factor) const {
    const bool time = run.secs <= factor * bound.secs;
    const bool memory = run.peak_mib <= bound.peak_mib + 32;
    std::printf("  %-44s time %.2fx of the bound (<= %.1fx) %s; peak %+.1f MiB (<= +32) %s; cpu %.2fx\n",
                what.c_str(), run.secs / bound.secs, factor, time ? "met" : "MISSED", run.peak_mib - bound.peak_mib,
                memory ? "met" : "MISSED", run.cpu / bound.cpu);
  }
  // A fresh fake server for one push, named in the configuration.
  std::unique_ptr<pbsfake::Fake> StartServer();
  void StopServer(std::unique_ptr<pbsfake::Fake>& fake) {
    fake->Stop();
    fake.reset();
    fs::remove_all(dir_ + "/datastore");
  }
  // The shadow copy's state: the live journal, and every entry's live id.
  void MakeDeviceState();
  std::string WorkingDir(const std::string& id) const { return data_ + "/dirjobs/" + id; }
  std::string DestDir(const std::string& id) const { return e_ + "/packs/dirjobs/" + id; }

  std::string self_;
  int small_;
  int64_t large_mib_;
  volume_fake::FakeVolumeMap map_;
  std::string dir_;
  volume_fake::FakeVolume& c_;
  std::string e_, devstate_, data_, config_;
  config::Config cfg_;
};

Bench::Bench(std::string self, int small, int64_t large_mib)
    : self_(std::move(self)), small_(small), large_mib_(large_mib), dir_(map_.Dir()), c_(map_.Add("C:")) {
  Cleanup() = {dir_, fs::path(c_.Root()).parent_path()};
  e_ = dir_ + "/e";
  devstate_ = dir_ + "/devstate";
  data_ = dir_ + "/data";
  config_ = data_ + "/config.json";
  for (const std::string& d : {e_ + "/packs", devstate_, data_}) fs::create_directories(d);
  map_.AddPlain(platform::Volume{.volume = "E:", .path = e_, .filesystem = "NTFS"});
  map_.AddPlain(platform::Volume{.volume = kDevice, .path = c_.Root(), .filesystem = "NTFS", .state = devstate_});
  Check(map_.Install(), "install the volume map");
  setenv(platform::kMachineKeyEnv, (dir_ + "/machine.key").c_str(), 1);
  cfg_.Targets["Offsite"] = config::Target{.Type = "", .Root = "E:\\packs", .Keep = 0, .Username = "", .Secret = ""};
  Check(config::SaveConfig(config_, cfg_), "save the configuration");
}

std::unique_ptr<pbsfake::Fake> Bench::StartServer() {
  pbsfake::FakeOptions opts;
  opts.root = dir_ + "/datastore";
  fs::create_directories(opts.root);
  Result<std::unique_ptr<pbsfake::Fake>> fake = pbsfake::Fake::Start(opts);
  if (!fake) Die("start the fake server: " + fake.error().Message());
  cfg_.PBS = (*fake)->ClientConfig();
  Check(config::SaveConfig(config_, cfg_), "save the configuration");
  return std::move(*fake);
}

void Bench::MakeDeviceState() {
  for (const char* name : {platform::kJournalFileName, platform::kJournalStreamName}) {
    fs::create_symlink(c_.StateDir() + "/" + name, devstate_ + "/" + name);
  }
  std::vector<platform::CopyID> ids{{c_.ID(""), ""}};
  for (const auto& e : fs::recursive_directory_iterator(c_.Root())) {
    std::string rel = e.path().lexically_relative(c_.Root()).string();
    for (char& ch : rel) {
      if (ch == '/') ch = '\\';
    }
    ids.push_back({c_.ID(rel), rel});
  }
  Check(platform::SaveCopyIDs(devstate_, ids), "record the copy's ids");
}

int Bench::Run() {
  std::printf("generating %d small files and 8 files of %" PRId64 " MiB\n", small_, large_mib_);
  std::fflush(stdout);
  Check(MakeSmallFiles(c_.HostPath("Data/small"), small_, 1), "make the small files");
  Check(MakeLargeFiles(c_.HostPath("Data/large"), large_mib_), "make the large files");
  Check(c_.EnableJournal(0x5eed), "enable the journal");
  MakeDeviceState();
  std::vector<std::string> small_files, all_files;
  TreeFiles(c_.HostPath("Data/small"), small_files);
  TreeFiles(c_.HostPath("Data"), all_files);
  const auto tree_files = static_cast<int64_t>(all_files.size());
  int64_t tree_bytes = 0;
  for (const std::string& f : all_files) tree_bytes += static_cast<int64_t>(fs::file_size(f));

  // 1 and 4: full runs, the bound's pack kept for the push bound.
  const std::string b1 = dir_ + "/bound";
  fs::create_directories(b1);
  const Row build = Step({"build", b1 + "/tree.pack", b1 + "/tree.db"});
  Print("bound 1: BuildRootsWith, format 2", build, tree_files, tree_bytes);
  const Row full = Run("offsite", "full", "Offsite");
  Print("1: full run onto a named destination", full, tree_files, tree_bytes);

  std::unique_ptr<pbsfake::Fake> fake = StartServer();
  const Row push = Step({"push", config_, b1 + "/tree.pack", b1 + "/tree.db"});
  StopServer(fake);
  fs::remove_all(b1);
  const Row pushed_bound{build.secs + push.secs, std::max(build.peak_mib, push.peak_mib), build.cpu + push.cpu};
  Print("   Push alone of that pack", push, tree_files, tree_bytes);
  Print("bound 4: the build plus Push alone", pushed_bound, tree_files, tree_bytes);
  fake = StartServer();
  const Row pushed = Run("pushed", "full", "-");
  StopServer(fake);
  fs::remove_all(WorkingDir("pushed"));
  Print("4: full run pushed to PBS", pushed, tree_files, tree_bytes);

  // 2: nothing new in the journal.
  const Row unchanged_bound = Step({"apply", DestDir("offsite") + "/tree.pack", WorkingDir("offsite") + "/tree.db",
                                    DestDir("offsite") + "/catalog"});
  Print("bound 2: change list, apply and a catalogue copy", unchanged_bound, tree_files, tree_bytes);
  const Row unchanged = Run("offsite", "incremental", "Offsite");
  Print("2: unchanged incremental run", unchanged, tree_files, tree_bytes);

  // 3: 1% of the small files rewritten in place, with their records; the
  // bound works on a copy of the job as it was.
  const std::string b3 = dir_ + "/bound";
  fs::create_directories(b3);
  fs::copy_file(DestDir("offsite") + "/tree.pack", b3 + "/tree.pack");
  Result<dirbackup::Catalog> cat = dirbackup::OpenCatalog(WorkingDir("offsite") + "/tree.db");
  if (!cat) Die("open the catalogue: " + cat.error().Message());
  Check(cat->Close(), "close the catalogue");
  fs::copy_file(WorkingDir("offsite") + "/tree.db", b3 + "/tree.db");
  int64_t changed_files = 0, changed_bytes = 0;
  for (size_t i = 0; i < small_files.size(); i += 100) {
    const std::string rel = fs::path(small_files[i]).lexically_relative(c_.Root()).string();
    const auto size = static_cast<size_t>(fs::file_size(small_files[i]));
    Check(c_.Write(rel, 0, TreeContent(size, i % 2 == 1, 1000000 + i)), "rewrite " + rel);
    ++changed_files;
    changed_bytes += static_cast<int64_t>(size);
  }
  const Row changed_bound = Step({"apply", b3 + "/tree.pack", b3 + "/tree.db", b3 + "/catalog"});
  fs::remove_all(b3);
  Print("bound 3: change list, apply and a catalogue copy", changed_bound, changed_files, changed_bytes);
  const Row changed = Run("offsite", "incremental", "Offsite");
  Print("3: run after 1% of the files changed", changed, changed_files, changed_bytes);

  std::printf("targets:\n");
  Target("1: full run onto a named destination", full, build, 1.1);
  Target("2: unchanged incremental run", unchanged, unchanged_bound, 1.5);
  Target("3: run after 1% of the files changed", changed, changed_bound, 1.1);
  Target("4: full run pushed to PBS", pushed, pushed_bound, 1.1);
  return 0;
}

}  // namespace
}  // namespace vellbrim::bench

int main(int argc, char** argv) {
  using namespace vellbrim::bench;
  return TreeBenchMain(argc, argv, ChildMain, [](const TreeBench& args) {
    Bench b(args.self, args.small, args.large_mib);
    return b.Run();
  });
}
