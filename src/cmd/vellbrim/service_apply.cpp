/*
 * Turns a sent list of destinations or scheduled jobs into configuration records and saves them in
 * one edit of the configuration file. The two apply functions run their checks inside the callback
 * they hand to editConfig, so names, carried passwords and kept jobs are judged against the very
 * configuration that is then saved, and the first error ends the edit. BuildTarget makes a stored
 * destination from a sent one, and CheckJob judges a job once it has been normalised. Two steps
 * stay outside the edit: the VM inventory is read before it, and stale share sessions are released
 * after it.
 */
#include "cmd/vellbrim/service_apply.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <re2/re2.h>

#include "agent/jobid.h"
#include "config/config_edit.h"
#include "core/gotext.h"
#include "core/syserror.h"
#include "core/text.h"
#include "dirbackup/layout.h"
#include "hyperv/inventory.h"
#include "local/secret.h"
#include "local/share_checks.h"
#include "local/share_session.h"
#include "local/volume.h"
#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vellbrim::cli {
namespace {

// Allocated once and not freed, so the pattern outlives other statics at exit. One leading letter
// or digit plus at most 39 more characters gives the limit of 40.
const RE2& NamePattern() {
  static const RE2* const re = new RE2(R"(^[A-Za-z0-9][A-Za-z0-9 _-]{0,39}$)");
  return *re;
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

bool IsSMB(std::string_view type) { return platform::ToLower(TrimSpace(type)) == "smb"; }

// A folder as a job reads it: through the volume map, links followed. The
// error says why it cannot be read; ok with is_dir false for a file.
struct FolderCheck {
  Error err;
  bool is_dir = false;
};

FolderCheck CheckFolder(const std::string& path) {
  // The C string handed to stat ends at the first NUL, so "E:\Da\0ta" would be checked as "E:\Da",
  // a different folder.
  if (path.find('\0') != std::string::npos) {
    return {Error::New("the path holds a NUL character"), false};
  }
  Result<std::string> host = platform::HostFile(path);
  if (!host) return {host.error(), false};
  struct stat st {};
  if (::stat(host->c_str(), &st) != 0) return {ErrnoError(errno, "stat", path), false};
  return {Error(), S_ISDIR(st.st_mode)};
}

// The folder test for the schedjob source checks: a file, an unreadable path and a missing one all
// count as no folder, and the reason is dropped.
bool FolderExists(const std::string& path) {
  FolderCheck c = CheckFolder(path);
  return c.err.ok() && c.is_dir;
}

// Checks one sent destination and returns its stored form. name is already trimmed and is the key
// looked up in passwords; prev matters only with has_prev, when its root, username and secret let
// CarrySecret decide whether the stored password can stay. The secret is settled last, against the
// final root and username.
Result<config::Target> BuildTarget(const std::string& name, const live::Destination& d,
                                   const config::Target& prev, bool has_prev,
                                   const std::map<std::string, std::string>* passwords) {
  config::Target t;
  t.Type = platform::ToLower(TrimSpace(d.Type));
  if (t.Type.empty()) t.Type = "local";
  if (t.Type != "local" && t.Type != "smb") {
    return Fail(Errorf("{}: {} is not a destination type this agent knows", name, Quote(d.Type)));
  }
  // Slashes are turned before the trailing ones are cut, so "E:/Backups/" ends as "E:\Backups". A
  // bare "E:\" shrinks to "E:", which the length test below refuses.
  std::string root = d.Root;
  std::replace(root.begin(), root.end(), '/', '\\');
  root = Trimmed(root);
  while (!root.empty() && root.back() == '\\') root.pop_back();
  t.Root = root;
  // Zero or a negative count means the default; one too large for int is cut to INT_MAX before the
  // cast, which could otherwise change its value.
  t.Keep = d.Keep > 0 ? static_cast<int>(std::min<int64_t>(d.Keep, INT_MAX))
                      : config::kDefaultTargetKeep;
  t.Username = Trimmed(d.Username);
  if (t.Type == "smb") {
    if (Result<std::string> share = shareRootOf(root); !share) {
      return Fail(Errorf("{}: {}", name, share.error().Message()));
    }
  } else {
    // By now "//server/share" reads "\\server\share", whose second character is no colon, so a
    // share path without the smb type is refused here.
    if (root.size() < 3 || root[1] != ':') {
      return Fail(Errorf("{}: {} is not an absolute drive path", name, Quote(d.Root)));
    }
    if (root.find('\0') != std::string::npos) {
      return Fail(Errorf("{}: {} is not an absolute drive path", name, Quote(d.Root)));
    }
    Result<local::VolumeInfo> vol = local::DescribeVolume(root);
    if (!vol) return Fail(Errorf("{}: {}", name, vol.error().Message()));
    if (!vol->Supported) {
      return Fail(Errorf("{}: {} is {}; the store needs NTFS or ReFS", name, root, vol->FileSystem));
    }
  }
  // Null means no password was sent, which differs from a blank one that was sent; CarrySecret
  // gets that difference as its own flag.
  const std::string* supplied = nullptr;
  if (passwords != nullptr) {
    auto it = passwords->find(name);
    if (it != passwords->end()) supplied = &it->second;
  }
  Result<local::CarriedSecret> carried = local::CarrySecret(
      name, has_prev ? prev.Root : "", has_prev ? prev.Username : "", has_prev ? prev.Secret : "",
      t.Root, t.Username, supplied != nullptr, supplied != nullptr ? *supplied : "");
  if (!carried) return Fail(carried.error());
  t.Secret = carried->secret;
  // encrypt marks the carried secret as clear text still to be protected. A failed protection ends
  // the edit, so the clear text is not saved.
  if (carried->encrypt) {
    Result<std::string> protectedSecret = local::ProtectSecret(carried->secret);
    if (!protectedSecret) return Fail(Errorf("{}: {}", name, protectedSecret.error().Message()));
    t.Secret = std::move(*protectedSecret);
  }
  if (t.Type == "smb" && !t.Secret.empty() && t.Username.empty()) {
    return Fail(Errorf("{}: a share password needs a username", name));
  }
  return t;
}

// Closes the share sessions that an edit from prev to next made stale.
void ReleaseStaleSessions(const std::map<std::string, config::Target>& prev,
                          const std::map<std::string, config::Target>& next) {
  // Names pair the old and new targets. A destination that is new or was renamed has no old entry,
  // so before stays empty for it.
  for (const auto& [name, t] : next) {
    if (!IsSMB(t.Type)) continue;
    auto old = prev.find(name);
    local::ShareSpec before;
    if (old != prev.end()) {
      before = {old->second.Root, old->second.Username, old->second.Secret};
      // A moved destination gives up the sessions of its old root; a root that differs in letter
      // case alone counts as the same.
      if (IsSMB(old->second.Type) && !old->second.Root.empty() &&
          !platform::EqualFold(old->second.Root, t.Root)) {
        local::ReleaseShareSessions(old->second.Root);
      }
    }
    for (const std::string& share :
         local::SharesToForget(before, {t.Root, t.Username, t.Secret})) {
      local::ReleaseShareSession(share, before.Username);
    }
  }
  for (const auto& [name, t] : prev) {
    if (IsSMB(t.Type) && !next.contains(name)) local::ReleaseShareSessions(t.Root);
  }
  local::ReleaseRetiredShareSessions();
}

// The VM names of the host in lower case; empty when they cannot be read.
std::set<std::string> HostVMs(const Context& ctx) {
  // CheckJob takes an empty set as unknown and skips its VM check, so a failed inventory does not
  // block the edit.
  std::set<std::string> names;
  Result<std::vector<hyperv::VMSummary>> vms = hyperv::ListVMs(ctx);
  if (!vms) return names;
  for (const hyperv::VMSummary& vm : *vms) names.insert(platform::ToLower(vm.Name));
  return names;
}

// Stops at the first path that fails, and an empty list passes. excluded changes the wording
// alone, not the test.
Error ReadableFolders(const std::vector<std::string>& paths, bool excluded) {
  for (const std::string& p : paths) {
    FolderCheck c = CheckFolder(p);
    if (c.err) {
      return Error::WithCause(excluded ? fmt::format("cannot read the excluded {} on this host: {}",
                                                     Quote(p), c.err.Message())
                                       : fmt::format("cannot read {} on this host: {}", Quote(p),
                                                     c.err.Message()),
                              c.err);
    }
    if (!c.is_dir) {
      return excluded ? Errorf(
                            "the excluded {} is a file, not a directory: a job leaves out whole "
                            "directories",
                            Quote(p))
                      : Errorf("{} is a file, not a directory", Quote(p));
    }
  }
  return {};
}

// Folders and VMs are checked for new or changed jobs; an unchanged job skips this, so a folder
// that has since vanished cannot block an edit that leaves the job alone. Destinations and the
// seal size are checked for both, the destinations against the configuration being edited.
Error CheckJob(const config::Config& cfg, const std::string& name, const schedjob::Job& job,
               bool unchanged, const std::vector<std::string>& paths,
               const std::set<std::string>& known_vms) {
  if (!unchanged) {
    if (Error err = readableDirs(job.Paths)) return err.Wrap(name);
    if (Error err = readableExcludes(job.ExcludePaths)) return err.Wrap(name);
    if (!known_vms.empty()) {
      for (const std::string& vm : job.VMs) {
        if (!known_vms.contains(platform::ToLower(vm))) {
          return Errorf("{}: there is no VM called {} on this host", name, Quote(vm));
        }
      }
    }
  }
  // A blank entry is let through: {"", "store1"} passes when store1 exists.
  for (const std::string& dest : job.Destinations) {
    if (!dest.empty() && !cfg.Targets.contains(dest)) {
      return Errorf("{}: this host has no destination called {}", name, Quote(dest));
    }
  }
  // Paths make it a file job, which can put its pack on one destination; a job without paths is
  // not held to that here.
  if (!paths.empty()) {
    if (Result<std::string> one = dirbackup::LocalDestination(job.Destinations); !one) {
      return one.error().Wrap(name);
    }
  }
  // configJob narrows this to int, where 2147483648 would come out as -2147483648.
  if (job.SealGiB > INT_MAX) {
    return Errorf("{}: seal size {} GiB is larger than this agent can store", name, job.SealGiB);
  }
  return {};
}

// The checked form of a job from either record form; the fields share
// their names.
template <class J>
schedjob::Job CopyJob(const J& j) {
  // Absent times and an empty list both become an empty list, so applySchedule tests the sent
  // times before it converts.
  return {.Name = j.Name,
          .Times = j.Times.value_or(std::vector<std::string>{}),
          .Weekdays = j.Weekdays,
          .VMs = j.VMs,
          .Destination = j.Destination,
          .Destinations = j.Destinations,
          .Paths = j.Paths,
          .ExcludePaths = j.ExcludePaths,
          .Mode = j.Mode,
          .PackFormat = j.PackFormat,
          .SealGiB = j.SealGiB};
}

}  // namespace

// step records how far the edit got, since EditConfig reports its own failures and those of change
// through the same result. It is still kRead if the callback was not reached, kChange while change
// runs or after it failed, and kSave once change succeeded, so a later failure belongs to the
// save.
Result<config::Config> editConfig(const std::string& cfg_path,
                                  const std::function<Error(config::Config&)>& change) {
  enum class Step { kRead, kChange, kSave } step = Step::kRead;
  Result<config::Config> saved = config::EditConfig(cfg_path, [&](config::Config& cfg) {
    step = Step::kChange;
    Error err = change(cfg);
    if (err.ok()) step = Step::kSave;
    return err;
  });
  if (saved) return saved;
  switch (step) {
    case Step::kRead:
      return Fail(saved.error().Wrap("cannot read the config"));
    case Step::kSave:
      return Fail(saved.error().Wrap("cannot save the config"));
    case Step::kChange:
      break;
  }
  return saved;
}

// A leading blank fails the pattern but a trailing one fits it, so callers trim first.
bool destinationName(std::string_view name) { return RE2::FullMatch(name, NamePattern()); }

Result<std::string> shareRootOf(std::string_view root) {
  // "\\?\UNC\srv\share" is the long form of "\\srv\share".
  std::string plain(root);
  // The prefix is 8 characters long: "\\?\UNC\srv\share\x" leaves "srv\share\x", which gets its
  // two backslashes back.
  if (plain.starts_with("\\\\?\\UNC\\")) plain = "\\\\" + plain.substr(8);
  std::string_view rest = plain;
  if (!rest.starts_with("\\\\") || root.find('\0') != std::string_view::npos) {
    return Fail(
        Errorf("{} is not a share path; it should look like \\\\server\\share\\folder", Quote(root)));
  }
  std::string_view parts = rest.substr(2);
  // For "\\server1" no separator is found, so the share stays empty; "\\server1\" has one with
  // nothing after it. Both are refused below.
  size_t sep = parts.find('\\');
  std::string_view server = parts.substr(0, sep);
  std::string_view share =
      sep == std::string_view::npos ? std::string_view() : parts.substr(sep + 1);
  // Cuts the folders off for the test alone; the returned path still has them.
  share = share.substr(0, share.find('\\'));
  if (server.empty() || share.empty()) {
    return Fail(Errorf("{} is missing a server or a share name", Quote(root)));
  }
  return plain;
}

Error readableDirs(const std::vector<std::string>& paths) { return ReadableFolders(paths, false); }

Error readableExcludes(const std::vector<std::string>& paths) {
  return ReadableFolders(paths, true);
}

// Builds the full set of targets from wanted, so a stored destination that is not in the list is
// dropped. The old and new maps live outside the callback because the sessions are compared after
// the save.
Result<config::Config> applyDestinations(const std::string& cfg_path,
                                         const std::vector<live::Destination>& wanted,
                                         const std::map<std::string, std::string>* passwords) {
  std::map<std::string, config::Target> previous;
  std::map<std::string, config::Target> built;
  Result<config::Config> saved = editConfig(cfg_path, [&](config::Config& cfg) -> Error {
    previous = cfg.Targets;
    built.clear();
    for (const live::Destination& d : wanted) {
      // The trimmed name is checked, stored and compared, while the refusal of an unusable name
      // quotes it as sent. Letter case counts: "Store" and "store" are two destinations.
      std::string name = Trimmed(d.Name);
      if (!destinationName(name)) {
        return Errorf(
            "destination name {} is not usable: letters, digits, spaces, dash and underscore, up "
            "to 40 characters",
            Quote(d.Name));
      }
      if (built.contains(name)) return Errorf("two destinations are both called {}", Quote(name));
      auto prev = previous.find(name);
      const bool has_prev = prev != previous.end();
      Result<config::Target> t =
          BuildTarget(name, d, has_prev ? prev->second : config::Target{}, has_prev, passwords);
      if (!t) return t.error();
      built.emplace(name, std::move(*t));
    }
    // Copied, not moved: ReleaseStaleSessions still needs the new map, and with an emptied one it
    // would take the old destinations for removed.
    cfg.Targets = built;
    return {};
  });
  // After a failed edit the old targets still stand, so their sessions are left open.
  if (!saved) return saved;
  // After the save, and outside the file's lock: the share layer has its
  // own locks, and a release may wait on a share.
  ReleaseStaleSessions(previous, built);
  return saved;
}

// Each sent job is paired with a stored one by its lower-cased name. If both normalise to the same
// job, the stored record is kept as it is and missing sources just cause warnings; otherwise the
// normalised job is checked against the host and saved. Stored jobs that are not in the list are
// dropped.
Result<config::Config> applySchedule(const Context& ctx, const std::string& cfg_path,
                                     const std::vector<live::ScheduleJob>& wanted,
                                     const std::string& source, const Logger& log) {
  // The inventory may take a while: read it before the file is locked.
  const std::set<std::string> known_vms = HostVMs(ctx);
  return editConfig(cfg_path, [&](config::Config& cfg) -> Error {
    // Points into cfg.Schedule.Jobs, which must stay untouched until the loop is done; the new
    // list is built apart and takes its place at the end.
    std::map<std::string, const config::Job*> stored;
    for (const config::Job& j : cfg.Schedule.Jobs) {
      stored[platform::ToLower(TrimSpace(j.Name))] = &j;
    }
    std::set<std::string> seen;
    std::vector<config::Job> jobs;
    for (const live::ScheduleJob& w : wanted) {
      std::string name = Trimmed(w.Name);
      if (!destinationName(name)) {
        return Errorf(
            "job name {} is not usable: letters, digits, spaces, dash and underscore, up to 40 "
            "characters",
            Quote(w.Name));
      }
      // Unlike destination names, job names clash without regard to case: "Nightly" and " nightly"
      // cannot both be sent.
      const std::string key = platform::ToLower(name);
      if (!seen.insert(key).second) return Errorf("two jobs are both called {}", Quote(name));
      if (!w.Times || w.Times->empty()) return Errorf("{}: give the job at least one time", name);
      Result<schedjob::Job> job = schedjob::Normalise(jobFromLive(w));
      if (!job) return job.error().Wrap(name);
      const config::Job* old = nullptr;
      if (auto it = stored.find(key); it != stored.end()) {
        // Comparing normalised forms keeps a mere difference in spelling from counting as a
        // change. A stored job that cannot be normalised counts as changed.
        Result<schedjob::Job> was = schedjob::Normalise(jobFromConfig(*it->second));
        if (was && schedjob::Same(*job, *was)) old = it->second;
      }
      const std::vector<std::string>& paths = old != nullptr ? old->Paths : job->Paths;
      if (Error err = CheckJob(cfg, name, *job, old != nullptr, paths, known_vms)) return err;
      if (old != nullptr) {
        warnMissingSources(log, known_vms, *old);
        jobs.push_back(*old);
      } else {
        job->Name = name;
        job->Destination.clear();
        jobs.push_back(configJob(*job));
      }
    }
    // Takes kept and new jobs together, so it has to wait for the finished list.
    if (Error err = agent::CheckFileJobIDs(jobs)) return err;
    cfg.Schedule.Jobs = std::move(jobs);
    cfg.Schedule.Source = source;
    return {};
  });
}

void warnMissingSources(const Logger& log, const std::set<std::string>& known_vms,
                        const config::Job& job) {
  for (const schedjob::Source& s : schedjob::BrokenSources(
           jobFromConfig(job), FolderExists, schedjob::VMExistsFrom(known_vms))) {
    if (s.Kind == schedjob::SourceVM) {
      log.Warn(fmt::format("job {} is unchanged but there is no VM called {} on this host; kept "
                           "as it was, and it will fail when it runs",
                           Quote(job.Name), Quote(s.Name)));
    } else {
      log.Warn(fmt::format("job {} is unchanged but its folder {} cannot be read on this host; "
                           "kept as it was, and it will fail when it runs",
                           Quote(job.Name), s.Name));
    }
  }
}

std::map<std::string, std::vector<std::string>> missingSources(
    const std::vector<agent::JobSchedule>& jobs, const std::set<std::string>& known_vms) {
  std::map<std::string, std::vector<std::string>> out;
  const schedjob::NameTest vm_exists = schedjob::VMExistsFrom(known_vms);
  for (const agent::JobSchedule& j : jobs) {
    std::vector<std::string> missing =
        schedjob::MissingSources(jobFromConfig(j), FolderExists, vm_exists);
    // Jobs with nothing missing get no entry.
    if (!missing.empty()) out[platform::ToLower(j.Name)] = std::move(missing);
  }
  return out;
}

schedjob::Job jobFromLive(const live::ScheduleJob& j) { return CopyJob(j); }

schedjob::Job jobFromConfig(const config::Job& j) { return CopyJob(j); }

// Braces refuse an implicit narrowing, hence the casts to int; in applySchedule, CheckJob has
// already turned away a seal size above INT_MAX.
config::Job configJob(const schedjob::Job& j) {
  return {.Name = j.Name,
          .Times = j.Times,
          .Weekdays = j.Weekdays,
          .VMs = j.VMs,
          .Destination = j.Destination,
          .Destinations = j.Destinations,
          .Paths = j.Paths,
          .ExcludePaths = j.ExcludePaths,
          .Mode = j.Mode,
          .PackFormat = static_cast<int>(j.PackFormat),
          .SealGiB = static_cast<int>(j.SealGiB)};
}

// Times is copied as an optional, so absent times stay absent here, unlike in CopyJob.
live::ScheduleJob liveJob(const config::Job& j) {
  live::ScheduleJob out;
  out.Name = j.Name;
  out.Times = j.Times;
  out.Weekdays = j.Weekdays;
  out.VMs = j.VMs;
  out.Destinations = j.Destinations;
  out.Destination = j.Destination;
  out.Paths = j.Paths;
  out.Mode = j.Mode;
  out.ExcludePaths = j.ExcludePaths;
  out.PackFormat = j.PackFormat;
  out.SealGiB = j.SealGiB;
  return out;
}

}  // namespace vellbrim::cli
