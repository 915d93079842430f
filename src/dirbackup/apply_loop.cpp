#include "dirbackup/apply_loop.h"

#include "core/syserror.h"
#include "dirbackup/appender.h"
#include "dirbackup/faults.h"
#include "dirbackup/readpath.h"
#include "dirbackup/retries.h"
#include "dirbackup/rootpath.h"

namespace vellbrim::dirbackup {

std::string keyRel(std::string_view key) {
  SplitKeyResult s = SplitKey(key);
  return s.ok ? s.rel : std::string(key);
}

Error forEachListed(const Changes& ch, changePrep& prep, const Logger& log,
                    const RowDeleter& del, const FileHandler& on_file) {
  IncrementStats& st = prep.st;
  const int n = static_cast<int>(prep.modified.size());
  for (int i = 0; i < n; ++i) {
    const std::string& live = prep.modified[static_cast<size_t>(i)];
    if (ch.Ctx.Done()) return ch.Ctx.Err();
    if (ch.Progress) ch.Progress(i, n);
    Result<std::string> key = prep.keyOf(live);
    if (!key || key->empty()) continue;
    const std::string rel = keyRel(*key);
    const std::string read = ReadPath(prep.root, ch.ReadRoot, live);
    Result<platform::EntryStat> info = platform::StatEntry(read);
    if (info) {
      if (info->kind == platform::EntryKind::kDir) continue;
      if (Error err = on_file(live, *key, read, *info)) return err;
      continue;
    }
    const Error& cause = info.error();
    if (!Is(cause, ErrNotExist)) {
      if (Error err = removedSnapshotError(ch)) return err;
      return cause.Wrapf("stat {}", rel);
    }
    if (!ch.Snapshot) {
      Result<int64_t> gone = del(*key);
      if (!gone) return gone.error().Wrapf("forget vanished {}", rel);
      st.Deleted += *gone;
      log.Info("a listed file vanished before it could be read", {{"path", rel}});
    } else if (prep.retried.contains(live)) {
      Result<int64_t> gone = del(*key);
      if (!gone) {
        return gone.error().Wrapf("forget {}, which a previous run skipped and is now gone", rel);
      }
      st.Deleted += *gone;
      log.Info("a file a previous run could not read is gone now, so its row is forgotten",
               {{"path", rel}});
    } else if (skipUnaddressableName(read, cause)) {
      if (Error err = removedSnapshotError(ch)) return err;
      st.Skipped.Add(rel, 0, cause, &log);
    } else {
      return missingFileError(ch, rel, live, cause);
    }
  }
  return {};
}

Error readFailure(const Changes& ch, changePrep& prep, const Logger& log, std::string_view what,
                  const std::string& key, const Error& cause) {
  if (Error err = removedSnapshotError(ch)) return err;
  const std::string rel = keyRel(key);
  if (!skipAllowed(cause, ch.Snapshot)) return cause.Wrapf("{} {}", what, rel);
  prep.st.Skipped.Add(rel, 0, cause, &log);
  return {};
}

Error forgetDeleted(const Changes& ch, changePrep& prep, const RowDeleter& del) {
  for (const std::string& p : ch.Deleted) {
    Result<std::string> key = prep.keyOf(p);
    if (!key || key->empty()) continue;
    Result<int64_t> n = del(*key);
    if (!n) return n.error().Wrapf("forget {}", *key);
    prep.st.Deleted += *n;
  }
  return {};
}

Error finishApply(Catalog& cat, const Changes& ch, changePrep& prep, const Logger& log) {
  if (Error err =
          recordPendingRetries(cat, prep.index, prep.root, prep.st.Skipped.paths, &log)) {
    log.Warn(
        "the files this run skipped could not be recorded, so the next run will not know to try "
        "them again",
        {{"root", prep.root}, {"err", err}});
  }
  if (ch.DeferCursor || ch.JournalID == 0 || ch.Volume.empty()) return {};
  if (Error err = cat.SetJournalCursor(ch.Volume, ch.JournalID, ch.NextUSN)) return err;
  crashPoint("apply-cursor-written");
  return {};
}

}  // namespace vellbrim::dirbackup
