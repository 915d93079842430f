// The format-2 write side: each file is cut into blocks of 1 MiB, every
// distinct block (by the SHA-256 of its raw bytes) is appended to the pack
// once, as a Zstandard frame when that saves enough and raw otherwise, and
// the catalogue lists each file's blocks. Rows are written in batched
// transactions; a batch commits only after the pack tail was flushed, and
// the tail is sealed only between batches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/hash.h"
#include "dirbackup/appender.h"
#include "dirbackup/blockpipeline.h"
#include "dirbackup/catalog.h"
#include "dirbackup/extent_source.h"
#include "dirbackup/prefix.h"

typedef struct ZSTD_CCtx_s ZSTD_CCtx;

namespace vellbrim::dirbackup {

inline constexpr int64_t BlockSize = 1 << 20;
inline constexpr int BlockCodecRaw = 0;
inline constexpr int BlockCodecZstd = 1;
inline constexpr int64_t v2KeepCompressedPercent = 97;

// New stored bytes after which a batch commits; tests lower it.
extern int64_t v2CommitBatchBytes;

// Opens a source file for reading, through the volume map by default;
// tests fail chosen files with it.
extern std::function<Result<std::unique_ptr<PackFile>>(const std::string& path)> openForReading;

// A compressed block of compressed bytes is kept when that is not 0 and at
// most 97% of the raw length.
bool keepCompressed(int64_t compressed, int64_t raw);

struct BlockStats {
  int64_t LogicalBytes = 0;
  int64_t UniqueBytes = 0;
  int64_t StoredBytes = 0;
  int64_t BlocksSeen = 0;
  int64_t BlocksNew = 0;
  int64_t BlocksReused = 0;

  // How much of the content was found already stored; 0 without content.
  double DedupPercent() const;
  // How much compression saved on the blocks appended; 0 without any.
  double CompressionPercent() const;
};

class blockWriter {
 public:
  ~blockWriter();
  blockWriter(const blockWriter&) = delete;
  blockWriter& operator=(const blockWriter&) = delete;

  // The build's prefix recorder; none for a change-list apply.
  prefixRecorder* rec = nullptr;
  BlockStats stats;
  int64_t commitEvery = 0;

  // The open transaction, through which every catalogue access of the
  // writer's user goes.
  Tx* tx() const { return tx_.get(); }
  int64_t offset() const { return offset_; }
  int64_t pending() const { return pending_; }
  int64_t appended() const { return appended_; }

  // Reads the files at paths ahead of their putFileFromPath, in that order,
  // hashing and compressing their blocks on v2Workers threads; replaces an
  // earlier read-ahead. A file asked for out of that order is read then.
  [[nodiscard]] Error readAhead(const Context& ctx, std::vector<std::string> paths);

  // Removes a file's row and block list inside the batch.
  Result<int64_t> deleteKey(const std::string& key);
  // Reads the file at path, stores its blocks and writes its row for key.
  ReadCount putFileFromPath(const Context& ctx, const std::string& key, const std::string& path,
                            File f);
  // Gives key the block list of another file with that content; false
  // when there is none (nothing written).
  Result<bool> copyFileBlocks(const std::string& sha256, int64_t size, const std::string& key,
                              File f);
  // Flushes the tail, writes the prefix rows, commits, seals when due and
  // begins the next batch; nothing when the batch holds nothing.
  [[nodiscard]] Error commit();
  // The final commit; the writer is finished after it.
  [[nodiscard]] Error Close();
  // Abandons the open batch.
  void rollback();

  // Stores one block; its id.
  Result<int64_t> putBlock(std::span<const uint8_t> raw);
  [[nodiscard]] Error writeFileRow(const std::string& key, const std::vector<int64_t>& ids,
                                   const File& f);

 private:
  friend Result<std::unique_ptr<blockWriter>> openBlockWriter(Catalog& cat, packAppender& pack,
                                                              int64_t start);
  blockWriter(Catalog& cat, packAppender& pack) : cat_(cat), pack_(pack) {}

  struct Appended {
    std::vector<int64_t> ids;
    std::string sha256;
    int64_t bytes = 0;
    Error err;
  };
  Appended appendFile(const Context& ctx, PackFile& src);
  // The same from the read-ahead's blocks of the selected file.
  Appended appendPrepared(const Context& ctx);
  // Stores a block whose hash is known; frame is its kept Zstandard frame,
  // empty to store it raw, or null to compress it here.
  Result<int64_t> storeBlock(const Sha256Digest& hash, std::span<const uint8_t> raw,
                             const std::span<const uint8_t>* frame);
  [[nodiscard]] Error begin();
  void closeStatements();

  Catalog& cat_;
  packAppender& pack_;
  std::unique_ptr<Tx> tx_;
  Stmt insFile_, insBlock_, insFB_, delFB_;
  int64_t offset_ = 0;
  int64_t appended_ = 0;
  int64_t pending_ = 0;
  bool dirty_ = false;
  std::map<Sha256Digest, int64_t> pendingIDs_;
  ZSTD_CCtx* enc_ = nullptr;
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> buf_;
  std::unique_ptr<blockPipeline> ahead_;
};

// Opens a writer appending at start (the appender's end) and begins the
// first batch.
Result<std::unique_ptr<blockWriter>> openBlockWriter(Catalog& cat, packAppender& pack,
                                                     int64_t start);

}  // namespace vellbrim::dirbackup
