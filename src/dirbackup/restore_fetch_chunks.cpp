/*
 * Turns byte spans of a pack into the chunk indices that hold them, and serves reads at pack
 * offsets from a small cache of those chunks. A read is split at chunk borders, and each piece
 * goes through one lookup that asks the source only on a miss. Fetching a plan ahead uses the same
 * lookup, so the plan and the later reads share the cache and its fetch count.
 */
#include "dirbackup/restore_fetch_chunks.h"

#include <algorithm>
#include <cstring>

namespace vellbrim::dirbackup {

std::vector<ChunkRange> ChunkRanges(std::vector<ByteRange> ranges, int64_t chunkSize) {
  std::vector<ChunkRange> spans;
  if (chunkSize <= 0) return spans;
  for (const ByteRange& r : ranges) {
    if (r.Length <= 0 || r.Offset < 0) continue;
    // The last byte, held at the int64 limit instead of wrapping.
    const int64_t last = r.Length - 1 > INT64_MAX - r.Offset ? INT64_MAX : r.Offset + r.Length - 1;
    spans.push_back({r.Offset / chunkSize, last / chunkSize});
  }
  std::sort(spans.begin(), spans.end(), [](const ChunkRange& a, const ChunkRange& b) {
    return a.First != b.First ? a.First < b.First : a.Last < b.Last;
  });
  std::vector<ChunkRange> merged;
  for (const ChunkRange& s : spans) {
    // Sorted by First, a span can only join the last merged one. Touching is enough: {0, 0} and
    // {1, 1} become {0, 1}.
    if (!merged.empty() && s.First <= merged.back().Last + 1) {
      // The later span may lie wholly inside the earlier one, so its end must not shorten it.
      merged.back().Last = std::max(merged.back().Last, s.Last);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

Result<std::string> pbsChunkSource::Chunk(int64_t i) {
  if (i < 0 || i >= Chunks()) return Fail(Errorf("chunk {} is missing from the index", i));
  return reader_.Chunk(ctx_, index_.Digests[static_cast<size_t>(i)]);
}

Result<const std::string*> chunkReaderAt::chunk(int64_t i) {
  if (auto hit = cache_.find(i); hit != cache_.end()) return &hit->second;
  if (i < 0 || i >= src_.Chunks()) {
    return Fail(Errorf("chunk {} is outside the {} chunks the archive holds", i, src_.Chunks()));
  }
  Result<std::string> data = src_.Chunk(i);
  if (!data) return Fail(data.error().Wrapf("chunk {}", i));
  ++Fetched;
  // Runs only after a successful fetch, so a failed one evicts nothing, and before the insert, so
  // the cache stays within keep_.
  while (!order_.empty() && cache_.size() >= keep_) {
    cache_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(i);
  return &(cache_[i] = std::move(*data));
}

Error chunkReaderAt::Prefetch(const std::vector<ChunkRange>& plan) {
  for (const ChunkRange& r : plan) {
    for (int64_t i = r.First; i <= r.Last; ++i) {
      if (Result<const std::string*> c = chunk(i); !c) return c.error();
    }
  }
  return {};
}

IOResult chunkReaderAt::ReadAt(std::span<uint8_t> p, int64_t off) {
  const auto length = static_cast<int64_t>(p.size());
  // Comparing with size_ - off avoids an overflow in off + length; the checks on off before it
  // keep the difference from going negative.
  if (off < 0 || off > size_ || length > size_ - off) {
    return {0, Errorf("read {} bytes at {}, past the {} byte pack", length, off, size_)};
  }
  size_t done = 0;
  while (done < p.size()) {
    const int64_t pos = off + static_cast<int64_t>(done);
    const int64_t index = pos / kPackChunkSize;
    const auto start = static_cast<size_t>(pos % kPackChunkSize);
    Result<const std::string*> c = chunk(index);
    if (!c) return {done, c.error()};
    const std::string& data = **c;
    // Without this stop the unsigned subtraction below would wrap on a chunk shorter than
    // expected.
    if (start >= data.size()) {
      return {done, Errorf("chunk {} holds {} bytes but the read needs byte {} of it", index,
                           data.size(), start)};
    }
    const size_t n = std::min(data.size() - start, p.size() - done);
    std::memcpy(p.data() + done, data.data() + start, n);
    done += n;
  }
  return {done, {}};
}

std::unique_ptr<chunkReaderAt> newChunkReaderAt(packChunkSource& src, int64_t size) {
  return std::make_unique<chunkReaderAt>(src, size);
}

}  // namespace vellbrim::dirbackup
