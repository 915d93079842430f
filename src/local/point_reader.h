// Random-access reading of one kept generation of a disk: blocks the
// rollback files above it saved come from those files, the rest from the
// newest image.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "local/rollback.h"
#include "local/store_map.h"
#include "local/target.h"

namespace vellbrim::local {

// Made by Disk::PointReader; owns its open files until Close. Used by one task
// at a time.
class PointReader {
 public:
  ~PointReader();
  PointReader(const PointReader&) = delete;
  PointReader& operator=(const PointReader&) = delete;

  // At or past the size: the bytes up to it and ErrEndOfData. Bytes that no
  // file holds (a damaged store) fail as corrupt rather than being made up.
  IoResult ReadAt(std::span<uint8_t> buf, int64_t offset);
  uint64_t Size() const { return size_; }
  uint64_t Generation() const { return gen_; }
  // Closes the rollback files (their errors do not count) and the image.
  [[nodiscard]] Error Close();

 private:
  friend class Disk;
  PointReader(std::vector<bool> zero, uint64_t gen, uint64_t size, std::unique_ptr<File> img,
              std::vector<std::unique_ptr<rbIndex>> rbs)
      : zero_(std::move(zero)), gen_(gen), size_(size), img_(std::move(img)), rbs_(std::move(rbs)) {
    for (size_t r = 0; r < rbs_.size(); ++r) {
      for (const auto& [block, ref] : rbs_[r]->Refs) where_.emplace(block, r);
    }
  }

  Error readPiece(uint64_t k, uint64_t in_block, std::span<uint8_t> dst);

  std::vector<bool> zero_;  // the zero flags of the newest map
  uint64_t gen_;
  uint64_t size_;
  std::unique_ptr<File> img_;
  std::vector<std::unique_ptr<rbIndex>> rbs_;  // ascending generation
  std::map<uint64_t, size_t> where_;           // block to the lowest file holding it
  bool closed_ = false;
};

}  // namespace vellbrim::local
