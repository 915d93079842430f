// The change list of one root from its volume's change journal: the
// records since the catalogue's cursor placed by their parents' paths,
// folded into paths to read again, paths to forget and directory moves.
// When the journal cannot be trusted the caller walks or reconciles the
// root instead.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "dirbackup/catalog.h"
#include "dirbackup/changes.h"
#include "dirbackup/roots.h"

namespace vellbrim::dirbackup {

// Tested by identity, also through wraps.
inline const Error ErrNeedsFullScan =
    Error::Sentinel("a full scan is needed: the change journal cannot be trusted");

struct JournalPosition {
  uint64_t journalID = 0;
  int64_t next = 0;
};

// The identity and next USN of a volume's journal ("D:").
Result<JournalPosition> JournalState(std::string_view volume);
// The same for a device path, such as a shadow copy's.
Result<JournalPosition> JournalStatePath(std::string_view device);

// The list of a live root since the cursor recorded for its volume, read
// to the journal's end. No volume prefix or no cursor: ErrNeedsFullScan.
// log may be null (the process logger).
Result<Changes> JournalChanges(const Context& ctx, std::string_view root, Catalog& cat,
                               const Logger* log);

// The list of root r from journal journal_id of vol, from USN from up to
// (not including) to; to <= 0 reads to the end. r.ReadPath, when set, is
// the root inside a shadow copy: ids are resolved there and translated to
// live paths. The index comes from the catalogue, not from r; a root the
// catalogue does not hold yet needs a full scan (ErrNeedsFullScan).
Result<Changes> JournalChangesFrom(const Context& ctx, const Root& r, std::string_view vol,
                                   uint64_t journal_id, int64_t from, int64_t to, Catalog& cat,
                                   const Logger* log);

}  // namespace vellbrim::dirbackup
