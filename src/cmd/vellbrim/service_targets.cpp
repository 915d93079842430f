/*
 * Lists the host's volumes, the configured destinations and the backups in their stores, and
 * publishes them to the live reporter. A refresh reads local destinations directly, but for a
 * share it takes what the caches hold and, when that is missing or stale, starts a background
 * probe. The probe connects, counts and lists the stores with no lock held, puts both results in
 * the caches and then calls the refresh again, so new data is published without waiting for the
 * next caller. The caches and the set of busy shares are guarded by one mutex; the list of probe
 * threads has its own, taken while the first is held.
 */
#include "cmd/vellbrim/service_targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/vellbrim/live_reporter.h"
#include "core/json_read.h"
#include "core/text.h"
#include "core/thread_start.h"
#include "core/unique_fd.h"
#include "local/secret.h"
#include "local/share_account.h"
#include "local/share_checks.h"
#include "local/share_connect.h"
#include "local/share_session.h"
#include "local/volume.h"
#include "platform/unicode.h"
#include "platform/volumes.h"

namespace vellbrim::cli {

// The age at which a result stops being fresh, counted from the start of the probe. The comparison
// is strict: at 4 minutes the cached result stands, at exactly 5 a new probe is started.
Duration shareProbeEvery = std::chrono::minutes(5);

namespace {

namespace fs = std::filesystem;

// No store document read here comes near this; a larger file is skipped.
constexpr size_t kMaxStoreDocument = size_t{1} << 20;

// Guards shareCache, shareBusy and runsCache. Never held while a share is
// reached or listed.
std::mutex shareMu;
// Failed probes are stored as well, with their error text, so an unreachable share is not
// contacted again on every refresh.
std::map<std::string, shareProbe> shareCache;  // share key -> last probe
// A key is inserted before its task starts and erased when the result is stored or the start
// fails. A key left behind would block further probes of that share.
std::set<std::string> shareBusy;               // share keys being probed
// Kept apart from the probe results and replaced only after a successful listing, so a failed
// probe leaves the last known runs in view.
std::map<std::string, std::vector<live::LocalRun>> runsCache;  // destination -> runs

// The background probes: joinable threads, each pruned once it has ended.
class ProbeTasks {
 public:
  // Starts fn on its own thread and drops the threads that have finished. It may be called from
  // inside a running task, since a probe refreshes the targets at its end; that task's own flag is
  // still false then, so it never tries to join itself.
  [[nodiscard]] Error Start(std::function<void()> fn) {
    std::vector<std::jthread> ended;
    Error err;
    {
      std::lock_guard lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        // The flag is set after fn has returned, so an ended thread needs no lock any more.
        // Joining it is brief and cannot deadlock, even though the caller still holds shareMu.
        if (it->done->load()) {
          ended.push_back(std::move(it->thread));
          it = tasks_.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      Result<std::jthread> t = StartThread("start share probe", [fn = std::move(fn), done] {
        fn();
        done->store(true);
      });
      if (t) {
        // The thread may already be done by now; its flag then lets the next Start prune it.
        tasks_.push_back({std::move(*t), done});
      } else {
        err = t.error();
      }
    }
    return err;  // the ended threads are joined here, outside the lock
  }

  void JoinAll() {
    // A task being joined can start another one through its closing refresh, so one pass is not
    // enough. The list is swapped out under the lock and joined without it, as Start needs mu_ to
    // add that next task.
    for (;;) {
      std::list<Task> taken;
      {
        std::lock_guard lock(mu_);
        taken.swap(tasks_);
      }
      if (taken.empty()) return;
      taken.clear();  // joins
    }
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

ProbeTasks& probeTasks() {
  // Allocated once and never deleted, so no destructor joins threads during process exit;
  // joinShareProbes does the waiting instead.
  static ProbeTasks* const tasks = new ProbeTasks();
  return *tasks;
}

// Blanks around the type and its letter case are ignored, so "SMB" matches. Every other type, the
// empty one included, is handled as a local destination.
bool IsSMB(std::string_view type) { return platform::ToLower(TrimSpace(type)) == "smb"; }

std::string Backslashed(std::string_view root) {
  std::string r(root);
  std::replace(r.begin(), r.end(), '/', '\\');
  return r;
}

// The host folder of a Windows-form path, through the volume map.
std::optional<fs::path> HostOf(const std::string& windows_path) {
  Result<std::string> host = platform::HostPath(windows_path);
  if (!host) return std::nullopt;
  return fs::path(*host);
}

// An unmapped path and a failed status query both count as no folder.
bool IsDir(const std::optional<fs::path>& p) {
  std::error_code ec;
  return p && fs::is_directory(*p, ec);
}

// A small regular file, parsed; nothing for a missing, special, oversized
// or malformed file.
std::optional<nlohmann::json> ReadDocument(const fs::path& p) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the fstat below then
  // rejects whatever is not a regular file.
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each chunk rather than from st_size, so a file that grows while it is read is
    // still bounded. Exactly 1 MiB passes, one byte more does not.
    if (text.size() > kMaxStoreDocument) return std::nullopt;
  }
  Result<nlohmann::json> doc = ParseJson(text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The VM store folders under "<root>\vms", by name in byte order.
std::vector<fs::path> StoreFolders(std::string_view root) {
  std::vector<fs::path> out;
  std::optional<fs::path> vms = HostOf(Backslashed(root) + "\\vms");
  if (!vms) return out;
  std::error_code ec;
  // A missing or unreadable folder sets ec and gives an empty list; an error midway ends the walk
  // with the folders found so far. Symlinks are skipped, so a link under "vms" does not count as a
  // store.
  for (fs::directory_iterator it(*vms, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (!it->is_symlink(kind_ec) && it->is_directory(kind_ec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

// An empty result stands for a missing, malformed or unnamed "vm.json" alike, and collectRuns
// leaves such a store out.
std::string VMName(const fs::path& store) {
  std::optional<nlohmann::json> doc = ReadDocument(store / "vm.json");
  std::string name;
  if (!doc || !doc->is_object() || ReadMember(*doc, "name", name)) return {};
  return name;
}

// The newest generation of "points.json" into run; the later of equal
// largest generations wins. An undecodable file leaves run as it is.
void ReadNewestPoint(const fs::path& store, live::LocalRun& run) {
  std::optional<nlohmann::json> doc = ReadDocument(store / "points.json");
  if (!doc || !doc->is_object()) return;
  const nlohmann::json* gens = FindMember(*doc, "generations");
  if (gens == nullptr || gens->is_null()) return;
  if (!gens->is_array()) return;
  struct Entry {
    uint64_t gen = 0;
    std::string time, consistency;
  };
  // The whole list is decoded before run is touched, so one bad entry, such as a gen of -1,
  // discards the list instead of yielding a partial answer. An entry that merely lacks a member is
  // accepted.
  std::vector<Entry> entries;
  for (const nlohmann::json& g : *gens) {
    Entry e;
    if (!g.is_object() || ReadMember(g, "gen", e.gen) || ReadMember(g, "time", e.time) ||
        ReadMember(g, "consistency", e.consistency)) {
      return;
    }
    entries.push_back(std::move(e));
  }
  const Entry* best = nullptr;
  for (const Entry& e : entries) {
    // With >= the later of two equal generations wins: for 2, 3, 3, 1 the second 3 is chosen.
    if (best == nullptr || e.gen >= best->gen) best = &e;
  }
  if (best == nullptr) return;
  run.Generation = best->gen;
  run.At = best->time;
  run.Consistency = best->consistency;
}

// Needs a total of zero or more, so that kMax - total cannot overflow. Comparing against the room
// left avoids computing a sum that does not fit: with total at kMax the room is 0, and any further
// size leaves it there.
int64_t AddSaturating(int64_t total, uint64_t size) {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  if (size > static_cast<uint64_t>(kMax - total)) return kMax;
  return total + static_cast<int64_t>(size);
}

// Sums the sizes of the store's disk folders into run.Bytes, for example 100 + 23 = 123. One
// "txn.json" in any of them marks the run as running, even when that disk's "store.json" cannot be
// read; an unreadable size adds nothing.
void ReadDisks(const fs::path& store, live::LocalRun& run) {
  std::error_code ec;
  for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_symlink(kind_ec) || !it->is_directory(kind_ec)) continue;
    std::error_code txn_ec;
    if (fs::exists(it->path() / "txn.json", txn_ec)) run.Running = true;
    std::optional<nlohmann::json> doc = ReadDocument(it->path() / "store.json");
    uint64_t size = 0;
    if (doc && doc->is_object() && !ReadMember(*doc, "size", size)) {
      run.Bytes = AddSaturating(run.Bytes, size);
    }
  }
}

// Account and credential are part of the key, so a changed password or user name misses the cache
// and is probed at once. The secret enters as a fingerprint, never as text.
std::string ShareKey(const std::string& root, const std::string& username,
                     const std::string& secret) {
  return platform::ToLower(root) + "|" + platform::ToLower(username) + "|" + credentialID(secret);
}

// The background probe of one share key: the probe and the listing of the
// share's stores run without shareMu; both results are stored together.
void ProbeShare(const config::Config& cfg, const std::string& name, const std::string& root,
                const std::string& username, const std::string& secret, const std::string& key) {
  shareProbe probe = runShareProbe(name, root, username, secret);
  std::vector<live::LocalRun> runs;
  bool listed = false;
  if (probe.present) {
    // A second session is opened for the listing, since the one in runShareProbe has ended. If it
    // fails, the runs cached earlier under this name stay.
    listed = inShareSession(root, username, secret, [&] {
               runs = collectRuns(root, name, "smb");
               return Error();
             }).ok();
  }
  {
    std::lock_guard lock(shareMu);
    shareCache[key] = probe;
    // Erased under the same lock that stores the result, so no caller can find the key idle while
    // the old result is still cached and start a second probe.
    shareBusy.erase(key);
    if (listed) runsCache[name] = std::move(runs);
  }
  refreshTargets(cfg);
}

live::Volume LiveVolume(const local::VolumeInfo& v) {
  live::Volume out{.Root = v.Root,
                   .MountPoint = v.MountPoint,
                   .Label = v.Label,
                   .FileSystem = v.FileSystem,
                   .DriveType = v.DriveType,
                   .TotalBytes = v.TotalBytes,
                   .FreeBytes = v.FreeBytes,
                   .Supported = v.Supported,
                   .HasStore = false};
  if (!v.MountPoint.empty()) {
    std::string mount = v.MountPoint;
    // A drive such as "E:\" already ends in a backslash, a folder mount may not; both must give
    // one separator before the store path.
    if (!mount.ends_with('\\')) mount += '\\';
    out.HasStore = IsDir(HostOf(mount + "vellbrim\\vms"));
  }
  return out;
}

live::Destination LiveDestination(const config::Config& cfg, const std::string& name,
                                  const config::Target& t) {
  live::Destination d;
  d.Name = name;
  d.Type = t.Type;
  d.Root = t.Root;
  // Zero and negative values mean unset and take the default.
  d.Keep = t.Keep > 0 ? t.Keep : config::kDefaultTargetKeep;
  d.Username = t.Username;
  d.HasCredential = !t.Secret.empty();
  if (IsSMB(t.Type)) {
    // May start a probe but never waits for it. A stale result is still shown until the new one
    // replaces it.
    auto [probe, probed] = probeShareCached(cfg, name, t.Root, t.Username, t.Secret);
    if (!probed) {
      d.Error = "not checked yet";
    } else if (!probe.err.empty()) {
      d.Error = probe.err;
    } else {
      d.Present = probe.present;
      d.FileSystem = probe.info.FileSystem;
      d.TotalBytes = probe.info.TotalBytes;
      d.FreeBytes = probe.info.FreeBytes;
      d.VMs = probe.vms;
    }
    return d;
  }
  Result<local::VolumeInfo> info = local::DescribeVolume(t.Root);
  if (!info) {
    d.Error = info.error().Message();
  } else {
    d.Present = true;
    d.FileSystem = info->FileSystem;
    d.TotalBytes = info->TotalBytes;
    d.FreeBytes = info->FreeBytes;
    if (!info->Supported) {
      // DescribeVolume succeeded, so file system and space stay filled in although the destination
      // is reported as not present. An exFAT volume shows its name and sizes together with the
      // error.
      d.Present = false;
      d.Error = info->FileSystem + " is not supported";
    }
  }
  d.VMs = countStores(t.Root);
  return d;
}

}  // namespace

void refreshTargets(const config::Config& cfg, const Logger& log) {
  std::vector<local::ShareAccount> shares;
  for (const auto& [name, t] : cfg.Targets) {
    if (IsSMB(t.Type)) shares.push_back({.Root = t.Root, .Username = t.Username});
  }
  // Done before the destinations are built, because building them can start probes.
  local::SetConfiguredShares(shares);
  std::shared_ptr<live::Reporter> reporter = liveReporter.load();

  std::vector<live::Volume> volumes;
  for (const local::VolumeInfo& v : local::Volumes()) volumes.push_back(LiveVolume(v));
  // Taken before the vector is moved to the reporter; the log line at the end needs the count.
  const size_t volume_count = volumes.size();
  if (reporter) reporter->SetVolumes(std::move(volumes));

  // cfg.Targets is a map: names come in byte order.
  std::vector<live::Destination> dests;
  for (const auto& [name, t] : cfg.Targets) dests.push_back(LiveDestination(cfg, name, t));
  if (reporter) reporter->SetDestinations(std::move(dests));

  std::vector<live::LocalRun> runs;
  for (const auto& [name, t] : cfg.Targets) {
    std::vector<live::LocalRun> found;
    if (IsSMB(t.Type)) {
      // Held just for the copy. Share runs come from the cache, so a listing in progress cannot
      // delay this loop.
      std::lock_guard lock(shareMu);
      auto it = runsCache.find(name);
      if (it != runsCache.end()) found = it->second;
    } else {
      found = collectRuns(t.Root, name, "local");
    }
    runs.insert(runs.end(), std::make_move_iterator(found.begin()),
                std::make_move_iterator(found.end()));
  }
  if (reporter) reporter->SetLocalRuns(std::move(runs));

  if (!cfg.Targets.empty()) {
    log.Debug("destinations refreshed", {{"count", cfg.Targets.size()}, {"volumes", volume_count}});
  }
}

std::pair<shareProbe, bool> probeShareCached(const config::Config& cfg, const std::string& name,
                                             const std::string& root, const std::string& username,
                                             const std::string& secret) {
  const std::string key = ShareKey(root, username, secret);
  std::lock_guard lock(shareMu);
  shareProbe cached;
  auto it = shareCache.find(key);
  if (it != shareCache.end()) cached = it->second;
  // A zero start time means no probe has finished yet for this key, which callers see as the
  // second value.
  const bool has_start = cached.at != Clock::time_point{};
  const bool fresh = has_start && Now() - cached.at < shareProbeEvery;
  // insert reports false when the key is already busy, so a slow share gets one probe however
  // often it is refreshed.
  if (!fresh && shareBusy.insert(key).second) {
    // Everything is captured by value, since the task outlives this call. It cannot store its
    // result before shareMu is released here.
    Error started = probeTasks().Start([cfg, name, root, username, secret, key] {
      ProbeShare(cfg, name, root, username, secret, key);
    });
    // Without a task no probe runs; the next refresh tries again.
    if (started) shareBusy.erase(key);
  }
  return {cached, has_start};
}

shareProbe runShareProbe(const std::string& name, const std::string& root,
                         const std::string& username, const std::string& secret) {
  shareProbe p;
  p.at = Now();
  // Comes before any decryption or connection, so an account without a stored password is reported
  // and the share is left alone.
  if (Error problem = local::ShareLogonProblem(name, root, username, !secret.empty())) {
    p.err = problem.Message();
    return p;
  }
  std::string password;
  if (!secret.empty()) {
    Result<std::string> clear = local::UnprotectSecret(secret);
    if (!clear) {
      p.err = clear.error().Message();
      return p;
    }
    password = std::move(*clear);
  }
  Result<local::VolumeInfo> info =
      local::ConnectAndDescribe(root, local::Credential{username, std::move(password)});
  if (!info) {
    p.err = info.error().Message();
    return p;
  }
  // From here the share counts as present. If counting the stores fails below, vms stays 0 and no
  // error is set.
  p.present = true;
  p.info = std::move(*info);
  int64_t stores = 0;
  if (inShareSession(root, username, secret, [&] {
        stores = countStores(root);
        return Error();
      }).ok()) {
    p.vms = stores;
  }
  return p;
}

Error inShareSession(const std::string& root, const std::string& username,
                     const std::string& secret, const std::function<Error()>& op) {
  // Without an account there is nothing to log on as, so the secret is not even decrypted.
  if (TrimSpace(username).empty()) return op();
  Result<std::string> password = local::UnprotectSecret(secret);
  if (!password) return password.error();
  return local::RunInShareSession(root, local::Credential{username, std::move(*password)}, op);
}

std::string credentialID(std::string_view secret) {
  return secret.empty() ? "-" : local::SecretFingerprint(secret);
}

std::vector<live::LocalRun> collectRuns(std::string_view root, const std::string& name,
                                        const std::string& kind) {
  std::vector<live::LocalRun> runs;
  for (const fs::path& store : StoreFolders(root)) {
    live::LocalRun run;
    run.Destination = name;
    run.Type = kind;
    run.VM = VMName(store);
    if (run.VM.empty()) continue;
    ReadNewestPoint(store, run);
    ReadDisks(store, run);
    runs.push_back(std::move(run));
  }
  return runs;
}

int64_t countStores(std::string_view root) {
  int64_t n = 0;
  for (const fs::path& store : StoreFolders(root)) {
    std::error_code ec;
    // Existence is enough here, while collectRuns needs a readable name. A store with a damaged
    // "vm.json" is therefore counted but not listed.
    if (fs::exists(store / "vm.json", ec)) ++n;
  }
  return n;
}

void joinShareProbes() { probeTasks().JoinAll(); }

}  // namespace vellbrim::cli
