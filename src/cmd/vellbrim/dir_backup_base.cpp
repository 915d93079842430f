/*
 * Decides whether a directory backup can build on an existing catalogue and pack, and words the
 * reason when it cannot. inspectPack measures the pack, and the two public functions turn its
 * result, together with the catalogue's rows, into a text. An empty text means that the run can go
 * on.
 */
#include "cmd/vellbrim/dir_backup_base.h"

#include <cstdint>

#include <fmt/format.h>

#include "core/syserror.h"
#include "dirbackup/blockreader.h"
#include "dirbackup/buildlock.h"
#include "dirbackup/dest.h"
#include "dirbackup/packset.h"
#include "dirbackup/resume.h"

namespace vellbrim::cli {
namespace {

struct packState {
  bool usable = false;  // the tail or a sealed segment is there
  int64_t bytes = 0;
  Error err;
};

packState inspectPack(const std::string& pack_path) {
  Result<int64_t> bytes = dirbackup::PackBytesOn(nullptr, pack_path);
  if (!bytes) return {.err = bytes.error()};
  if (*bytes > 0) return {.usable = true, .bytes = *bytes, .err = {}};
  // Zero bytes can mean an empty pack or none at all, and the stat tells them apart. A missing
  // pack is not an error here, only unusable.
  Result<dirbackup::FileInfo> st = dirbackup::StatPath(nullptr, pack_path);
  if (!st && !Is(st.error(), ErrNotExist)) return {.err = st.error()};
  return {.usable = st.has_value(), .bytes = 0, .err = {}};
}

std::string cannotInspect(const Error& err) {
  return fmt::format("the pack could not be inspected ({})", err);
}

}  // namespace

std::string noCatalogueReason(const std::string& pack_path) {
  packState p = inspectPack(pack_path);
  if (p.err) return cannotInspect(p.err);
  // Without a catalogue the row count is 0.
  return dirbackup::FullBuildRequired(p.usable, "", false, 0, false).reason;
}

std::string fullBuildReason(dirbackup::Catalog& cat, const std::string& pack_path) {
  packState p = inspectPack(pack_path);
  if (p.err) return cannotInspect(p.err);
  Result<int64_t> rows = cat.Count();
  if (!rows) return fmt::format("the catalogue's rows could not be counted ({})", rows.error());
  dirbackup::FullBuild full = dirbackup::FullBuildRequired(p.usable, "", false, *rows, false);
  if (full.full) return full.reason;
  Result<dirbackup::PackTrust> trust = dirbackup::PackUntrustedOn(nullptr, cat, pack_path);
  if (!trust) return cannotInspect(trust.error());
  if (trust->untrusted) return trust->reason;
  Result<int64_t> end = dirbackup::packMaxRowEnd(cat);
  if (!end) return cannotInspect(end.error());
  // Rows ending exactly at the pack's size are fine: an end of 4096 passes with 4096 bytes and
  // fails with 4000.
  if (*end > p.bytes) {
    return fmt::format(
        "the catalogue's rows reach byte {} but {} and its segments hold {}: the pack was "
        "truncated or replaced under it",
        *end, pack_path, p.bytes);
  }
  return "";
}

}  // namespace vellbrim::cli
