// The format-2 read side: a file rebuilt from its blocks, each verified
// against the catalogue (bounds, length, hash) before its bytes are
// written; and the checks that a pack holds every byte its catalogue's
// blocks point at. Packs read here may come from a share or from PBS, so
// every length is bounded before anything is allocated or decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/hash.h"
#include "dirbackup/block_decode.h"
#include "dirbackup/catalog.h"
#include "dirbackup/dest.h"
#include "dirbackup/extent_source.h"
#include "dirbackup/restore_output.h"

namespace vellbrim::dirbackup {

// The largest stored length a block may have: 1 MiB and 4 KiB.
inline constexpr int64_t v2MaxBlockAttempt = (int64_t{1} << 20) + 4096;

struct BlockRef {
  int64_t ID = 0;
  Sha256Digest SHA256{};
  int64_t RawLen = 0;
  int64_t Offset = 0;
  int64_t StoredLen = 0;
  int Codec = 0;
};

// A key's blocks in order; a row whose block is gone drops out.
Result<std::vector<BlockRef>> FileBlocks(Catalog& cat, const std::string& key);
// The block of a row whose columns are id, sha256, raw_len, offset,
// stored_len and codec; nothing when the hash is not 32 bytes, whose
// length goes to hash_len either way.
std::optional<BlockRef> blockRowOf(const Stmt& st, size_t* hash_len);
Result<int64_t> BlockCount(Catalog& cat);
// The end of the furthest block; 0 for none.
Result<int64_t> PackCoverage(Catalog& cat);
// Refuses a format-2 pack of pack_size bytes (-1: unknown, no test) shorter
// than its coverage.
[[nodiscard]] Error CheckPackTrusted(Catalog& cat, int64_t pack_size);
// The same for a format-1 pack, against the furthest extent its rows name.
[[nodiscard]] Error checkV1ExtentsWithin(Catalog& cat, int64_t pack_size);
// The same over the given blocks alone: what the restore of one file needs.
[[nodiscard]] Error checkBlocksWithin(const std::vector<BlockRef>& blocks, int64_t pack_size);
int64_t packSourceSize(ExtentSource& src);

// A plain open file as a source; its size from the file system.
class FileSource final : public ExtentSource {
 public:
  explicit FileSource(PackFile& f) : f_(f) {}
  IOResult ReadAt(std::span<uint8_t> p, int64_t off) override { return f_.ReadAt(p, off); }
  int64_t PackSize() override;

 private:
  PackFile& f_;
};

struct PackTrust {
  bool untrusted = false;
  std::string reason;
};
// Whether an incremental run may append to the pack at tail.
Result<PackTrust> PackUntrustedOn(const Dest* d, Catalog& cat, const std::string& tail);


// The state of one restore: a decompressor and its reused output buffer.
class v2Reader {
 public:
  ~v2Reader();
  v2Reader(const v2Reader&) = delete;
  v2Reader& operator=(const v2Reader&) = delete;

  void Close();
  // Rebuilds f's content from its block list into out; the bytes written.
  ReadCount ReadFile(ExtentSource& src, const ContentSink& out, const File& f);
  ReadCount ReadFileBlocks(ExtentSource& src, const std::vector<BlockRef>& blocks,
                           const ContentSink& out, const File& f);

 private:
  friend Result<std::unique_ptr<v2Reader>> newV2Reader(Catalog& cat);
  explicit v2Reader(Catalog& cat) : cat_(cat) {}

  Catalog& cat_;
  std::unique_ptr<blockDecoder> dec_;
};

Result<std::unique_ptr<v2Reader>> newV2Reader(Catalog& cat);

// Restores f to output (a host path or a Windows-form path): the content
// goes to a new file beside it that replaces output only once complete, so
// a failed restore leaves an existing output untouched; published, when
// given, then runs on it.
ReadCount restoreV2File(ExtentSource& src, Catalog& cat, const File& f,
                        const std::string& output, const PublishedFunc& published = {});

}  // namespace vellbrim::dirbackup
