// The documents of a local store ("vm.json", "points.json", "store.json",
// "txn.json"), the store's error sentinels and its fixed constants. Writing
// is deterministic (keys in a fixed order, two-space indent, no trailing
// newline); reading is lenient about case and unknown keys but strict about
// the kind of each value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "local/target.h"
#include "rctprov/rctprov.h"

namespace vellbrim::local {

inline const Error ErrCorrupt = Error::Sentinel("local: store is corrupt");
inline const Error ErrInconsistent = Error::Sentinel("local: the store is not consistent");
inline const Error ErrCancelled = Error::Sentinel("local: the run was cancelled");
inline const Error errInjectedCrash = Error::Sentinel("local: crash injected");

inline constexpr int FormatVersion = 1;
inline constexpr uint32_t BlockSize = 4194304;
// No store document is near this; a larger one is damage, not data.
inline constexpr int64_t maxDocumentSize = int64_t{64} << 20;

// "vm.json".
struct VMMeta {
  int64_t Format = 0;
  std::string Name{};
  std::string StoreID{};
  Clock::time_point Created{};  // written in UTC
  bool operator==(const VMMeta&) const = default;
};

// One restore point of a VM folder.
struct Point {
  uint64_t Gen = 0;
  Clock::time_point Time{};   // written in local time with its offset
  std::string Consistency{};  // left out when empty
  std::string RCTID{};        // left out when empty
  bool operator==(const Point&) const = default;
};

// "points.json": points by ascending generation.
struct Points {
  std::vector<Point> Generations{};
  bool operator==(const Points&) const = default;
};

// "store.json" of one disk folder.
struct DiskMeta {
  int64_t Format = 0;
  std::string StoreID{};
  std::string DiskKey{};
  uint32_t BlockSize = 0;
  uint64_t Size = 0;
  uint64_t Generation = 0;  // the newest committed generation; 0 before the first
  std::string RCTID{};
  std::optional<rctprov::Record> Provenance{};
  std::string MapSHA256{};  // lowercase hex digest of "current.map" as committed
  uint64_t OldestGeneration = 0;
  bool operator==(const DiskMeta& o) const;
};

// "txn.json": the generation in flight and its rollback file.
struct txn {
  uint64_t Gen = 0;
  std::string RB{};
  bool operator==(const txn&) const = default;
};

// The documents as written.
std::string mustJSON(const VMMeta& v);
std::string mustJSON(const Points& v);
std::string mustJSON(const DiskMeta& v);
std::string mustJSON(const txn& v);

// Reads a document into out (fields left at their values where keys are
// missing). The error, without the file's name, is the parse error or names
// the key whose value has the wrong kind.
[[nodiscard]] Error unmarshalJSON(std::string_view text, VMMeta& out);
[[nodiscard]] Error unmarshalJSON(std::string_view text, Points& out);
[[nodiscard]] Error unmarshalJSON(std::string_view text, DiskMeta& out);
[[nodiscard]] Error unmarshalJSON(std::string_view text, txn& out);

// "<ErrCorrupt>: <what>", matching ErrCorrupt.
Error corrupt(std::string_view what);
// "<ErrCorrupt>: <name>: <cause>", the error of a document that is not valid.
Error badJSON(std::string_view name, const Error& cause);

// Reads "store.json" of the disk folder dir and refuses a format or block
// size this build does not write.
Result<DiskMeta> readDiskMeta(Target& t, std::string_view dir);

}  // namespace vellbrim::local
