/*
 * Runs one backup job over a list of directories, all of them going into one pack that a working
 * catalogue describes. The run first checks the request and opens the volumes, the destination and
 * the catalogue, and up to there it can still be refused as a whole. It then decides between one
 * full build of every root and, for each root, a journal-driven update or a reconcile walk. Each
 * path fills the same list of results, which completeFileRun records, pushes and reports. runHold
 * owns the open resources and releases them on every return, so it must outlive everything that
 * refers to them.
 */
#include "agent/file_run.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/destination.h"
#include "agent/file_completion.h"
#include "agent/file_volumes.h"
#include "agent/observer.h"
#include "core/gotext.h"
#include "core/syserror.h"
#include "core/text.h"
#include "dirbackup/apply.h"
#include "dirbackup/blockreader.h"
#include "dirbackup/build.h"
#include "dirbackup/buildlock.h"
#include "dirbackup/catalog.h"
#include "dirbackup/dest.h"
#include "dirbackup/exclude.h"
#include "dirbackup/jobdir.h"
#include "dirbackup/journal.h"
#include "dirbackup/layout.h"
#include "dirbackup/packformat.h"
#include "dirbackup/packset.h"
#include "dirbackup/reconcile.h"
#include "dirbackup/rootpath.h"
#include "pbs/client.h"
#include "platform/dirwalk.h"
#include "platform/volumes.h"
#include "platform/winpath.h"
#include "progress/progress.h"

namespace vellbrim::agent {
namespace {

constexpr uint32_t kJobDirMode = 0750;
constexpr int64_t kGiB = int64_t{1} << 30;

// An id that names a folder below "dirjobs" and nothing else.
bool idNamesFolder(std::string_view id) {
  // The bytes are read as unsigned, so UTF-8 letters, whose bytes are 0x80 and above, pass instead
  // of counting as control characters. An empty id passes too; RunFileBackup has put "files" in
  // its place before it asks.
  for (unsigned char c : id) {
    if (c == '\\' || c == '/' || c == ':' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Turns GiB into bytes: 4 gives 4294967296, and 0 or less gives 0, which leaves the engine's
// default. The limit is compared before multiplying, so the product cannot overflow.
int64_t sealBytes(int gib) {
  if (gib <= 0) return 0;
  if (gib > std::numeric_limits<int64_t>::max() / kGiB) return std::numeric_limits<int64_t>::max();
  return int64_t{gib} * kGiB;
}

// Decides whether the job pushes to PBS. An empty list counts as a blank entry: {} and {"",
// "Offsite"} push, {"Offsite"} alone does not.
bool hasBlank(const std::vector<std::string>& names) {
  if (names.empty()) return true;
  for (const std::string& n : names) {
    if (TrimSpace(n).empty()) return true;
  }
  return false;
}

void logJobDirNote(const Logger& log, const std::string& note) {
  if (note.empty()) return;
  if (note.starts_with("renamed")) {
    log.Info(note);
  } else {
    log.Warn(note);
  }
}

void fillBlocks(FileBackupResult& r, const dirbackup::BlockStats& b) {
  r.LogicalBytes = b.LogicalBytes;
  r.UniqueBytes = b.UniqueBytes;
  r.StoredBytes = b.StoredBytes;
  r.BlocksNew = b.BlocksNew;
  r.BlocksReused = b.BlocksReused;
}

void fillSkips(FileBackupResult& r, const dirbackup::Skips& s) {
  r.Skipped = s.Count;
  r.SkippedPaths = s.Sample;
  r.SkippedError = s.LastError;
}

// What the run holds from the volumes on, released in this order on every
// way out: the progress record, the catalogue, the destination, the copies.
struct runHold {
  Logger log;
  std::unique_ptr<fileRunVolumes> volumes;
  std::optional<FileDestination> dest;
  std::optional<dirbackup::Catalog> cat;
  progress::Reporter reporter;

  // A refusal can come before any of these is set, so each optional part is tested first. A close
  // error has nowhere to go from a destructor and is dropped. Locals of RunFileBackup declared
  // after h are gone by the time this runs, so none of them still uses the catalogue or the
  // volumes.
  ~runHold() {
    reporter.Finish();
    if (cat) (void)cat->Close();
    if (dest) dest->Close();
    if (volumes) volumes->release(log);
  }
};

// The working catalogue has lost its pack: it goes with its companions and
// a fresh one takes its place.
Error replaceCatalogue(runHold& h, const std::string& path) {
  // The catalogue is closed before its files go. A failed close is only logged, because the files
  // are to be removed anyway.
  if (Error err = h.cat->Close()) {
    h.log.Warn("could not close the catalogue that has lost its pack", {{"err", err}});
  }
  h.cat.reset();
  // SQLite keeps recent changes in the -wal file and its index in -shm; left behind, they would
  // sit beside a new database they do not belong to.
  for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
    Error err = dirbackup::remove(nullptr, f);
    if (err && !Is(err, ErrNotExist)) {
      h.log.Warn("could not remove a catalogue that has lost its pack", {{"file", f}, {"err", err}});
    }
  }
  Result<dirbackup::Catalog> fresh = dirbackup::OpenCatalog(path);
  // On failure h.cat stays empty, and the destructor of runHold then has nothing to close.
  if (!fresh) return fresh.error();
  h.cat = std::move(*fresh);
  return {};
}

// Why a root that exists is no folder to back up: a file, or a link or a
// junction (a walk never follows one, so it would back up nothing), named
// with where it leads so that the job can give that instead. Empty for a
// folder.
std::string notAFolder(const std::string& path) {
  Result<platform::EntryStat> st = platform::StatEntry(path);
  if (!st) return st.error().Wrapf("{} is not readable", path).Message();
  switch (st->kind) {
    case platform::EntryKind::kDir:
      return "";
    case platform::EntryKind::kRegular:
      return fmt::format("{} is a file, not a folder", path);
    case platform::EntryKind::kLink: {
      Result<std::string> target = platform::LinkTarget(path);
      // A target that does not exist gets its own text, with the destination taken from the link
      // itself. If even that cannot be read, control falls through to the general text about an
      // unreadable target.
      if (!target && Is(target.error(), ErrNotExist)) {
        if (Result<std::string> gone = platform::LinkDestination(path)) {
          return fmt::format("{} is a link to {}, which does not exist: give an existing folder instead",
                             path, *gone);
        }
      }
      if (!target) {
        return fmt::format("{} is a link, not a folder, and where it leads cannot be read: {}", path,
                           target.error().Message());
      }
      return fmt::format("{} is a link to {}, not a folder: give {} instead", path, *target, *target);
    }
    default:
      return fmt::format("{} is not a folder", path);
  }
}

// The folders among jobs (the "dirjobs" folders this run writes its pack
// and catalogue into) that lie inside one of the roots: left in, every run
// would back up the packs of the runs before it.
std::vector<std::string> jobFoldersInside(const std::vector<std::string>& jobs,
                                          const std::vector<dirbackup::Root>& roots) {
  std::vector<std::string> out;
  for (const std::string& folder : jobs) {
    std::string windows = platform::CleanPath(folder);
    // Roots are compared in Windows form. A folder that has no such form cannot be matched against
    // them and is passed over.
    if (!platform::IsWindowsForm(windows)) {
      Result<std::string> w = platform::WindowsPathOf(windows);
      if (!w) continue;
      windows = *w;
    }
    for (const dirbackup::Root& r : roots) {
      // A relative path of "." means the root is the job folder itself; it is not listed, as
      // leaving it out would leave out the whole root.
      if (dirbackup::RelResult in = dirbackup::relInside(r.Path, windows); in.ok && in.rel != ".") {
        out.push_back(windows);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> rootPaths(const std::vector<dirbackup::Root>& roots) {
  std::vector<std::string> out;
  for (const dirbackup::Root& r : roots) out.push_back(r.Path);
  return out;
}

}  // namespace

FileBackupOutcome RunFileBackup(const Context& ctx, config::Config cfg,
                                const std::string& config_path, FileBackupRequest req,
                                std::optional<Logger> log_in) {
  const Logger log = log_in ? *log_in : Logger::Default();
  const Clock::time_point started = Now();
  // Every refusal carries an error and no results. None comes after RunStarted, so a refused run
  // never calls the completion hook.
  auto refuse = [](Error err) { return FileBackupOutcome{{}, std::move(err)}; };

  if (req.ID.empty()) req.ID = "files";
  if (!idNamesFolder(req.ID)) return refuse(Errorf("the job id {} cannot name a folder", Quote(req.ID)));
  if (req.Paths.empty()) return refuse(Error::New("no directories given"));
  if (req.Mode.empty()) req.Mode = "incremental";

  // A root that is no folder fails on its own; the others run on.
  std::vector<std::string> paths;
  std::vector<FileBackupResult> not_folders;
  for (const std::string& p : req.Paths) {
    // A link is judged as itself: one whose target has gone fails as its
    // own root, naming that target.
    Result<platform::EntryStat> own = platform::StatEntry(p);
    const bool link = own && own->kind == platform::EntryKind::kLink;
    // A path that cannot be read refuses the whole run, unless it is a link: a dangling link goes
    // on to notAFolder, which names its target.
    if (Result<dirbackup::FileInfo> st = dirbackup::stat(nullptr, p); !st && !link) {
      return refuse(st.error().Wrapf("{} is not readable", p));
    }
    if (std::string why = notAFolder(p); !why.empty()) {
      FileBackupResult res;
      res.Path = dirbackup::CleanRoot(p);
      res.Mode = req.Mode;
      res.Volume = platform::VolumeName(p);
      res.Error = std::move(why);
      not_folders.push_back(std::move(res));
      continue;
    }
    paths.push_back(p);
  }
  // With no folder left there is nothing to run, so the job is refused with the reasons of all
  // entries joined.
  if (paths.empty()) {
    std::vector<Error> errs;
    for (const FileBackupResult& res : not_folders) errs.push_back(Error::New(res.Error));
    return refuse(Join(std::move(errs)));
  }
  Result<dirbackup::Exclusions> excl = dirbackup::CompileExclusions(req.ExcludePaths, paths);
  if (!excl) return refuse(excl.error().Wrap("this job's exclusions are unusable"));
  for (const std::string& ignored : excl->Ignored()) {
    log.Warn("an exclusion applies to none of this job's directories, so it leaves nothing out",
             {{"path", ignored}});
  }
  if (!excl->Empty()) {
    log.Info("the job leaves some directories out",
             {{"exclude", excl->String()}, {"rules", static_cast<int64_t>(excl->Rules().size())}});
  }
  std::vector<dirbackup::Root> run_roots;
  for (size_t i = 0; i < paths.size(); ++i) {
    // Numbered from 1 in request order, so the second path gets Index 2. These roots serve the
    // volumes and the search for job folders; the build uses the roots of the catalogue's plan.
    run_roots.push_back(dirbackup::Root{.Index = static_cast<int64_t>(i + 1),
                                        .Path = dirbackup::CleanRoot(paths[i]),
                                        .ReadPath = {}});
  }

  // Declared before the resources are opened, so that each return from here on releases what was
  // opened up to then.
  runHold h;
  h.log = log;
  Result<std::unique_ptr<fileRunVolumes>> volumes = prepareFileVolumes(ctx, cfg, config_path, run_roots, log);
  if (!volumes) return refuse(volumes.error());
  h.volumes = std::move(*volumes);

  Result<std::string> dest_name = dirbackup::LocalDestination(req.Destinations);
  if (!dest_name) return refuse(dest_name.error());
  const bool push = hasBlank(req.Destinations);

  const std::string jobs = platform::JoinPath(platform::AbsoluteFolder(config_path), "dirjobs");
  dirbackup::JobDirResult job_dir = dirbackup::ResolveJobDirOn(nullptr, jobs, req.Job, req.ID);
  if (job_dir.err) return refuse(job_dir.err.Wrapf("cannot work out the job's folder under {}", jobs));
  logJobDirNote(log, job_dir.note);
  if (Error err = dirbackup::mkdirAll(nullptr, job_dir.dir, kJobDirMode)) return refuse(err);
  // The working catalogue stays in this folder in every case. Only the pack's tail moves when a
  // destination is named, and copies stays empty without one.
  const std::string catalogue = platform::JoinPath(job_dir.dir, "tree.db");
  std::string tail = platform::JoinPath(job_dir.dir, "tree.pack");
  std::string copies;
  std::vector<std::string> job_folders = {jobs};

  std::shared_ptr<dirbackup::Dest> hooks;
  if (!dest_name->empty()) {
    Result<FileDestination> dest = OpenFileDestination(cfg, *dest_name);
    if (!dest) return refuse(dest.error());
    h.dest = std::move(*dest);
    hooks = h.dest->Dest();
    const std::string dest_jobs = platform::JoinPath(h.dest->Root, "dirjobs");
    dirbackup::JobDirResult on = dirbackup::ResolveJobDirOn(hooks.get(), dest_jobs, req.Job, req.ID);
    if (on.err) {
      return refuse(on.err.Wrapf("cannot work out the job's folder under {} on destination {}",
                                 dest_jobs, h.dest->Name));
    }
    logJobDirNote(log, on.note);
    if (Error err = dirbackup::mkdirAll(hooks.get(), on.dir, kJobDirMode)) {
      return refuse(err.Wrapf("cannot create {} on destination {}", on.dir, h.dest->Name));
    }
    tail = platform::JoinPath(on.dir, "tree.pack");
    copies = platform::JoinPath(on.dir, "catalog");
    job_folders.push_back(dest_jobs);
    log.Info("the pack lives on a local destination", {{"destination", h.dest->Name},
                                                       {"type", h.dest->Type},
                                                       {"pack", tail},
                                                       {"catalogue", catalogue},
                                                       {"catalogue_copies", copies}});
  }
  // Null without a named destination, which the pack functions take as plain file access. hooks
  // keeps the object alive as long as d is in use.
  const dirbackup::Dest* d = hooks.get();

  // The job folders are left out of every root that holds them, like an
  // exclusion, so that the journal, the reconcile and the walk all pass
  // them by and the recorded policy says so.
  if (std::vector<std::string> inside = jobFoldersInside(job_folders, run_roots); !inside.empty()) {
    // The whole rule set is compiled anew from the request's rules plus the job folders, so the
    // policy recorded at the end includes both.
    std::vector<std::string> rules = req.ExcludePaths;
    rules.insert(rules.end(), inside.begin(), inside.end());
    Result<dirbackup::Exclusions> with_own = dirbackup::CompileExclusions(rules, paths);
    if (!with_own) return refuse(with_own.error().Wrap("this job's exclusions are unusable"));
    excl = std::move(with_own);
    log.Info("the folders that hold this job's pack lie inside its directories, so they are left out",
             {{"folders", fmt::format("{}", fmt::join(inside, "; "))}});
  }

  // Built now so that settings that make no client refuse the run before
  // anything is built; the push itself comes after the build.
  std::optional<pbs::Client> client;
  if (push) {
    Result<pbs::Client> c = pbs::NewClient(cfg.PBS);
    if (!c) return refuse(c.error().Wrap("cannot reach PBS"));
    client = std::move(*c);
  }

  Result<dirbackup::Catalog> opened = dirbackup::OpenCatalog(catalogue);
  if (!opened) return refuse(opened.error());
  h.cat = std::move(*opened);

  Result<int64_t> pack_bytes = dirbackup::PackBytesOn(d, tail);
  if (!pack_bytes) return refuse(pack_bytes.error().Wrapf("measure the pack {}", tail));
  // A pack of zero bytes counts as absent. The catalogue then describes data that is gone and has
  // to be replaced before anything reads it.
  const bool pack_present = *pack_bytes > 0;
  if (!pack_present) {
    if (Error err = replaceCatalogue(h, catalogue)) return refuse(err);
  }
  // Bound only after the possible replacement, because replaceCatalogue destroys the object that
  // h.cat held before.
  dirbackup::Catalog& cat = *h.cat;

  Result<dirbackup::RootPlan> plan = cat.PlanRoots(paths);
  if (!plan) return refuse(plan.error());
  if (Error err = cat.ApplyRootPlan(*plan)) return refuse(err);
  h.volumes->attachReadPaths(plan->Roots);
  Result<int64_t> rows = cat.Count();
  if (!rows) return refuse(rows.error());
  Result<std::vector<dirbackup::Root>> changed_policy = cat.ExclusionsChanged(*excl, plan->Roots);
  if (!changed_policy) return refuse(changed_policy.error());

  // Any doubt about the catalogue sets this: an unreadable marker, a marker left by an unfinished
  // build, a pack found untrusted, or a trust check that could not be made. A needless full build
  // costs only time, while updating a wrong catalogue would carry its errors on.
  bool incomplete = false;
  std::string marker;
  if (Result<std::optional<std::string>> m = cat.BuildIncomplete(); !m) {
    log.Warn("the build-incomplete marker could not be read, so every directory is built in full",
             {{"err", m.error()}});
    incomplete = true;
  } else if (m->has_value()) {
    incomplete = true;
    marker = **m;
  }
  if (Result<dirbackup::PackTrust> trust = dirbackup::PackUntrustedOn(d, cat, tail); !trust) {
    log.Warn("the catalogue could not be checked against the pack, so every directory is built in full",
             {{"err", trust.error()}});
    incomplete = true;
  } else if (trust->untrusted) {
    log.Warn(trust->reason, {{"catalogue", catalogue}});
    incomplete = true;
  }

  dirbackup::FullBuild decision =
      dirbackup::FullBuildRequired(pack_present, req.Mode, plan->Rebuild, *rows, incomplete);
  bool emptied_by_commit = false;
  // Asks the same question again with a row count of 1. If that no longer calls for a full build,
  // the empty catalogue was the only reason for it. The pack generation then tells a catalogue
  // that was never built, which has none, from one whose files are all gone, for which a reconcile
  // is enough.
  if (decision.full && *rows == 0 &&
      !dirbackup::FullBuildRequired(pack_present, req.Mode, plan->Rebuild, 1, incomplete).full) {
    Result<std::string> gen = cat.PackGeneration();
    if (!gen) {
      log.Warn("the pack generation could not be read, so a catalogue holding no rows is rebuilt rather than trusted",
               {{"err", gen.error()}});
    } else if (gen->empty()) {
      log.Info(
          "the catalogue holds no pack generation, so it has never been built against this pack: "
          "it is rebuilt in full");
    } else {
      log.Info(
          "the catalogue holds no rows because the run that emptied it finished and committed "
          "that, so the pack is kept and every directory is reconciled rather than rebuilt");
      decision = {};
      emptied_by_commit = true;
    }
  }

  if (incomplete) {
    log.Warn("the previous build did not finish, so its catalogue describes only part of the pack",
             {{"marker", marker}});
  }
  if (plan->Adopt && !plan->Roots.empty()) {
    log.Info("adopted a single-root catalogue: its rows now carry the directory they belong to",
             {{"root", plan->Roots.front().Path}, {"index", plan->AdoptIndex}});
  }
  for (const dirbackup::Root& r : plan->Added) {
    log.Info("a directory has joined this job, so it is walked in full: the catalogue has nothing to diff it against",
             {{"root", r.Path}, {"index", r.Index}});
  }
  for (const dirbackup::Root& r : plan->Removed) {
    log.Info("a directory has left this job, so its files are forgotten", {{"root", r.Path}, {"index", r.Index}});
  }
  if (decision.full) log.Info("building every directory in full", {{"reason", decision.reason}});

  bool reconcile_all = false;
  // A full build reads everything anyway, so this matters only without one. The journal lists what
  // changed on disk, not files that a new rule lets in or shuts out, so only a walk can apply
  // changed exclusions.
  if (!decision.full && (!changed_policy->empty() || emptied_by_commit)) {
    reconcile_all = true;
    if (!changed_policy->empty()) {
      log.Info(
          "the job's exclusions have changed since this catalogue was last run, so every affected "
          "directory is reconciled and the change journal is not trusted this once",
          {{"roots", fmt::format("{}", fmt::join(rootPaths(*changed_policy), "; "))}, {"exclude", excl->String()}});
    }
  }

  // From here on the run always reaches its end.
  std::shared_ptr<Observer> obs = ObserverFrom(ctx);
  std::vector<std::string> started_roots = rootPaths(plan->Roots);
  for (const FileBackupResult& res : not_folders) started_roots.push_back(res.Path);
  obs->RunStarted("files", started_roots);
  std::vector<FileBackupResult> results;
  // Maps a root's index to its place in results, because the build's contributions and the volume
  // groups name roots by index and may come in another order.
  std::map<int64_t, size_t> at;
  for (const dirbackup::Root& r : plan->Roots) {
    FileBackupResult res;
    res.Path = r.Path;
    res.Pack = tail;
    res.Mode = req.Mode;
    res.Volume = platform::VolumeName(r.Path);
    std::tie(res.Journal, res.JournalMaxBytes) = h.volumes->journalFor(r.Path);
    res.Snapshot = !TrimSpace(r.ReadPath).empty();
    // Read before the push_back, when the size is the place the new entry will get: 0 for the
    // first.
    at[r.Index] = results.size();
    results.push_back(std::move(res));
    obs->VMStarted(r.Path);
  }
  // These have no entry in at, so the incremental loops and the totals never touch them; their
  // error makes the run fail once the other roots are done.
  for (FileBackupResult& res : not_folders) {
    res.Pack = tail;
    std::tie(res.Journal, res.JournalMaxBytes) = h.volumes->journalFor(res.Path);
    obs->VMStarted(res.Path);
    results.push_back(std::move(res));
  }

  const std::vector<journalMark> marks = h.volumes->marksForCommit();
  progress::StatFunc stat;
  if (h.dest) {
    stat = [dest = *h.dest](const std::string& path) -> Result<progress::FileInfo> {
      Result<dirbackup::FileInfo> st = dest.StatOn(path);
      if (!st) return Fail(st.error());
      return progress::FileInfo{st->Size};
    };
  }
  h.reporter = progress::NewOn(stat, obs, log, req.Job, req.ID, tail);
  progress::Reporter& reporter = h.reporter;
  const int64_t seal = sealBytes(req.SealGiB);
  auto on_file = [&reporter](const std::string& path, int64_t size) { reporter.File(path, size); };

  if (decision.full) {
    for (const dirbackup::Root& r : plan->Roots) obs->Phase(r.Path, "scan");
    dirbackup::BuildOptions opts;
    opts.Exclusions = *excl;
    opts.PackFormat = req.PackFormat;
    // One build covers every root, so each gets the same scan count, while the progress record
    // takes it once with an empty path.
    opts.Progress = [&](int done, int total) {
      for (const dirbackup::Root& r : plan->Roots) obs->Phase(r.Path, fmt::format("scan {}/{}", done, total));
      reporter.Phase("", "append", done, total);
    };
    opts.OnFile = on_file;
    opts.Resume.Dir = copies;
    opts.Resume.Journal = [&volumes = *h.volumes](const dirbackup::Root& r) { return volumes.resumeJournal(r); };
    opts.Resume.ChangesFrom = [&cat, &log](Context c, const dirbackup::Root& r, uint64_t id, int64_t from,
                                           int64_t to) {
      return dirbackup::JournalChangesFrom(c, r, platform::VolumeName(r.Path), id, from, to, cat, &log);
    };
    opts.Resume.Dest = d;
    // An unfinished build is continued unless the request asks for "full" or the plan calls for a
    // rebuild; both of these start over.
    opts.Resume.NoResume = req.Mode == "full" || plan->Rebuild;
    opts.SealBytes = seal;
    opts.Dest = d;
    dirbackup::BuildOutcome built = dirbackup::BuildRootsWith(ctx, cat, tail, plan->Roots, opts);
    if (built.err) {
      for (FileBackupResult& res : results) {
        res.Mode = "full";
        res.Error = built.err.Message();
      }
    } else {
      const dirbackup::BuildResult& br = built.result;
      if (!br.Stats.FormatWarning.empty()) log.Warn(br.Stats.FormatWarning);
      for (const dirbackup::RootContribution& c : dirbackup::Contributions(br)) {
        auto it = at.find(c.Root.Index);
        // A contribution for an index outside this run is skipped; operator[] would have added an
        // entry pointing at the first result.
        if (it == at.end()) continue;
        FileBackupResult& res = results[it->second];
        res.Mode = "full";
        res.Files = c.Files;
        // A full build writes each file, so every file counts as changed.
        res.Changed = c.Files;
        res.Appended = c.Appended;
        res.PackFormat = br.Stats.PackFormat;
        fillBlocks(res, c.Blocks);
        fillSkips(res, c.Skipped);
        // The resume point and the forgotten count belong to the whole build and are repeated for
        // every root, so they must not be added up.
        res.ResumedFrom = br.Resume.ResumedFrom;
        res.Resumed = br.Resume.ResumedFrom > 0;
        res.Forgotten = br.Stats.Forgotten;
      }
      if (br.Resume.ResumedFrom > 0) {
        log.Info(
            "continued the build that did not finish from its committed prefix, instead of reading "
            "those directories again",
            {{"committed_bytes", br.Resume.ResumedFrom},
             {"appended_bytes", dirbackup::AppendedBytes(br)},
             {"forgotten", br.Stats.Forgotten},
             {"pack", tail}});
      }
      if (!br.Resume.Refusal.empty()) {
        log.Warn("a previous build did not finish, and its committed prefix could not be resumed",
                 {{"reason", br.Resume.Refusal}});
      }
    }
  } else {
    std::vector<dirbackup::Root> added_roots = plan->Added;
    auto added = [&added_roots](int64_t idx) {
      for (const dirbackup::Root& r : added_roots) {
        if (r.Index == idx) return true;
      }
      return false;
    };
    // The journal and its cursor belong to a volume, so roots are handled in groups: C:\data and
    // C:\docs share one cursor.
    for (const volumeGroup& g : groupByVolume(plan->Roots)) {
      std::optional<dirbackup::JournalCursorValue> cursor;
      Result<dirbackup::JournalCursorValue> cv = cat.JournalCursor(g.volume);
      if (!cv) {
        log.Warn("the change-journal cursor for this volume is unreadable, so its directories are walked in full",
                 {{"volume", g.volume}, {"err", cv.error()}});
      } else if (cv->found) {
        cursor = *cv;
      }
      int64_t bound = 0;
      if (auto b = h.volumes->bounds.find(volumeKey(g.volume)); b != h.volumes->bounds.end()) bound = b->second.To;
      // All lists of the volume are read before the first root is applied, so no list is worked
      // out against a catalogue that this group has already changed. A root without a list is
      // reconciled.
      std::map<int64_t, dirbackup::Changes> lists;
      for (const dirbackup::Root& r : g.roots) {
        // A root that has just joined has no rows to compare with, so changes alone would miss the
        // files it already holds.
        if (reconcile_all || req.Mode == "reconcile" || added(r.Index) || !cursor) continue;
        Result<dirbackup::Changes> ch = dirbackup::JournalChangesFrom(
            ctx, r, g.volume, cursor->journalID, cursor->next, bound, cat, &log);
        if (!ch) {
          log.Warn("no usable change journal for this directory, so it is walked in full",
                   {{"root", r.Path}, {"err", ch.error()}});
          continue;
        }
        ch->Filter = excl->Filter(r.Path);
        lists.emplace(r.Index, std::move(*ch));
      }
      for (const dirbackup::Root& r : g.roots) {
        FileBackupResult& res = results[at[r.Index]];
        if (auto it = lists.find(r.Index); it != lists.end()) {
          dirbackup::Changes& ch = it->second;
          ch.Ctx = ctx;
          // The cursor is not to move here: it is recorded at the run's end, once the outcome of
          // every root is known. Moving it for one root could lose the changes of another root on
          // the same volume that failed.
          ch.DeferCursor = true;
          ch.Dest = d;
          ch.Progress = [&obs, &reporter, path = r.Path](int done, int total) {
            obs->Phase(path, fmt::format("files {}/{}", done, total));
            reporter.Phase(path, "append", done, total);
          };
          ch.OnFile = on_file;
          ch.SealBytes = seal;
          dirbackup::ApplyResult applied = dirbackup::ApplyChanges(r.Path, tail, cat, ch, &log);
          res.Mode = "incremental";
          // The counts are copied even when the update failed, so the result shows what was done
          // before the error.
          res.Changed = applied.stats.Rewritten;
          res.Forgotten = applied.stats.Deleted;
          res.Appended = applied.stats.BytesAppend;
          res.Excluded = applied.stats.Excluded;
          fillSkips(res, applied.stats.Skipped);
          fillBlocks(res, applied.stats.Blocks);
          if (applied.err) res.Error = applied.err.Message();
          continue;
        }
        obs->Phase(r.Path, "reconcile");
        dirbackup::ReconcileResult rec =
            dirbackup::ReconcileRootSeal(ctx, r, tail, cat, *excl, seal, &log, d);
        res.Mode = "reconcile";
        // A failed reconcile reports only its error and leaves the counts at zero.
        if (rec.err) {
          res.Error = rec.err.Message();
          continue;
        }
        res.Changed = rec.stats.Applied.Rewritten;
        res.Forgotten = rec.stats.Applied.Deleted;
        res.Appended = rec.stats.Applied.BytesAppend;
        res.Excluded = rec.stats.Excluded;
        fillSkips(res, rec.stats.Applied.Skipped);
        fillBlocks(res, rec.stats.Applied.Blocks);
      }
    }
  }

  int format = 0;
  if (Result<int> f = dirbackup::PackFormat(cat); !f) {
    log.Warn("the catalogue's pack format could not be read", {{"err", f.error()}});
  } else {
    format = *f;
  }
  // Only roots without an error get the catalogue's file count, read after all changes. If the
  // count cannot be read, Files keeps what the build gave, or 0 after an update or a reconcile.
  for (const dirbackup::Root& r : plan->Roots) {
    FileBackupResult& res = results[at[r.Index]];
    if (!res.Error.empty()) continue;
    if (Result<dirbackup::FileTotals> t = cat.RootTotals(r.Index); t) res.Files = t->files;
    res.PackFormat = format;
  }
  // The first error in result order stands for the run. It is set before completeFileRun, which
  // would otherwise push and record a run with a failed root as good.
  Error run_err;
  for (const FileBackupResult& res : results) {
    if (!res.Error.empty()) {
      run_err = Error::New(res.Error);
      break;
    }
  }

  // Much of this is passed by reference, and the catalogue, the exclusions, the planned roots and
  // the observer all outlive the call. The results are changed in place: a push fills in Uploaded
  // or puts its error into each of them.
  run_err = completeFileRun(fileRunEnd{.ctx = ctx,
                                       .log = log,
                                       .obs = *obs,
                                       .cat = cat,
                                       .catalogue = catalogue,
                                       .excl = *excl,
                                       .roots = plan->Roots,
                                       .marks = marks,
                                       .dest = h.dest ? &*h.dest : nullptr,
                                       .hooks = d,
                                       .copies = copies,
                                       .tail = tail,
                                       .client = client ? &*client : nullptr,
                                       .id = req.ID,
                                       .commit_every = req.CommitEvery,
                                       .started = started,
                                       .on_complete = req.OnBackupComplete},
                            results, std::move(run_err));
  // The outcome is built before the runHold is destroyed, so the catalogue and the destination
  // close only after the hook and the scrub are through.
  return FileBackupOutcome{std::move(results), std::move(run_err)};
}

}  // namespace vellbrim::agent
