// Looking at a disk folder without changing it: the state of its write
// marker, and whether the committed map is the one "store.json" names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "local/target.h"

namespace vellbrim::local {

enum class TxnState : int {
  TxnClean = 0,      // no "txn.json"
  TxnCommitted = 1,  // the marker's write committed; only the marker is left
  TxnPending = 2,    // the marker's write was interrupted; the folder needs Recover
};

struct TxnInfo {
  TxnState State = TxnState::TxnClean;
  uint64_t Gen = 0;       // the marker's generation
  std::string RB{};       // the marker's rollback file name
  bool RBExists = false;  // the folder holds RB
  uint64_t Committed = 0;
  bool RBLanded = false;  // RB holds its whole header
  bool operator==(const TxnInfo&) const = default;
};

struct StoreCheck {
  uint64_t Generation = 0;
  std::string MapSHA256{};   // of "current.map" as read
  std::string MetaSHA256{};  // the digest "store.json" records
  bool operator==(const StoreCheck&) const = default;
};

// The marker state of the disk folder dir.
Result<TxnInfo> InspectTxn(Target& t, std::string_view dir);

// Checks that no write is in flight and that "current.map" hashes to the
// digest "store.json" records; failures match ErrInconsistent. check holds
// what was found, on failure too. The image is not read.
[[nodiscard]] Error VerifyStore(Target& t, std::string_view dir, StoreCheck& check);

}  // namespace vellbrim::local
