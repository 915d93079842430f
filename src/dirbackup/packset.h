// A directory job's pack: one logical run of bytes from offset 0, cut on
// disk into sealed segments "tree-000001.pack", "tree-000002.pack"... that
// never change, and the tail "tree.pack" that grows. No file has a header;
// segment k starts where segment k-1 ends and the tail after the last one.
// PackSet opens a pack and reads it as one address space; the catalogue's
// segment rows say how long each sealed segment must be.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "dirbackup/catalog.h"
#include "dirbackup/dest.h"
#include "dirbackup/extent_source.h"

namespace vellbrim::dirbackup {

// The cause of a read on a closed set.
inline const Error ErrFileClosed = Error::Sentinel("file already closed");

// The highest segment number a name can carry.
inline constexpr int kLastSegmentNumber = 999999;

// "tree-" k with six digits ".pack".
std::string SegmentName(int k);
// The number of a segment's file name; nothing for any other name (letter
// case counts, exactly six digits, above 0).
std::optional<int> ParseSegmentName(std::string_view name);

struct Segment {
  int Index = 0;
  std::string Path;
  // The size at open, or the sealed length for a segment sealed here.
  int64_t Length = 0;
};

// The segment files of folder by index; a missing folder holds none.
Result<std::vector<Segment>> listSegments(const Dest* d, const std::string& folder);
// The name of the segment before position i, or "no segment" at 0.
std::string previousSegmentName(size_t i, const std::vector<Segment>& segs);

class packAppender;

class PackSet final : public ExtentSource {
 public:
  ~PackSet() override;
  PackSet(const PackSet&) = delete;
  PackSet& operator=(const PackSet&) = delete;

  // Fills p from the logical offset; a short count comes with ErrEndOfData
  // at the end of the pack or with the error that stopped it. Safe from
  // several threads at once.
  IOResult ReadAt(std::span<uint8_t> p, int64_t off) override;
  // Waits for running reads and closes every handle; later calls do
  // nothing.
  [[nodiscard]] Error Close();
  // Each sealed segment that has a catalogue row must have its length.
  [[nodiscard]] Error CheckAgainst(Catalog& cat);

  int SegmentCount() const { return static_cast<int>(segments_.size()); }
  std::vector<Segment> Segments() const { return segments_; }
  int64_t SealedBytes() const { return sealedBytes_; }
  int64_t TailBytes() const { return tailLen_; }
  bool Unsegmented() const { return unsegmented_; }
  bool TailMissing() const { return tailMissing_; }
  int64_t Size() const { return sealedBytes_ + tailLen_; }
  int64_t PackSize() override { return Size(); }
  int64_t SealedBytesRead() const { return readSealed_.load(); }
  int64_t TailBytesRead() const { return readTail_.load(); }
  const std::string& TailPath() const { return tailPath_; }
  const std::string& Folder() const { return dir_; }
  const Dest* dest() const { return fs_; }

 private:
  friend Result<std::unique_ptr<PackSet>> openPackSet(const Dest* d, const std::string& tail,
                                                      bool allow_missing);
  friend class packAppender;
  friend Result<std::unique_ptr<packAppender>> OpenAppender(std::unique_ptr<PackSet> set,
                                                            Catalog* cat, int64_t seal_bytes);
  PackSet() = default;

  struct Location {
    const Segment* seg = nullptr;  // null for the tail
    int64_t off = 0;
  };
  Location locate(int64_t off) const;
  Result<PackFile*> handle(const Segment* seg);

  std::string tailPath_;
  std::string dir_;
  std::vector<Segment> segments_;
  int64_t sealedBytes_ = 0;
  int64_t tailLen_ = 0;
  bool tailMissing_ = false;
  bool unsegmented_ = false;
  const Dest* fs_ = nullptr;
  std::mutex mu_;             // guards handles_ and closed_
  std::shared_mutex reads_;   // shared by each read, exclusive in Close
  std::map<std::string, std::unique_ptr<PackFile>> handles_;
  bool closed_ = false;
  std::atomic<int64_t> readSealed_{0};
  std::atomic<int64_t> readTail_{0};
};

// Opens the pack whose tail is at tail. Readers pass allow_missing false:
// a pack with neither tail nor segments, or only an empty tail, is refused.
// A gap among the segment numbers is always refused.
Result<std::unique_ptr<PackSet>> openPackSet(const Dest* d, const std::string& tail,
                                             bool allow_missing);
Result<std::unique_ptr<PackSet>> OpenPackSet(const std::string& tail);
Result<std::unique_ptr<PackSet>> OpenPackSetOn(const Dest* d, const std::string& tail);

// The pack's whole size; 0 when its folder or its only file is missing.
Result<int64_t> PackBytesOn(const Dest* d, const std::string& tail);

}  // namespace vellbrim::dirbackup
