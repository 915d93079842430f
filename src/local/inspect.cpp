/*
 * Reads a disk folder's bookkeeping files without writing to them. Both functions start from
 * store.json, which records the committed generation and map digest: InspectTxn holds the marker
 * in txn.json against that generation, and VerifyStore holds the hash of current.map against that
 * digest.
 */
#include "local/inspect.h"

#include <fmt/format.h>

#include "local/rollback.h"
#include "local/store_files.h"
#include "local/store_format.h"
#include "local/store_map.h"

namespace vellbrim::local {

namespace {

Error inconsistent(std::string_view what) {
  return Error::WithCause(fmt::format("{}: {}", ErrInconsistent.Message(), what), ErrInconsistent);
}

}  // namespace

Result<TxnInfo> InspectTxn(Target& t, std::string_view dir) {
  Result<DiskMeta> meta = readDiskMeta(t, dir);
  if (!meta) return Fail(meta.error());
  TxnInfo info{.Committed = meta->Generation};
  Result<std::string> marker = readDocument(t, storeName(dir, "txn.json"));
  if (!marker) {
    if (Is(marker.error(), ErrTargetAbsent)) return info;
    return Fail(marker.error());
  }
  txn tx;
  if (Error e = unmarshalJSON(*marker, tx)) return Fail(badJSON("txn.json", e));
  // Generation 0 would otherwise pass as committed below, since it is never above the stored
  // generation.
  if (tx.Gen == 0) return Fail(corrupt("txn.json names generation 0"));
  info.Gen = tx.Gen;
  info.RB = tx.RB;
  if (!tx.RB.empty()) {
    info.RBExists = t.Exists(storeName(dir, tx.RB));
    // A header that cannot be read counts as not landed rather than failing the inspection.
    Result<bool> landed = rbHeaderLanded(t, storeName(dir, tx.RB));
    info.RBLanded = landed && *landed;
  }
  // With store.json at 4, a marker for 5 is pending and one for 4 is committed.
  info.State = info.Committed < info.Gen ? TxnState::TxnPending : TxnState::TxnCommitted;
  return info;
}

Error VerifyStore(Target& t, std::string_view dir, StoreCheck& check) {
  check = {};
  Result<DiskMeta> meta = readDiskMeta(t, dir);
  if (!meta) return meta.error();
  check.Generation = meta->Generation;
  check.MetaSHA256 = meta->MapSHA256;
  // Tested before the map, since current.map need not match store.json while a write is in flight.
  if (t.Exists(storeName(dir, "txn.json"))) return inconsistent("txn.json is still present");
  Result<Map> m = readMap(t, storeName(dir, "current.map"));
  if (!m) return m.error();
  check.MapSHA256 = m->sha256Hex();
  if (check.MetaSHA256.empty()) {
    return inconsistent("store.json records no map digest to compare against");
  }
  if (check.MapSHA256 != check.MetaSHA256) {
    return inconsistent(fmt::format("current.map is {}, store.json commits to {}",
                                    check.MapSHA256, check.MetaSHA256));
  }
  return {};
}

}  // namespace vellbrim::local
