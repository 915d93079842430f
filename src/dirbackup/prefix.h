// Committed prefixes: one build_prefix row per root saying how far a build
// got — the pack length that was durable, the last file whose row is
// committed, and the journal position of the run. The recorder writes the
// rows inside each batch transaction, after the pack was synced and before
// the commit, so a row never claims more than the batch that carries it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "dirbackup/prefix_row.h"
#include "dirbackup/sqlite.h"

namespace vellbrim::dirbackup {

// What a run knows of a root's volume journal.
struct PrefixJournal {
  uint64_t ID = 0;
  int64_t LowestUSN = 0;
  int64_t SnapshotUSN = 0;  // 0 or less: not bounded by a snapshot
};

// Inserts p or replaces every other column of its root's row.
[[nodiscard]] Error putPrefixOn(execer& x, const Prefix& p);

class prefixRecorder {
 public:
  prefixRecorder(std::string gen, std::map<int64_t, PrefixJournal> journals,
                 std::map<int64_t, Prefix> existing);

  // Before the first entry of a root.
  void startRoot(int64_t idx);
  // After each file whose row went into the open batch.
  void note(int64_t idx, const std::string& key, int64_t end);
  // When a root's last entry is done.
  void finishRoot(int64_t idx);
  bool hasDirty() const { return !dirty_.empty(); }
  // Writes the row of every root with news, and of the current root, on
  // the batch transaction; committed is the durable pack length.
  [[nodiscard]] Error commitOn(execer& tx, int64_t committed);

  // The clock of WrittenAt; tests replace it.
  std::function<Clock::time_point()> now = [] { return Now(); };
  const std::map<int64_t, Prefix>& rows() const { return rows_; }

 private:
  void fillJournal(int64_t idx, Prefix& p) const;

  std::string gen_;
  std::map<int64_t, PrefixJournal> journals_;
  std::map<int64_t, Prefix> rows_;
  std::set<int64_t> dirty_;
  int64_t cur_ = 0;
};

}  // namespace vellbrim::dirbackup
