// A volume's file listing straight from its master file table: Open reads
// the $MFT once, in large sequential chunks, and keeps an index of every
// file name by parent folder; Files resolves a folder from the root and
// lists the files below it. After Open nothing reads the volume again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/block_image.h"
#include "core/error.h"
#include "ntfs/record.h"
#include "ntfs/runlist.h"
#include "ntfs/time.h"

namespace vellbrim::ntfs {

inline constexpr uint32_t rootRecord = 5;
inline constexpr uint32_t firstUserRecord = 24;
inline constexpr int64_t scanChunk = 4 << 20;
inline constexpr int maxDepth = 256;
inline constexpr int64_t maxRecords = 200'000'000;
inline constexpr uint8_t recInUse = 1;
inline constexpr uint8_t recDir = 2;
inline constexpr uint8_t recReparse = 4;
// The update sequence protects every 512 bytes of a record, whatever the
// sector size: a 4096-byte record on 4096-byte sectors carries 8 words.
inline constexpr int64_t fixupStride = 512;

struct Stats {
  int64_t Records = 0;
  int64_t InUse = 0;
  int64_t Torn = 0;
  int64_t Orphans = 0;
  int64_t HardLinks = 0;
  int64_t ReparseSkipped = 0;
  std::chrono::nanoseconds Elapsed{0};
};

struct File {
  std::string RelPath;  // "/"-joined, relative to the listed folder
  int64_t Size = 0;
  Time ModTime = {};
  uint64_t FileID = 0;  // sequence << 48 | record number
  uint32_t Attributes = 0;
};

struct FilesResult {
  std::vector<File> files;  // sorted by RelPath in byte order
  Stats stats;
  Error err;
};

class Volume {
 public:
  // Reads the boot sector and the whole $MFT through r; r is not used after.
  static Result<Volume> Open(ImageSource& r);

  // Every file below subdir ("", "/" and "." name the root), one per name.
  FilesResult Files(std::string_view subdir) const;
  // The first record-level error of the scan.
  Error ScanError() const { return scanErr_; }

 private:
  struct link {
    std::string name;
    uint32_t parent = 0;
    uint16_t parentSeq = 0;
    int64_t size = 0;
    int64_t mtime = 0;
    uint32_t attrs = 0;
    uint16_t seq = 0;
    uint32_t record = 0;
    bool orphan = false;
  };
  struct pick {
    nameAttr attr;
    int rank = 0;
  };
  struct walk {
    std::vector<File>* out;
    Stats* stats;
    std::unordered_set<uint32_t> entered;
  };

  Error scan();
  void index(std::span<uint8_t> rec, uint32_t num);
  void torn(const Error& err);
  Result<std::vector<uint8_t>> attributeValue(const attribute& a);
  Error recordAt(uint32_t num, std::vector<uint8_t>& buf);
  std::optional<attribute> resolve(const listEntry& e, uint32_t base);
  int64_t listAllowanceTotal() const;
  static std::vector<nameAttr> bestNames(std::vector<nameAttr> names, uint32_t self);
  void finish();
  Result<uint32_t> dirRecord(std::string_view subdir) const;
  std::pair<uint32_t, bool> child(uint32_t parent, std::string_view name) const;
  std::pair<size_t, size_t> childRange(uint32_t parent) const;
  void collect(uint32_t rec, const std::string& prefix, int depth, walk& w) const;

  ImageSource* r_ = nullptr;
  bootSector boot_;
  streamReader mft_;
  int64_t mftLen_ = 0;
  uint32_t count_ = 0;  // records the $MFT holds
  std::vector<uint16_t> recSeq_;
  std::vector<uint8_t> recFlags_;
  std::vector<link> links_;
  Stats stats_;
  Error scanErr_;
  // The extension record read last while merging one base record.
  std::vector<uint8_t> ext_;
  std::optional<uint32_t> extNum_;
  // Set when the list being merged names another record's extension.
  Error foreign_;
  // Bytes of non-resident attribute lists still to be read in this scan.
  int64_t listAllowance_ = 0;
};

}  // namespace vellbrim::ntfs
