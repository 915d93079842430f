// Reconcile: one root's rows brought back in line with what is on disk,
// without the change journal and without rebuilding the pack. Every file
// on disk becomes a candidate and every row without a file a deletion; the
// change-list applier keeps the rows whose content still matches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "dirbackup/apply.h"
#include "dirbackup/catalog.h"
#include "dirbackup/dest.h"
#include "dirbackup/exclude.h"
#include "dirbackup/roots.h"

namespace vellbrim::dirbackup {

struct ReconcileStats {
  // Files found on disk.
  int64_t OnDisk = 0;
  // Rows of the root.
  int64_t InCatalog = 0;
  IncrementStats Applied;
  // Rows without a file whose path the exclusions exclude.
  int64_t Excluded = 0;
};

// The statistics as far as the run got, with its error if any.
struct ReconcileResult {
  ReconcileStats stats;
  Error err;
};

// Reconciles root r under the catalogue's build lock; seal_bytes <= 0 is
// the default seal size; log and dest may be null.
ReconcileResult ReconcileRootSeal(const Context& ctx, const Root& r, const std::string& pack_path,
                                  Catalog& cat, const Exclusions& excl, int64_t seal_bytes,
                                  const Logger* log, const Dest* dest);
ReconcileResult ReconcileRoot(const Context& ctx, const Root& r, const std::string& pack_path,
                              Catalog& cat, const Exclusions& excl, const Logger* log);
// The root given by its live path alone, without exclusions.
ReconcileResult Reconcile(const Context& ctx, std::string_view root, const std::string& pack_path,
                          Catalog& cat, const Logger* log);

// Now in UTC to the second: "2026-03-01T02:30:00Z".
std::string nowRFC3339();

}  // namespace vellbrim::dirbackup
