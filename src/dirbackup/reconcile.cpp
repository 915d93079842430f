/*
 * Compares the files of one root with its catalogue rows and hands the difference to applyChanges
 * as a change list. The build lock is taken first and held to the end. The walk of the disk comes
 * before the pass over the rows, which needs the full set of paths to tell which rows have lost
 * their file. The time of the run is recorded only after the changes were applied, so a failed run
 * leaves the earlier time in place.
 */
#include "dirbackup/reconcile.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/gotext.h"
#include "core/text.h"
#include "dirbackup/buildlock.h"
#include "dirbackup/changes.h"
#include "dirbackup/walk.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

// The live path of a '/'-separated path below root.
std::string LiveOf(const std::string& root, const std::string& rel) {
  return platform::JoinPath(root, rel);
}

// Every element of a '/'-separated path names an entry: none is empty, "."
// or "..". A row whose key is not so would map onto another file's path.
bool PlainRel(std::string_view rel) {
  if (rel.empty()) return false;
  size_t start = 0;
  // The bound is <= so that a trailing '/' is caught: for "a/" the second round starts at 2, the
  // size, and finds an empty element.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view elem = rel.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == ".." || elem.find('\\') != elem.npos) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string nowRFC3339() {
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(Now()), true);
}

ReconcileResult ReconcileRootSeal(const Context& ctx, const Root& r, const std::string& pack_path,
                                  Catalog& cat, const Exclusions& excl, int64_t seal_bytes,
                                  const Logger* log, const Dest* dest) {
  const Logger logger = log != nullptr ? *log : Logger::Default();
  ReconcileResult res;
  ReconcileStats& st = res.stats;
  Result<UnlockFunc> unlock = takeLock(cat.path + ".lock");
  if (!unlock) return {st, unlock.error()};
  // Releases the lock on every return below. It refers to the function held in unlock, which is
  // declared earlier and so outlives it.
  struct Unlock {
    UnlockFunc& f;
    ~Unlock() { f(); }
  } unlock_at_end{*unlock};

  const std::string cleaned = platform::CleanPath(r.Path);
  Result<Root> rec = cat.EnsureRoot(cleaned);
  if (!rec) return {st, rec.error()};
  // Rows of a root with an index above 0 carry it in their key, as in "1/same.txt"; index 0 has no
  // prefix.
  const std::string prefix = rec->Index > 0 ? std::to_string(rec->Index) + "/" : "";
  const Filter filter = excl.Filter(cleaned);

  Root walked = *rec;
  walked.Path = cleaned;
  // The read side comes from the caller's root, not from the recorded one, so each run can read
  // from a different shadow copy.
  walked.ReadPath = r.ReadPath;
  Result<std::vector<Entry>> entries = WalkRoot(walked, filter);
  if (!entries) return {st, entries.error().Wrapf("walk {}", cleaned)};
  Changes ch;
  std::unordered_set<std::string> on_disk;
  for (const Entry& e : *entries) {
    on_disk.insert(e.Path);
    // Every file is listed, changed or not; those whose content still matches are counted as
    // Unchanged by the applier.
    ch.Modified.push_back(LiveOf(cleaned, e.Path));
  }
  st.OnDisk = static_cast<int64_t>(on_disk.size());

  // Deletions are only collected here and applied later, so the rows do not change while they are
  // being walked.
  Error walk_err = cat.WalkRoot(rec->Index, [&](const File& f) -> Error {
    ++st.InCatalog;
    std::string rel = f.Path;
    if (!prefix.empty() && rel.starts_with(prefix)) rel.erase(0, prefix.size());
    // A key such as "tmp/../same.txt" is skipped, because deleting it would hit the row of
    // same.txt. It still counts in InCatalog.
    if (on_disk.contains(rel) || !PlainRel(rel)) return {};
    ch.Deleted.push_back(LiveOf(cleaned, rel));
    // Excluded is a subset of the deletions: the walk leaves excluded files out, so their rows are
    // deleted like those of vanished files.
    if (filter.ExcludesRel(rel)) ++st.Excluded;
    return {};
  });
  if (walk_err) return {st, walk_err.Wrap("read the catalogue")};

  logger.Info("reconciling", {{"root", rec->Path},
                              {"on_disk", st.OnDisk},
                              {"in_catalogue", st.InCatalog},
                              {"missing_from_catalogue", ch.Deleted.size()},
                              {"excluded", st.Excluded}});

  ch.Filter = filter;
  ch.Ctx = ctx;
  ch.ReadRoot = r.ReadPath;
  ch.Snapshot = !TrimSpace(r.ReadPath).empty();
  ch.Volume = platform::VolumeName(cleaned);
  ch.SealBytes = seal_bytes;
  ch.Dest = dest;
  ApplyResult applied = applyChanges(cleaned, pack_path, cat, ch, &logger);
  st.Applied = std::move(applied.stats);
  if (applied.err) return {st, applied.err};
  if (Error err = cat.setMeta(kMetaReconciledAt, nowRFC3339())) return {st, err};
  logger.Info("reconciled", {{"root", rec->Path},
                             {"added_or_changed", st.Applied.Rewritten},
                             {"unchanged", st.Applied.Unchanged},
                             {"forgotten", st.Applied.Deleted},
                             {"reused_extents", st.Applied.Reused}});
  return res;
}

ReconcileResult ReconcileRoot(const Context& ctx, const Root& r, const std::string& pack_path,
                              Catalog& cat, const Exclusions& excl, const Logger* log) {
  // A seal size of 0 selects the default.
  return ReconcileRootSeal(ctx, r, pack_path, cat, excl, 0, log, nullptr);
}

ReconcileResult Reconcile(const Context& ctx, std::string_view root, const std::string& pack_path,
                          Catalog& cat, const Logger* log) {
  Root r;
  r.Path = std::string(root);
  return ReconcileRoot(ctx, r, pack_path, cat, Exclusions(), log);
}

}  // namespace vellbrim::dirbackup
