// The build driver's steps in their order, and the exit steps that run on
// every way out once the lock is held.
#include "dirbackup/build.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "core/clock.h"
#include "core/gotext.h"
#include "core/log.h"
#include "dirbackup/appender.h"
#include "dirbackup/buildlock.h"
#include "dirbackup/copies.h"
#include "dirbackup/packformat.h"
#include "dirbackup/resume_entries.h"
#include "dirbackup/space.h"
#include "dirbackup/walk.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

// An empty list gives an empty string; the names "a" and "b" give "a, b", because the separator is
// added only once out holds text.
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The last element of a path in either form.
std::string BaseName(const std::string& path) {
  // Both separators count, so "E:\job\tree.db" and "/job/tree.db" each give "tree.db". A path
  // without a separator comes back whole, and one that ends in a separator gives an empty string.
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What the write phase works from, chosen after the walk.
struct writeSet {
  std::vector<walkedRoot> parts;
  // Keys whose rows are deleted once the writer has succeeded. A full build leaves this empty,
  // since it drops all rows beforehand.
  std::vector<std::string> forget;
  // The number of files that step 24 compares with the skips. A full build sets it to Stats.Files;
  // a resumed one takes it from the plan, since only part of the tree may be left to read.
  int read = 0;
};

// Holds the state of one build. Run is called once and then Exit once, with Run's error. Run arms
// the exit steps through unlock_, app_ and marked_, so Exit knows how far Run came without being
// told the step.
class buildRun {
 public:
  buildRun(const Context& ctx, Catalog& cat, const std::string& pack, const BuildOptions& opts,
           BuildResult& res)
      : ctx_(ctx), cat_(cat), pack_(pack), opts_(opts), res_(res) {}

  // Steps 1 to 28; the exit steps are Exit's.
  [[nodiscard]] Error Run(const std::vector<Root>& roots);
  // The exit steps, as far as Run armed them.
  void Exit(const Error& err);

 private:
  [[nodiscard]] Error walk(const std::vector<Root>& sorted, std::vector<walkedRoot>& walked);
  [[nodiscard]] Error startPack(bool resumed, int64_t committed);
  [[nodiscard]] Error startRows(bool resumed, const std::vector<Root>& sorted);
  [[nodiscard]] Error writeMeta(const std::vector<Root>& sorted, int64_t end);
  void removeRestorePoints();
  void writeRestorePoint(const Error& err);

  // The references belong to the caller and must outlive this object; results go straight into
  // res_, so what was reached stays visible after a failure.
  const Context& ctx_;
  Catalog& cat_;
  const std::string& pack_;
  const BuildOptions& opts_;
  BuildResult& res_;
  const Logger log_ = Logger::Default();
  const Clock::time_point start_ = Now();
  resumption plan_;
  UnlockFunc unlock_;
  std::unique_ptr<packAppender> app_;
  // True only from the marker being set until it is cleared; Exit writes an incomplete restore
  // point only while it holds.
  bool marked_ = false;
};

Error buildRun::Run(const std::vector<Root>& roots) {
  // 1.
  if (roots.empty()) return Error::New("no roots to build");
  if (ctx_.Done()) return ctx_.Err();
  // 2.
  Result<FormatChoice> format = choosePackFormat(cat_, opts_.PackFormat);
  if (!format) return format.error();
  res_.Stats.PackFormat = format->format;
  res_.Stats.FormatWarning = format->warning;
  if (!format->warning.empty()) log_.Warn(format->warning, {{"catalogue", cat_.path}});
  // 3. The lock: from here on the exit steps run.
  Result<UnlockFunc> unlock = takeLock(cat_.path + ".lock");
  if (!unlock) return unlock.error();
  unlock_ = std::move(*unlock);
  crashPoint("build-locked");
  // 4.
  std::vector<Root> sorted = roots;
  // Later steps work in index order whatever order the caller used; roots with equal indices keep
  // the caller's order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Root& a, const Root& b) { return a.Index < b.Index; });
  // 5.
  if (Error err = clearPartialMarkers(cat_)) return err;
  // 6.
  ResumeOptions resume = opts_.Resume;
  // The fallback goes into the local copy, as opts_ is const.
  if (resume.Dest == nullptr) resume.Dest = opts_.Dest;
  Result<resumption> plan = planResumption(cat_, pack_, sorted, resume, &log_);
  // An error here ends the build, whereas a refused prefix, handled below, only turns it into a
  // full one.
  if (!plan) return plan.error();
  plan_ = std::move(*plan);
  res_.Resume = plan_.Info();
  if (!plan_.Refused.empty()) {
    log_.Warn(
        "a previous build left a committed prefix that cannot be trusted, so every directory is "
        "built in full",
        {{"reason", plan_.Refused}});
  }
  // Fixed here for the rest of the run: the entries to write, the start offset, the generation,
  // and the treatment of pack and rows all follow from it.
  const bool resumed = plan_.Any;
  // 7.
  std::vector<walkedRoot> walked;
  if (Error err = walk(sorted, walked)) return err;
  // 8.
  writeSet ws;
  if (resumed) {
    Result<prefixPlan> chosen = planEntries(plan_, cat_, walked);
    if (!chosen) return chosen.error();
    ws = {std::move(chosen->Parts), std::move(chosen->Forget), chosen->Read};
    // Swapping with an empty temporary gives the memory back at once; clear() would keep the
    // vector's capacity through the whole write phase.
    std::vector<walkedRoot>().swap(walked);  // only the entries to write stay
  } else {
    ws = {std::move(walked), {}, res_.Stats.Files};
  }
  // 9.
  const int64_t start = resumed ? plan_.Committed : 0;
  // 10.
  int64_t estimate = 0;
  for (const walkedRoot& wr : ws.parts) {
    // The format 1 estimate depends on where in the pack the entries begin, so the estimates so
    // far are added to start. With start 1000 and a first root estimated at 500, the second is
    // estimated from offset 1500.
    estimate = addSaturating(estimate, res_.Stats.PackFormat >= PackFormatV2
                                           ? EstimateAppendV2(wr.entries)
                                           : EstimateAppend(wr.entries, start + estimate));
  }
  // 11.
  if (Error err = preflightOn(opts_.Dest, pack_, estimate)) return err;
  // 12.
  if (Error err = mkdirAll(opts_.Dest, platform::AbsoluteFolder(pack_), kDirPerm)) {
    return err.Wrap("create pack directory");
  }
  // 13.
  if (ctx_.Done()) return ctx_.Err();
  // 14. The marker: from here on a failure leaves an incomplete restore
  // point.
  if (Error err = cat_.markBuildIncomplete()) return err;
  marked_ = true;
  crashPoint("build-marked");
  // 15. A full build's new generation makes every older prefix untrusted
  // before the pack is touched.
  if (resumed) {
    // The generation is kept, since the prefixes being resumed were written under it; a new one
    // would make them untrusted.
    res_.Stats.Generation = plan_.Generation;
  } else {
    Result<std::string> gen = cat_.NewPackGeneration();
    if (!gen) return gen.error();
    res_.Stats.Generation = *gen;
    if (Error err = setPackFormat(cat_, res_.Stats.PackFormat)) return err;
    crashPoint("build-generation-recorded");
  }
  // 16.
  if (Error err = cat_.checkpointCatalogue()) return err;
  crashPoint("build-checkpointed");
  // 17, 18.
  if (Error err = startPack(resumed, start)) return err;
  // 19.
  if (Error err = startRows(resumed, sorted)) return err;
  // 20.
  std::map<int64_t, PrefixJournal> journals;
  if (opts_.Resume.Journal) {
    for (const Root& r : sorted) {
      // A root for which the callback returns nothing gets no entry in the map.
      if (std::optional<PrefixJournal> j = opts_.Resume.Journal(r)) journals[r.Index] = *j;
    }
  }
  // 21.
  std::map<int64_t, Prefix> existing;
  if (resumed) {
    // Only roots the plan uses hand on their prefix. The others had their rows dropped in
    // startRows, so an old prefix would describe rows that are gone.
    for (const auto& [idx, s] : plan_.Roots) {
      if (s.Use) existing[idx] = s.Prefix;
    }
  }
  prefixRecorder rec(res_.Stats.Generation, std::move(journals), std::move(existing));
  // 22.
  const auto writer = res_.Stats.PackFormat >= PackFormatV2 ? writeV2Pack : writeV1Pack;
  // The writer begins at start and returns the pack's end offset, which is recorded in the meta
  // keys and reported as PackBytes.
  Result<int64_t> end = writer(ctx_, cat_, pack_, *app_, ws.parts, res_, opts_.Progress, estimate,
                               ws.read, opts_.OnFile, start, rec);
  if (!end) return end.error();
  // 23.
  for (const std::string& key : ws.forget) {
    Result<int64_t> gone = cat_.deleteKey(key);
    if (!gone) return gone.error().Wrapf("forget {}, which is no longer there", key);
    ++res_.Stats.Forgotten;
  }
  // 24.
  if (ws.read > 0 && ws.read == res_.Stats.Skipped.Count) {
    return Errorf("every one of the {} files was unreadable, so this build captured nothing: {}",
                  ws.read, res_.Stats.Skipped.LastError);
  }
  // 25.
  if (Error err = writeMeta(sorted, *end)) return err;
  // 26. The build is complete.
  if (Error err = cat_.clearBuildIncomplete()) return err;
  // No step after this returns an error, so a finished build can't be reported as failed by the
  // cleanup that follows.
  marked_ = false;
  crashPoint("build-marker-cleared");
  // 27.
  removeRestorePoints();
  // 28.
  res_.Stats.PackBytes = *end;
  // Counted from the construction of this object, so taking the lock and walking are included, but
  // the exit steps are not.
  res_.Stats.Duration = Now() - start_;
  if (opts_.Progress) opts_.Progress(res_.Stats.Files, res_.Stats.Files);
  return {};
}

Error buildRun::walk(const std::vector<Root>& sorted, std::vector<walkedRoot>& walked) {
  for (const Root& r : sorted) {
    if (ctx_.Done()) return ctx_.Err();
    Result<std::vector<Entry>> entries = WalkRoot(r, opts_.Exclusions.Filter(r.Path));
    if (!entries) return entries.error().Wrapf("walk {}", r.Path);
    walked.push_back(walkedRoot{.root = r, .entries = std::move(*entries)});
  }
  // Counting waits until all roots are walked, so a failed or cancelled walk leaves both counts
  // untouched.
  for (const walkedRoot& wr : walked) {
    res_.Stats.Files += static_cast<int>(wr.entries.size());
    res_.Stats.Dirs += countDirs(wr.entries);
  }
  return {};
}

// A resumed build cuts what a failed batch appended past its last commit;
// a full build empties the pack set.
Error buildRun::startPack(bool resumed, int64_t committed) {
  Result<std::unique_ptr<packAppender>> app =
      setOpenAppender(opts_.Dest, pack_, &cat_, opts_.SealBytes, false);
  if (!app) return app.error();
  // Stored before the pack is reset or truncated, so that Exit closes the appender even when one
  // of those fails.
  app_ = std::move(*app);
  if (!resumed) {
    if (Error err = app_->ResetForBuild()) return err;
    crashPoint("build-pack-reset");
    return {};
  }
  // With the pack at 5000 bytes and 4200 committed, 800 are cut and writing goes on at 4200. With
  // no surplus the pack is left as it is.
  const int64_t surplus = app_->Offset() - committed;
  if (surplus <= 0) return {};
  if (Error err = app_->Truncate(committed)) {
    return err.Wrapf("truncate the {} bytes a failed batch appended past its last commit", surplus);
  }
  crashPoint("build-pack-truncated");
  log_.Info("truncated bytes a failed batch appended beyond its last commit",
            {{"bytes", surplus}, {"committed", committed}});
  return {};
}

// A resumed build drops the rows of the roots it does not resume; a full
// build drops every row and every prefix.
Error buildRun::startRows(bool resumed, const std::vector<Root>& sorted) {
  if (resumed) {
    for (const Root& r : sorted) {
      auto it = plan_.Roots.find(r.Index);
      // A root missing from the plan is treated like one the plan does not use: its rows go and it
      // is built afresh.
      if (it != plan_.Roots.end() && it->second.Use) continue;
      if (Error err = forgetRootRows(cat_, r.Index)) return err;
    }
  } else {
    if (Error err =
            cat_.db->ExecScript("DELETE FROM files; DELETE FROM file_blocks; DELETE FROM blocks")) {
      return err.Wrap("clear catalogue");
    }
    if (Error err = cat_.ClearPrefixes()) return err;
  }
  crashPoint("build-rows-cleared");
  return {};
}

Error buildRun::writeMeta(const std::vector<Root>& sorted, int64_t end) {
  std::string paths;
  for (const Root& r : sorted) {
    if (!paths.empty()) paths += '\n';
    paths += r.Path;
  }
  if (Error err = cat_.setMeta(kMetaRoots, paths)) return err.Wrap("record the roots");
  // The single-root key is written only when there is exactly one root; the newline-separated list
  // above is written in both cases.
  if (sorted.size() == 1) {
    if (Error err = cat_.setMeta(kMetaRoot, sorted[0].Path)) return err.Wrap("record the root");
  }
  if (Error err = cat_.setMeta(kMetaPackBytes, std::to_string(end))) {
    return err.Wrap("record the pack length");
  }
  if (Error err = cat_.setMeta(kMetaBuiltAt, FormatRFC3339(Now(), true))) {
    return err.Wrap("record the build time");
  }
  crashPoint("build-meta-written");
  return {};
}

// Failures are only logged, because the build is already complete when this runs.
void buildRun::removeRestorePoints() {
  const std::string& dir = opts_.Resume.Dir;
  if (dir.empty()) return;
  RemovedCopies removed = RemovePartialCatalogueCopiesOn(opts_.Dest, dir);
  if (removed.err) {
    log_.Warn("incomplete restore points beside the pack could not be removed",
              {{"dir", dir}, {"err", removed.err}});
  } else if (!removed.names.empty()) {
    log_.Info("the build finished, so its incomplete restore points were removed",
              {{"removed", JoinNames(removed.names)}});
  }
}

// Exit calls this only with a folder set and an error in hand. Its own failures are logged and
// never replace the build's error.
void buildRun::writeRestorePoint(const Error& err) {
  const std::string& dir = opts_.Resume.Dir;
  Result<std::string> copy = WritePartialCatalogueCopyOn(opts_.Dest, dir, cat_, Now(), err);
  if (!copy) {
    log_.Warn("an incomplete restore point could not be written beside the pack",
              {{"dir", dir}, {"err", copy.error()}});
    // Returning before the pruning keeps the older restore points when no new one could be
    // written.
    return;
  }
  log_.Warn("the build did not finish, so an incomplete restore point was written beside the pack",
            {{"file", BaseName(*copy)}, {"why", err.Message()}});
  RemovedCopies pruned = PrunePartialCatalogueCopiesOn(opts_.Dest, dir);
  if (pruned.err) {
    log_.Warn("older incomplete restore points could not be pruned",
              {{"dir", dir}, {"err", pruned.err}});
  } else if (!pruned.names.empty()) {
    log_.Info("pruned older incomplete restore points", {{"removed", JoinNames(pruned.names)}});
  }
}

void buildRun::Exit(const Error& err) {
  // Every byte the rows name was flushed before its batch committed, so a
  // failed close loses nothing.
  if (app_) (void)app_->Close();
  // A failure before the marker writes nothing here, since the pack and the file rows have not
  // been changed by then.
  if (err && marked_ && !opts_.Resume.Dir.empty()) writeRestorePoint(err);
  if (!err) cat_.recordACLIncomplete(res_.Stats.ACLMissing);
  // Released last, so the restore point is written and pruned under the lock. The function is
  // empty when Run returned before holding the lock.
  if (unlock_) unlock_();
}

}  // namespace

BuildOutcome BuildRootsWith(const Context& ctx, Catalog& cat, const std::string& pack_path,
                            const std::vector<Root>& roots, const BuildOptions& opts) {
  BuildOutcome out;
  buildRun run(ctx, cat, pack_path, opts, out.result);
  out.err = run.Run(roots);
  // Runs after success and failure alike; without it the lock would not be released here.
  run.Exit(out.err);
  return out;
}

std::vector<RootContribution> Contributions(const BuildResult& res) {
  std::vector<RootContribution> out;
  for (const RootBuild& rb : res.Roots) {
    RootContribution c;
    // Assigning through the base reference copies the RootBuild part and leaves Skipped for the
    // next line.
    static_cast<RootBuild&>(c) = rb;
    // The skips are counted for the whole build, so giving them to one root only keeps a sum over
    // the contributions right.
    if (out.empty()) c.Skipped = res.Stats.Skipped;
    out.push_back(std::move(c));
  }
  return out;
}

int64_t AppendedBytes(const BuildResult& res) {
  int64_t sum = 0;
  // Differs from Stats.PackBytes, the pack's full length: a resumed build that starts at 1000 and
  // appends 300 and 200 for two roots gives 500 here.
  for (const RootBuild& rb : res.Roots) sum += rb.Appended;
  return sum;
}

FormatOutcome BuildFormat(const std::string& root, const std::string& pack_path,
                          const std::string& catalogue, int format, const ProgressFunc& progress) {
  // What the request itself gets wrong is refused before the catalogue is
  // created, so that a refused run leaves nothing behind.
  if (Error err = checkRequestedFormat(format)) return {{}, err};
  // A path that can't be mapped to a host file skips this check and is not refused here.
  if (Result<std::string> host = platform::HostFile(pack_path); host) {
    std::error_code ec;
    // The error_code form does not throw, so a pack that does not exist yet simply counts as no
    // folder.
    if (std::filesystem::is_directory(*host, ec)) {
      return {{}, Errorf("the pack {} is a folder, not a file", pack_path)};
    }
  }
  if (Error err = mkdirAll(nullptr, platform::AbsoluteFolder(catalogue), kDirPerm)) {
    return {{}, err.Wrap("create the catalogue directory")};
  }
  Result<Catalog> cat = OpenCatalog(catalogue);
  if (!cat) return {{}, cat.error()};
  FormatOutcome out;
  // From here on errors go into out.err instead of being returned, so that the catalogue is closed
  // below on each path.
  Result<RootPlan> plan = cat->PlanRoots({root});
  if (!plan) {
    out.err = plan.error();
  } else if (Error err = cat->ApplyRootPlan(*plan)) {
    out.err = err;
  } else {
    BuildOptions opts;
    opts.PackFormat = format;
    opts.Progress = progress;
    BuildOutcome built = BuildRootsWith(Context::Background(), *cat, pack_path, plan->Roots, opts);
    if (!built.result.Stats.FormatWarning.empty()) {
      Logger::Default().Warn(built.result.Stats.FormatWarning, {{"catalogue", catalogue}});
    }
    // The statistics are kept even when the build failed, next to its error.
    out = {std::move(built.result.Stats), std::move(built.err)};
  }
  Error closed = cat->Close();
  // An error from closing is reported only if nothing failed earlier, so the first cause is not
  // hidden.
  if (!out.err) out.err = closed;
  return out;
}

}  // namespace vellbrim::dirbackup
