/*
 * Turns a change list into prepared work for one root and hands it to the applier for the pack's
 * format. Control runs from the lock through the format check, the root's row and the key function
 * into prepareChanges, whose changePrep is then moved into the format 1 or format 2 applier.
 * Preparation already commits renames and deletions to the catalogue, so an error after it does
 * not undo them. The remaining functions hash or append one file, list the files of a directory,
 * and explain files missing from a snapshot.
 */
#include "dirbackup/apply.h"

#include <algorithm>
#include <unordered_set>

#include "core/clock.h"
#include "core/syserror.h"
#include "core/text.h"
#include "dirbackup/apply_loop.h"
#include "dirbackup/buildlock.h"
#include "dirbackup/packformat.h"
#include "dirbackup/readpath.h"
#include "dirbackup/retries.h"
#include "dirbackup/rootpath.h"
#include "dirbackup/space.h"
#include "dirbackup/writer.h"
#include "platform/dirwalk.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
ApplyResult ApplyChanges(std::string_view root, const std::string& pack_path, Catalog& cat,
                         const Changes& ch, const Logger* log) {
  Result<UnlockFunc> unlock = takeLock(cat.path + ".lock");
  if (!unlock) return {{}, unlock.error()};
  // Errors come back inside the result, so the unlock below also runs after a failed apply.
  ApplyResult r = applyChanges(root, pack_path, cat, ch, log);
  (*unlock)();
  return r;
}

ApplyResult applyChanges(std::string_view root, const std::string& pack_path, Catalog& cat,
                         const Changes& ch, const Logger* log) {
  const Clock::time_point start = Now();
  const Logger logger = log != nullptr ? *log : Logger::Default();
  // The same cleaned spelling goes into the root's row and the key function, so keys are cut
  // relative to the path that was registered.
  const std::string cleaned = platform::CleanPath(std::string(root));
  Result<int> format = PackFormat(cat);
  if (!format) return {{}, format.error()};
  Result<Root> rec = cat.EnsureRoot(cleaned);
  if (!rec) return {{}, rec.error()};
  const int64_t index = rec->Index;
  // Captures by value, because the function is stored in the prepared work and handed on to the
  // applier.
  KeyFunc key_of = [cleaned, index](std::string_view p) -> Result<std::string> {
    Result<std::string> rel = relPath(cleaned, p);
    if (!rel) return rel;
    return Qualify(index, *rel);
  };
  const bool v2 = *format == PackFormatV2;
  changePrep prep;
  if (Error err = prepareChanges(*rec, pack_path, cat, ch, key_of, logger, v2, prep)) {
    return {std::move(prep.st), err};
  }
  if (v2) return applyChangesV2(cat, pack_path, ch, logger, start, std::move(prep));
  ApplyResult r = applyChangesV1(cat, pack_path, ch, logger, start, std::move(prep));
  // Reached by format 1 only, and the count is recorded only when the apply succeeded.
  if (!r.err) cat.recordACLIncomplete(r.stats.ACLMissing);
  return r;
}

Error prepareChanges(const Root& rec, const std::string& pack_path, Catalog& cat,
                     const Changes& ch, const KeyFunc& key_of, const Logger& log, bool v2,
                     changePrep& prep) {
  prep.root = rec.Path;
  prep.index = rec.Index;
  prep.keyOf = key_of;
  IncrementStats& st = prep.st;
  // A key for a path inside the root, "" for any other.
  auto key = [&](std::string_view p) -> std::string {
    Result<std::string> k = key_of(p);
    return k ? *k : "";
  };

  std::vector<std::string> work = ch.Modified;
  Result<std::vector<std::string>> retries = pendingRetries(cat, rec.Index, rec.Path);
  if (!retries) {
    log.Warn(
        "the files a previous run could not read could not be read back, so only a reconcile "
        "will pick them up",
        {{"root", rec.Path}, {"err", retries.error()}});
  } else if (!retries->empty()) {
    // Keeps a retried file that is also listed from being read twice. With a and b modified and b
    // and c pending, the work is a, b, c, while retried holds b and c.
    std::unordered_set<std::string> listed(work.begin(), work.end());
    for (const std::string& p : *retries) {
      prep.retried.insert(p);
      if (listed.insert(p).second) work.push_back(p);
    }
    log.Info("trying again the files a previous run could not read",
             {{"root", rec.Path}, {"files", retries->size()}});
  }

  std::vector<std::string> excluded;
  for (std::string& p : work) {
    if (ch.Filter.ExcludesPath(p)) {
      ++st.Excluded;
      excluded.push_back(std::move(p));
    } else {
      prep.modified.push_back(std::move(p));
    }
  }

  for (const DirRename& m : ch.DirRenames) {
    const std::string old_key = key(m.Old), new_key = key(m.New);
    // The new place is tested first, so a move to an excluded directory drops the old rows
    // wherever it came from. An empty key means the old path lay outside the root and has no rows
    // here.
    if (ch.Filter.ExcludesPath(m.New)) {
      if (old_key.empty()) continue;
      Result<int64_t> n = cat.DeleteDir(old_key);
      if (!n) return n.error().Wrapf("forget {}, which left the job", old_key);
      st.Deleted += *n;
      if (*n > 0) {
        log.Info("a directory moved out of the job's policy",
                 {{"from", keyRel(old_key)}, {"files", *n}, {"root", rec.Path}});
      }
    } else if (!ch.Filter.ExcludesPath(m.Old)) {
      if (m.OldInside && m.NewInside) {
        if (old_key.empty() || new_key.empty()) continue;
        Result<int64_t> n = cat.RenameDir(old_key, new_key);
        if (!n) return n.error().Wrapf("rename {} to {}", old_key, new_key);
        st.Renamed += *n;
        log.Info("a directory moved", {{"from", keyRel(old_key)},
                                       {"to", keyRel(new_key)},
                                       {"files", *n},
                                       {"root", rec.Path}});
      } else if (m.OldInside) {
        if (old_key.empty()) continue;
        Result<int64_t> n = cat.DeleteDir(old_key);
        if (!n) return n.error().Wrapf("forget {}", old_key);
        st.Deleted += *n;
        log.Info("a directory left the tree",
                 {{"path", keyRel(old_key)}, {"files", *n}, {"root", rec.Path}});
      }
    } else if (m.NewInside) {
      // The old place was excluded, so there is no row move to make: the files are listed through
      // the read root and join the modified ones as content to read.
      Result<std::vector<std::string>> files =
          filesUnderDirThrough(rec.Path, ch.ReadRoot, m.New, ch.Filter);
      if (!files) return files.error().Wrapf("read {}, which has entered the job", m.New);
      prep.modified.insert(prep.modified.end(), files->begin(), files->end());
      log.Info("a directory entered the job's policy",
               {{"path", m.New}, {"files", files->size()}, {"root", rec.Path}});
    }
  }

  // Estimated only now, because directories that entered the policy have added files to the list.
  // The space test comes before the rows of excluded paths are deleted, so a full disk leaves
  // those rows in place; the directory moves above are already committed.
  prep.estimate = v2 ? EstimateChangeAppendV2(prep.modified) : EstimateChangeAppend(prep.modified);
  if (Error err = preflightOn(ch.Dest, pack_path, prep.estimate)) return err;

  for (const std::string& p : excluded) {
    const std::string k = key(p);
    if (k.empty()) continue;
    Result<int64_t> n = cat.deleteKey(k);
    if (!n) return n.error().Wrapf("forget the excluded {}", keyRel(k));
    st.Deleted += *n;
  }
  return {};
}

Result<FileHash> hashFile(const Context& ctx, const std::string& path, std::span<uint8_t> buf) {
  // Accepts each block in full and drops it, so the copy loop that feeds the pack also serves for
  // hashing alone.
  const ByteWriter discard = [](std::span<const uint8_t> b) { return IOResult{b.size(), {}}; };
  HashedCopy c = copyHashed(ctx, discard, path, buf);
  if (c.err) return Fail(c.err);
  return FileHash{std::move(c.sha256), c.bytes};
}

AppendedFile appendFileHashed(const Context& ctx, packAppender& app, const std::string& path,
                              std::span<uint8_t> buf) {
  AppendedFile a;
  // Taken before the first write, since the offset moves as the copy runs. Nothing is cut back
  // here: after a failed copy, this and the byte count tell the caller what part of the pack's end
  // belongs to the file.
  a.offset = app.Offset();
  const ByteWriter w = [&app](std::span<const uint8_t> b) { return app.Write(b); };
  HashedCopy c = copyHashed(ctx, w, path, buf);
  a.bytes = c.bytes;
  a.sha256 = std::move(c.sha256);
  a.err = std::move(c.err);
  return a;
}

Result<std::vector<std::string>> filesUnderDir(const std::string& dir,
                                               const WalkedExcluded& excluded) {
  std::vector<std::string> out;
  Error err = platform::WalkDir(dir, [&](const platform::WalkEntry& w) -> Error {
    // One unreadable entry fails the whole listing, so a caller does not take a partial list for a
    // complete one.
    if (w.err) return w.err.Wrapf("walk {}", w.path);
    if (w.kind == platform::EntryKind::kDir) {
      // The starting directory is exempt from the exclusion test; only directories below it are
      // skipped.
      return w.path != dir && excluded(w.path) ? platform::SkipDir : Error();
    }
    if (w.kind == platform::EntryKind::kLink || excluded(w.path)) return {};
    Result<platform::EntryStat> st = platform::StatEntry(w.path);
    if (!st) return st.error().Wrapf("stat {}", w.path);
    if (st->kind == platform::EntryKind::kRegular) out.push_back(w.path);
    return {};
  });
  if (err) return Fail(err);
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> filesUnderDirThrough(std::string_view root,
                                                      std::string_view read_root,
                                                      std::string_view dir,
                                                      const Filter& filter) {
  const bool through = !TrimSpace(read_root).empty();
  // Maps a walked path back to its live one, because the filter and the catalogue's keys work on
  // live paths. A blank read root means the live tree itself was walked, and a path that cannot be
  // mapped is kept as walked.
  auto live = [&](const std::string& walked) -> std::string {
    if (!through) return walked;
    MappedPath m = LivePath(root, read_root, walked);
    return m.ok ? m.path : walked;
  };
  Result<std::vector<std::string>> files =
      filesUnderDir(ReadPath(root, read_root, dir),
                    [&](const std::string& walked) { return filter.ExcludesPath(live(walked)); });
  if (!files || !through) return files;
  for (std::string& f : *files) f = live(f);
  return files;
}

Error removedSnapshotError(const Changes& ch) {
  if (!ch.Snapshot || TrimSpace(ch.ReadRoot).empty()) return {};
  Result<platform::EntryStat> st = platform::StatEntry(ch.ReadRoot);
  // Only a read root that does not exist counts as a removed snapshot. Any other stat failure
  // gives no error here, so the caller keeps its own cause.
  if (st || !Is(st.error(), ErrNotExist)) return {};
  std::string_view volume = TrimSpace(ch.Volume);
  return Errorf("the snapshot of {} was removed by Windows during the run: {} is gone",
                volume.empty() ? std::string_view("the volume") : volume, ch.ReadRoot);
}

Error missingFileError(const Changes& ch, std::string_view key, std::string_view live,
                       const Error& cause) {
  // When the whole snapshot is gone, its files look missing one by one, so the lost snapshot is
  // reported ahead of the single file.
  if (Error err = removedSnapshotError(ch)) return err;
  return cause.Wrapf("{} is missing from the snapshot, so this run cannot claim to hold it ({})",
                     live, key);
}

}  // namespace vellbrim::dirbackup
