// Rollback files ("rb-%06d.dat"): the reverse delta of one generation, one
// record per block it changed or dropped, each holding the block's previous
// map record and bytes as one Zstandard frame, guarded by its own CRC-32C.
// A finish record closes a complete file: recovery relies on the per-record
// CRCs alone and takes the records up to the first damaged one, while a
// reader of an older generation also asks for the finish record.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/hash.h"
#include "local/store_map.h"
#include "local/target.h"

namespace vellbrim::local {

inline constexpr size_t rbHeaderSize = 34;  // before the store id
inline constexpr size_t rbRecordHead = 52;  // before the compressed bytes
inline constexpr size_t rbFinishSize = 48;

// "rb-%06d.dat".
std::string rbName(uint64_t generation);

// One rollback file found in a disk folder.
struct rbFile {
  uint64_t Generation = 0;
  std::string Name;
};

// The generation a rollback file name counts as: "rb-", decimal digits that
// fit in 64 bits, ".dat". Padding does not matter ("rb-7.dat" is seven).
std::optional<uint64_t> rbGeneration(std::string_view name);
// The rollback files among a folder's names, by ascending generation.
std::vector<rbFile> rbFiles(const std::vector<std::string>& names);

// Writes one rollback file. Used by one task at a time.
class rbWriter {
 public:
  ~rbWriter();
  rbWriter(const rbWriter&) = delete;
  rbWriter& operator=(const rbWriter&) = delete;

  // Adds the old record and old bytes of block i; no bytes for a block that
  // did not exist.
  [[nodiscard]] Error Add(uint64_t i, const MapRec& old, std::span<const uint8_t> bytes);
  [[nodiscard]] Error Sync();
  // Writes the finish record and flushes.
  [[nodiscard]] Error Finish();
  // Acts once; later calls return success.
  [[nodiscard]] Error Close();
  Result<int64_t> FileSize();

 private:
  friend Result<std::unique_ptr<rbWriter>> newRBWriter(Target&, std::string_view, uint64_t,
                                                       uint64_t, uint64_t, std::string_view);
  rbWriter(std::unique_ptr<File> f, ZSTD_CCtx* cctx);

  std::unique_ptr<File> file_;
  ZSTD_CCtx* cctx_;
  Sha256Hasher sum_;
  int64_t off_ = 0;
  uint64_t count_ = 0;
  bool closed_ = false;
  std::string rec_;  // the record being built, reused for every block
};

// Creates (or reuses and cuts) the file name with its header. A store id
// longer than 65535 bytes is refused before the file is made.
Result<std::unique_ptr<rbWriter>> newRBWriter(Target& t, std::string_view name, uint64_t generation,
                                              uint64_t size_before, uint64_t size_after,
                                              std::string_view store_id);

// Where a block's compressed bytes lie in the file.
struct rbRef {
  int64_t off = 0;
  uint32_t size = 0;
};

// The readable records of one rollback file. Used by one task at a time.
class rbIndex {
 public:
  ~rbIndex();
  rbIndex(const rbIndex&) = delete;
  rbIndex& operator=(const rbIndex&) = delete;

  // The old bytes of block i, exactly its length under SizeBefore.
  Result<std::vector<uint8_t>> Block(uint64_t i);
  // Acts once; later calls return success.
  [[nodiscard]] Error Close();
  // Whether a finish record follows the good records, counts them and
  // carries their digest, and ends the file: the check of a committed
  // generation's file, which any damage or cut fails, naming the file.
  [[nodiscard]] Error CheckFinish() const { return finish_; }

  std::string Name;
  uint64_t Generation = 0;
  uint64_t SizeBefore = 0;
  uint64_t SizeAfter = 0;
  std::string StoreID;
  std::map<uint64_t, rbRef> Refs;
  std::map<uint64_t, MapRec> Recs;
  std::vector<uint64_t> Order;  // block indices in file order

 private:
  friend Result<std::unique_ptr<rbIndex>> openRB(Target&, std::string_view, uint64_t);
  rbIndex(std::unique_ptr<File> f, ZSTD_DCtx* dctx) : file_(std::move(f)), dctx_(dctx) {}

  std::unique_ptr<File> file_;
  ZSTD_DCtx* dctx_;
  bool closed_ = false;
  Error finish_;
};

// The header of a rollback file, and the file's size.
struct rbHead {
  uint64_t FileSize = 0;
  uint64_t Generation = 0;
  uint64_t SizeBefore = 0;
  uint64_t SizeAfter = 0;
  std::string StoreID{};
  uint64_t Length = 0;  // of the header, where the records begin
};

// Reads and checks the header of the rollback file name of generation; a
// header of another generation is refused.
Result<rbHead> readRBHead(Target& t, std::string_view name, uint64_t generation);

// Opens the rollback file name of generation and indexes its good records;
// a header of another generation is refused. The file stays open.
Result<std::unique_ptr<rbIndex>> openRB(Target& t, std::string_view name, uint64_t generation);

// Whether the file name holds a whole header: false when it is shorter than
// its header or the header's bytes are still zeros (the file was sized but
// the header never reached the disk). A missing file matches ErrTargetAbsent.
Result<bool> rbHeaderLanded(Target& t, std::string_view name);

}  // namespace vellbrim::local
