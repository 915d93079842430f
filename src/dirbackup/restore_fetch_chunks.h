// Pack bytes read out of a server's fixed-index image chunk by chunk: the
// plan of chunks a set of byte spans needs, and a small FIFO cache of
// verified chunks that serves reads at pack offsets.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "dirbackup/extent_source.h"
#include "pbs/backup_reader.h"
#include "pbs/fixed_index.h"

namespace vellbrim::dirbackup {

// The chunk size of every pack image: chunk i holds the pack bytes from
// i × 4 MiB on.
inline constexpr int64_t kPackChunkSize = static_cast<int64_t>(pbs::FixedChunkSize);

// A span of pack bytes.
struct ByteRange {
  int64_t Offset = 0;
  int64_t Length = 0;
};

// An inclusive span of chunk indices.
struct ChunkRange {
  int64_t First = 0;
  int64_t Last = 0;
  bool operator==(const ChunkRange&) const = default;
};

// The chunks that hold the ranges, sorted, with overlapping and touching
// spans merged. Empty ranges, negative offsets and a chunk size of 0 or
// less give nothing.
std::vector<ChunkRange> ChunkRanges(std::vector<ByteRange> ranges, int64_t chunkSize);

// Where a chunk cache gets its chunks from.
class packChunkSource {
 public:
  virtual ~packChunkSource() = default;
  // The plain bytes of chunk i.
  virtual Result<std::string> Chunk(int64_t i) = 0;
  virtual int64_t Chunks() const = 0;
};

// The chunks of one snapshot's image, through a reader session that has
// downloaded the image's index.
class pbsChunkSource final : public packChunkSource {
 public:
  pbsChunkSource(Context ctx, pbs::BackupReader& reader, const pbs::FixedIndex& index)
      : ctx_(std::move(ctx)), reader_(reader), index_(index) {}
  Result<std::string> Chunk(int64_t i) override;
  int64_t Chunks() const override { return static_cast<int64_t>(index_.Digests.size()); }

 private:
  Context ctx_;
  pbs::BackupReader& reader_;
  const pbs::FixedIndex& index_;
};

// Reads pack bytes through at most keep cached chunks. A chunk enters once
// fetched and leaves first-in first-out; a hit does not refresh it. One
// reader at a time.
class chunkReaderAt final : public ExtentSource {
 public:
  chunkReaderAt(packChunkSource& src, int64_t size) : src_(src), size_(size) {}

  IOResult ReadAt(std::span<uint8_t> p, int64_t off) override;
  int64_t PackSize() override { return size_; }
  // Fetches every chunk of the plan in order; the first error ends it.
  [[nodiscard]] Error Prefetch(const std::vector<ChunkRange>& plan);
  // Chunk i, from the cache or fetched into it. The pointer stays valid
  // until the next fetch.
  Result<const std::string*> chunk(int64_t i);

  // Chunks fetched from the source, repeats included.
  int Fetched = 0;

 private:
  packChunkSource& src_;
  int64_t size_;
  std::map<int64_t, std::string> cache_;
  std::deque<int64_t> order_;
  size_t keep_ = 8;
};

std::unique_ptr<chunkReaderAt> newChunkReaderAt(packChunkSource& src, int64_t size);

}  // namespace vellbrim::dirbackup
