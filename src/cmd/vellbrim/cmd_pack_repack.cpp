// pack-repack: a configured file job's pack rebuilt into full segments plus
// a tail, in a new folder beside the job's folder on its destination. Every
// path comes from the configuration as a scheduled run derives it; the
// source is only read, and nothing is activated.
#include <chrono>
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "agent/destination.h"
#include "agent/job_schedule.h"
#include "agent/jobid.h"
#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/common.h"
#include "cmd/vellbrim/repack_report.h"
#include "config/config.h"
#include "core/flags.h"
#include "core/gotext.h"
#include "core/log.h"
#include "core/text.h"
#include "dirbackup/layout.h"
#include "dirbackup/repack_path.h"
#include "dirbackup/repack_run.h"
#include "dirbackup/space.h"
#include "local/share_checks.h"
#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vellbrim::cli {
namespace {

using dirbackup::HumanBytes;

// packRepackCommand prints this when -out or -job is blank, followed by a line naming the flag
// that is missing. The rules it states for -out are enforced in Repack, so a change to those
// checks has to be carried over here.
constexpr char kUsage[] =
    "usage: vellbrim pack-repack -job <id> -out <new folder> [-seal-gib N] [-plan]\n"
    "\n"
    "  Rebuilds the physical layout of a job's pack \u2014 a monolith, one oversized sealed\n"
    "  segment, or any mixture of segments and a tail \u2014 into full-size segments plus an\n"
    "  active tail, in a NEW folder beside it. The pack it reads is never modified,\n"
    "  never truncated and never activated: the source set remains the live one, and the\n"
    "  new set is a complete copy with the same bytes, the same catalogue offsets and\n"
    "  the same pack generation.\n"
    "\n"
    "  -job names the job's backup id, which is its folder under dirjobs \u2014 not a path\n"
    "  and not the job's display name. The pack directory, the working catalogue and\n"
    "  the run lock are derived from this config exactly as a scheduled run derives\n"
    "  them, and every byte is read through the job's own destination session.\n"
    "\n"
    "  -out has to be a new, plain folder beside the job's folder on that destination\n"
    "  (<destination root>\\dirjobs\\<new name>). Nothing else is accepted: an alternate\n"
    "  mount, a mapped drive, a path elsewhere or a path inside the job's folder is\n"
    "  refused. -plan prints what it would do and creates no output; it does take the\n"
    "  job's run lock for the length of the plan, and it may leave a transient -shm\n"
    "  beside the working catalogue if SQLite has to create one.\n"
    "\n"
    "  On success the output is published under its own name only after the pack and\n"
    "  every catalogue copy have been read back from the destination and hashed; a\n"
    "  cancelled or failed run leaves no output.\n";

// A job folder name: SafeName of the job's id.
std::string FolderOf(const config::Job& j) { return dirbackup::SafeName(agent::FileJobID(j.Name)); }

// The first file job whose id is id, letter case aside; else the refusal.
struct FoundJob {
  // Points into cfg.Schedule.Jobs and owns nothing, so the Config passed to findFileJob has to
  // outlive it and its job list must not change. It is null exactly when refusal is filled in.
  const config::Job* job = nullptr;
  std::string refusal;
};
FoundJob findFileJob(const std::string& id, const config::Config& cfg) {
  // The whole list is searched by id before any display name is looked at, so a job whose name
  // happens to equal another job's id cannot hide that other job. Jobs without Paths are not file
  // jobs and are passed over in both loops.
  for (const config::Job& j : cfg.Schedule.Jobs) {
    if (!j.Paths.empty() && platform::EqualFold(agent::FileJobID(j.Name), id)) return {&j, ""};
  }
  // A display name never selects a job. A match here only turns the refusal into one that tells
  // the operator which id to type instead.
  for (const config::Job& j : cfg.Schedule.Jobs) {
    if (!j.Paths.empty() && platform::EqualFold(TrimSpace(j.Name), id)) {
      const std::string jid = agent::FileJobID(j.Name);
      return {nullptr, fmt::format("this host has no file job with the id {}; job {} has the id {} "
                                   "\u2014 use -job {}",
                                   Quote(id), Quote(j.Name), Quote(jid), jid)};
    }
  }
  return {nullptr, fmt::format("this host has no file job with the id {}", Quote(id))};
}

// The name of another file job whose folder name the folder's last name is.
std::string jobAtFolder(const std::string& folder, const std::string& own, const config::Config& cfg) {
  // Windows drops trailing dots and spaces from a folder name, so they are cut before comparing.
  // An -out ending in "sales." would land on the folder "sales", and is therefore caught as the
  // collision it is.
  std::string name = platform::Base(folder);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  for (const config::Job& j : cfg.Schedule.Jobs) {
    if (j.Paths.empty()) continue;
    const std::string f = FolderOf(j);
    // The job being repacked is no collision with itself. Comparing folder names rather than job
    // names also passes over an entry that shares its folder.
    if (platform::EqualFold(f, own)) continue;
    if (platform::EqualFold(f, name)) return j.Name;
  }
  return "";
}

// A drive letter alone does not make a path absolute: "D:new" is relative to the current folder of
// drive D. It has a drive root with the rest "new" and gives false, while "D:\new" has the rest
// "\new" and gives true. A path with no root gives false, and the other root kinds are accepted
// without looking at the rest.
bool IsAbsolute(std::string_view p) {
  const platform::PathRoot r = platform::SplitRoot(p);
  if (r.kind == platform::RootKind::kNone) return false;
  if (r.kind != platform::RootKind::kDrive) return true;
  return r.rest.starts_with('\\') || r.rest.starts_with('/');
}

// Prints a progress line when every has passed since the last one (or the
// start); every call with 0.
std::function<void(const dirbackup::RepackProgress&)> Progress(Duration every) {
  // The time sits behind a shared pointer because std::function may copy the lambda, and all
  // copies have to measure from the same last line. It starts at the current time, so the first
  // line waits a full interval too.
  auto last = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  return [every, last](const dirbackup::RepackProgress& p) {
    const auto now = std::chrono::steady_clock::now();
    // With 10 seconds, calls at 4 and 9 seconds print nothing, one at 12 prints, and the next line
    // comes no earlier than 22. The last call of a phase can be swallowed this way, so completion
    // is not to be read from these lines. Zero or a negative interval switches the throttle off.
    if (every > Duration::zero() && now - *last < every) return;
    *last = now;
    if (p.Phase == "copy") {
      fmt::print(std::cout, "  copying  {} of {} ({})\n", HumanBytes(p.Done), HumanBytes(p.Total), p.File);
    } else if (p.Phase == "verify") {
      fmt::print(std::cout, "  verified {} of {} ({})\n", HumanBytes(p.Done), HumanBytes(p.Total), p.File);
    } else {
      // In this remaining phase Done and Total are printed as plain numbers, unlike the two byte
      // phases above, which go through HumanBytes.
      fmt::print(std::cout, "  catalogues {} of {} ({})\n", p.Done, p.Total, p.File);
    }
    std::cout.flush();
  };
}

// Repack calls this only after a failure that reports a staging folder. The path is printed twice,
// the second time quoted inside the delete command so that a path with spaces can be pasted.
// Nothing is deleted here.
void StagingAdvice(const std::string& stage) {
  fmt::print(std::cerr,
             "\n  The finished part of the new set is in\n    {}\n"
             "  It is NOT a usable set \u2014 do not restore from it and do not rename it. Delete it\n"
             "  once you have looked at it:\n    rmdir /s /q \"{}\"\n",
             stage, stage);
}

// Steps from the destination on; the exit code.
int Repack(const Context& ctx, const config::Config& cfg, const config::Job& job,
           const agent::FileDestination& dest, const std::string& folder, const std::string& out_flag,
           int seal_gib, bool plan_only, Duration every) {
  // The checks run from the job's state to the operator's input: the pack folder, the working
  // catalogue, then -out. A state the job is in gives exit code 1, an -out that has to be typed
  // differently gives 2.
  const std::string jobs = platform::JoinPath(dest.Root, dirbackup::kDirJobsFolder);
  const std::string jobDir = platform::JoinPath(jobs, folder);
  // The folder name in its older form, the safe display name, a dash and the id. It is looked up
  // only to explain why the current folder is absent, and never used as the source of a repack.
  const std::string oldFolder = dirbackup::SafeName(job.Name) + "-" + agent::FileJobID(job.Name);
  Result<dirbackup::FileInfo> fi = dest.StatOn(jobDir);
  if (!fi) {
    const std::string old = platform::JoinPath(jobs, oldFolder);
    if (Result<dirbackup::FileInfo> o = dest.StatOn(old); o && o->IsDir()) {
      fmt::print(std::cerr, "job {} still keeps its pack in the old folder {}\n", Quote(folder), old);
      fmt::print(std::cerr, "  a scheduled run moves it to {}; run the job once (or rename the folder "
                            "yourself), then repeat this\n",
                 jobDir);
    } else {
      fmt::print(std::cerr, "destination {} holds no {} folder for job {}: there is no pack to repack\n",
                 dest.Name, jobDir, Quote(folder));
    }
    return 1;
  }
  if (!fi->IsDir()) {
    fmt::print(std::cerr, "{} is not a folder\n", jobDir);
    return 1;
  }
  // The working catalogue is kept under the data folder from the config, not on the destination,
  // which is why it is looked up without the destination's hooks while the pack folder goes
  // through StatOn.
  const std::string dataJobs = platform::JoinPath(cfg.DataDir, dirbackup::kDirJobsFolder);
  const std::string catalogue =
      platform::JoinPath(platform::JoinPath(dataJobs, folder), dirbackup::kCatalogueFileName);
  if (Result<dirbackup::FileInfo> c = dirbackup::StatPath(nullptr, catalogue); !c) {
    const std::string old =
        platform::JoinPath(platform::JoinPath(dataJobs, oldFolder), dirbackup::kCatalogueFileName);
    if (dirbackup::StatPath(nullptr, old)) {
      fmt::print(std::cerr, "job {} still keeps its working catalogue under the old folder name in {}\n",
                 Quote(folder), dataJobs);
      fmt::print(std::cerr, "  a scheduled run moves it; run the job once, then repeat this\n");
    } else {
      fmt::print(std::cerr, "cannot read the job's working catalogue {}: {}\n", catalogue, c.error());
    }
    return 1;
  }
  // Trimmed and cleaned once, before any check, so that the checks, the messages and RepackOptions
  // all work on the same spelling of the path.
  const std::string out = platform::Clean(TrimSpace(out_flag));
  // Comes first because the checks below compare whole paths, and a relative one would give them
  // nothing firm to compare with the job folder or the destination root.
  if (!IsAbsolute(out)) {
    fmt::print(std::cerr, "the output directory {} is not an absolute path: name the whole path on the "
                          "destination\n",
               out);
    return 2;
  }
  if (Error err = dirbackup::CheckRepackOutputPath(jobDir, out)) {
    fmt::print(std::cerr, "{}\n", err);
    return 2;
  }
  if (!local::PathUnder(out, dest.Root)) {
    fmt::print(std::cerr, "the output directory {} is not on the job's destination {} ({})\n", out,
               dest.Name, dest.Root);
    fmt::print(std::cerr, "  a replacement set is published by renaming a folder beside the pack, so it "
                          "must be on the same destination\n");
    return 2;
  }
  // Checked against the configuration and not the disk, so the name of a job that has not run yet,
  // and so has no folder, is refused as well.
  if (std::string other = jobAtFolder(out, folder, cfg); !other.empty()) {
    fmt::print(std::cerr, "the output folder {} is job {}'s own folder name: publishing a set under it "
                          "would collide with that job\n",
               platform::Base(out), Quote(other));
    return 2;
  }
  // A nonzero -seal-gib wins for this run only; the job's configured figure is not changed.
  const int seal = seal_gib != 0 ? seal_gib : job.SealGiB;
  const Logger log(std::make_shared<TextHandler>(StderrWriter(), Level::kInfo));
  const std::shared_ptr<dirbackup::Dest> hooks = dest.Dest();
  dirbackup::RepackOptions opt;
  opt.JobDir = jobDir;
  opt.Catalogue = catalogue;
  opt.OutDir = out;
  // Widened to 64 bits before the shift, since 4 GiB already exceeds a 32-bit int. A seal of 10
  // gives 10 * 1073741824 = 10737418240 bytes.
  opt.SealBytes = int64_t{seal} << 30;
  opt.PlanOnly = plan_only;
  opt.Ctx = ctx;
  opt.Log = &log;
  // A raw pointer borrowed from hooks, as Log is from log. Both locals have to live until
  // RepackPlanOf or RepackPack has returned.
  opt.Dest = hooks.get();
  // Planning leaves before the progress callback is set and before RepackPack is reached. It still
  // needs every check above, so a plan is refused for the same paths as the real run.
  if (plan_only) {
    Result<dirbackup::RepackPlan> plan = dirbackup::RepackPlanOf(opt);
    if (!plan) {
      fmt::print(std::cerr, "cannot plan this repack: {}\n", plan.error());
      return 1;
    }
    std::cout << describeRepackPlan(*plan);
    return 0;
  }
  opt.Progress = Progress(every);
  fmt::print(std::cout, "repacking {} into a new set at {}\n",
             platform::JoinPath(jobDir, dirbackup::kPackFileName), out);
  std::cout.flush();
  dirbackup::RepackOutcome res = dirbackup::RepackPack(opt);
  if (res.err) {
    // Standard output is flushed before the error goes to standard error, so that progress lines
    // and the failure appear in order when both reach the same console or log.
    std::cout.flush();
    fmt::print(std::cerr, "repack failed: {}\n", res.err);
    if (!res.stats.Stage.empty()) StagingAdvice(res.stats.Stage);
    return 1;
  }
  const dirbackup::RepackPlan& p = res.stats.Plan;
  // A pack that already has the wanted layout counts as success with exit code 0. A script must
  // not take 0 as proof that the folder named by -out exists.
  if (p.AlreadyLaidOut) {
    fmt::print(std::cout, "the pack already has the requested layout ({} segments at {} plus a {} tail); "
                          "nothing to do\n",
               p.Source.Segments, HumanBytes(p.SealBytes), HumanBytes(p.Source.Tail));
    return 0;
  }
  std::cout << describeRepackResult(res.stats);
  return 0;
}

}  // namespace

// Flags are checked before the config is loaded, and the config before the destination is opened,
// so a mistyped command costs no connection. Exit code 2 means the command line has to change, and
// 1 that the config, the job or the destination stands in the way.
int packRepackCommand(const Context& ctx, const Args& args) {
  FlagSet fs("pack-repack");
  std::string* config_path = fs.String("config", config::DefaultConfigPath(), "config file");
  std::string* job_flag = fs.String("job", "",
                                    "the file job's backup id (the folder name under dirjobs); it has "
                                    "to be a file job this config holds");
  std::string* out_flag = fs.String("out", "",
                                    "the new folder the replacement set is published as (required; a "
                                    "new, plain folder beside the job's own on its destination)");
  int* seal_gib = fs.Int("seal-gib", 0,
                         "segment size in GiB (0 means the job's own figure, or 10); the smallest is 1");
  bool* plan = fs.Bool("plan", false,
                       "show what a repack would do \u2014 sizes, segments, space \u2014 and create no "
                       "output");
  Duration* every = fs.DurationFlag("progress", std::chrono::seconds(10), "how often to print progress");
  if (Error err = parseFlagsOnly(fs, args, "use -job <id>")) return flagExitCode(err);
  if (TrimSpace(*out_flag).empty()) {
    std::cerr << kUsage
              << "\npack-repack needs -out: it writes a new set and never replaces the one it reads.\n";
    return 2;
  }
  // Zero stands for the job's own figure and passes, so what is refused here is a negative number:
  // -1 ends with code 2, while 0 and 1 go on.
  if (*seal_gib != 0 && *seal_gib < 1) {
    fmt::print(std::cerr, "a segment size of {} GiB is too small: the smallest is 1 GiB\n", *seal_gib);
    return 2;
  }
  if (TrimSpace(*job_flag).empty()) {
    std::cerr << kUsage
              << "\npack-repack needs -job: it repacks a configured job and derives every path from it.\n";
    return 2;
  }
  Result<config::Config> cfg = config::LoadConfig(*config_path);
  if (!cfg) {
    fmt::print(std::cerr, "cannot read the config: {}\n", cfg.error());
    return 1;
  }
  FoundJob found = findFileJob(std::string(TrimSpace(*job_flag)), *cfg);
  if (found.job == nullptr) {
    fmt::print(std::cerr, "{}\n", found.refusal);
    fmt::print(std::cerr, "  -job names the job's backup id (its folder under dirjobs), not a path and not "
                          "the job's display name.\n");
    return 2;
  }
  const std::string folder = FolderOf(*found.job);
  Result<std::string> name = dirbackup::LocalDestination(agent::Targets(*found.job));
  if (!name) {
    fmt::print(std::cerr, "{}\n", name.error());
    return 1;
  }
  // An empty name is a successful answer, not an error: the job's targets include no local
  // destination, so no folder exists to look in.
  if (name->empty()) {
    fmt::print(std::cerr, "job {} keeps its pack on PBS only, so there is no local pack to repack\n",
               Quote(folder));
    return 1;
  }
  Result<agent::FileDestination> dest = agent::OpenFileDestination(*cfg, *name);
  if (!dest) {
    fmt::print(std::cerr, "cannot open the job's destination {}: {}\n", *name, dest.error());
    return 1;
  }
  // Repack hands back a code on every path instead of exiting, which lets the single Close below
  // serve all of them. Its hooks are released on return, before the session is closed.
  const int code = Repack(ctx, *cfg, *found.job, *dest, folder, *out_flag, *seal_gib, *plan, *every);
  dest->Close();
  return code;
}

}  // namespace vellbrim::cli
