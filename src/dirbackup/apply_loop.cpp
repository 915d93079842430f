/*
 * Carries out the steps of a change-list apply that do not depend on the pack format. Each listed
 * path is examined where it is to be read, then hashed and compared with its row; what differs
 * between formats (removing a row, reading rows, storing content) comes in as callbacks. Counts
 * and skipped paths collect in prep.st, which the space check, the closing log record and the
 * retry list read later. The closing step belongs after all the rows are stored, because the
 * cursor it writes tells the next run where to start, and changes before it are not listed again.
 */
#include "dirbackup/apply_loop.h"

#include <fmt/format.h>

#include "core/syserror.h"
#include "dirbackup/appender.h"
#include "dirbackup/faults.h"
#include "dirbackup/readpath.h"
#include "dirbackup/retries.h"
#include "dirbackup/rootpath.h"
#include "dirbackup/space.h"
#include "dirbackup/walk.h"
#include "dirbackup/writer.h"

namespace vellbrim::dirbackup {

std::string keyRel(std::string_view key) {
  SplitKeyResult s = SplitKey(key);
  return s.ok ? s.rel : std::string(key);
}

Error forEachListed(const Changes& ch, changePrep& prep, const Logger& log,
                    std::span<uint8_t> buf, const RowDeleter& del, const RowReader& rows,
                    const FileHandler& store) {
  IncrementStats& st = prep.st;
  const int n = static_cast<int>(prep.modified.size());
  for (int i = 0; i < n; ++i) {
    const std::string& live = prep.modified[static_cast<size_t>(i)];
    if (ch.Ctx.Done()) return ch.Ctx.Err();
    if (ch.Progress) ch.Progress(i, n);
    Result<std::string> key = prep.keyOf(live);
    // A path without a key is passed over before any counting, so it shows in none of the
    // statistics.
    if (!key || key->empty()) continue;
    const std::string rel = keyRel(*key);
    // The key comes from the live path, but the reading may happen elsewhere, such as inside a
    // snapshot. Keep the two apart: rows and messages follow live, file access follows read.
    const std::string read = ReadPath(prep.root, ch.ReadRoot, live);
    Result<platform::EntryStat> info = platform::StatEntry(read);
    if (info) {
      if (info->kind == platform::EntryKind::kDir) continue;
      ++st.Considered;
      if (ch.OnFile) ch.OnFile(live, info->size);
      Result<FileHash> h = hashFile(ch.Ctx, read, buf);
      if (!h) {
        // No error from readFailure means the file was skipped. The continue then leaves its old
        // row in place, since neither del nor store has run.
        if (Error err = readFailure(ch, prep, log, "hash", *key, h.error())) return err;
        continue;
      }
      st.BytesRead += h->bytes;
      // rows() is asked again for each file, so the lookup uses whatever the caller has open at
      // that moment.
      Result<File> row = lookupKeyOn(rows(), *key, false);
      // Time and mode are not compared: a file that was merely touched keeps its old row, old time
      // included. A failed lookup falls through and the file is stored.
      if (row && row->SHA256 == h->sha256 && row->Size == h->bytes) {
        ++st.Unchanged;
        continue;
      }
      File f;
      f.Path = *key;
      // The size is the number of bytes hashed, not the one from the stat, so size and hash
      // describe the same content even if the file grew in between.
      f.Size = h->bytes;
      f.SHA256 = std::move(h->sha256);
      f.ModTime = info->mod_time;
      f.Mode = info->Mode();
      Entry e;
      fillPlatform(e, read);
      f.FileID = e.FileID;
      if (Error err = store(std::move(f), read)) return err;
      continue;
    }
    const Error& cause = info.error();
    if (!Is(cause, ErrNotExist)) {
      // A removed snapshot can surface as an ordinary stat error, so it is ruled out first and the
      // message names the real cause.
      if (Error err = removedSnapshotError(ch)) return err;
      return cause.Wrapf("stat {}", rel);
    }
    // On a live volume a file may be deleted between listing and reading, so its row simply goes.
    // In a snapshot the content is frozen, and a missing file needs one of the explanations below
    // or the apply ends.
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

Error recheckSpace(const Changes& ch, const std::string& pack_path, const changePrep& prep,
                   int64_t& next_check) {
  const int64_t appended = prep.st.BytesAppend;
  if (appended < next_check) return {};
  // The next check counts from the real total, so one large file causes one check, not several.
  // With a step of 1 MiB and 1.5 MiB appended, it is due at 2.5 MiB. The test asks just for what
  // is left of the estimate.
  next_check = appended + spaceRecheckBytes;
  return preflightOn(ch.Dest, pack_path, prep.estimate - appended);
}

void logApplied(const Logger& log, const changePrep& prep, bool v2) {
  const IncrementStats& st = prep.st;
  std::vector<Attr> attrs;
  if (v2) attrs.push_back({"pack_format", 2});
  // Whole KiB, rounded down: 1535 appended bytes are logged as 1, and fewer than 1024 as 0.
  for (Attr a : {Attr{"root", prep.root}, Attr{"considered", st.Considered},
                 Attr{"rewritten", st.Rewritten}, Attr{"unchanged", st.Unchanged},
                 Attr{"deleted", st.Deleted}, Attr{"excluded", st.Excluded},
                 Attr{"appended_kib", st.BytesAppend / 1024}}) {
    attrs.push_back(std::move(a));
  }
  if (v2) {
    attrs.push_back({"blocks_new", st.Blocks.BlocksNew});
    attrs.push_back({"blocks_reused", st.Blocks.BlocksReused});
    attrs.push_back({"dedup_percent", fmt::format("{:.1f}", st.Blocks.DedupPercent())});
  }
  attrs.push_back(
      {"seconds", std::chrono::duration_cast<std::chrono::seconds>(st.Elapsed).count()});
  log.Log(Level::kInfo, "applied changes", attrs);
}

Error readFailure(const Changes& ch, changePrep& prep, const Logger& log, std::string_view what,
                  const std::string& key, const Error& cause) {
  // Tested before the skip rule: once the snapshot is gone, the remaining files would fail as well
  // and could pass for single unreadable files.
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
    // Adds the rows really removed, so a deleted path that had no row adds nothing.
    prep.st.Deleted += *n;
  }
  return {};
}

Error finishApply(Catalog& cat, const Changes& ch, changePrep& prep, const Logger& log) {
  // A failure here is logged and the apply still succeeds; the cost is that the skipped files are
  // not tried again unless they change.
  if (Error err =
          recordPendingRetries(cat, prep.index, prep.root, prep.st.Skipped.paths, &log)) {
    log.Warn(
        "the files this run skipped could not be recorded, so the next run will not know to try "
        "them again",
        {{"root", prep.root}, {"err", err}});
  }
  if (ch.DeferCursor || ch.JournalID == 0 || ch.Volume.empty()) return {};
  // Written last: a run that dies earlier finds the same changes again, and files already stored
  // then count as unchanged.
  if (Error err = cat.SetJournalCursor(ch.Volume, ch.JournalID, ch.NextUSN)) return err;
  crashPoint("apply-cursor-written");
  return {};
}

}  // namespace vellbrim::dirbackup
