// The change set of a block image: which 4 MiB blocks changed since the
// previous backup.
#pragma once

#include <cstdint>
#include <vector>

namespace vellbrim {

// The size of the block one bit stands for.
inline constexpr uint64_t BitmapBlockSize = 4194304;

// One bit per 4 MiB block of an image; a set bit marks a changed block.
class Bitmap {
 public:
  Bitmap() = default;

  uint64_t Len() const { return n_; }
  // Does nothing for i >= Len().
  void Set(uint64_t i);
  // False for i >= Len().
  bool Get(uint64_t i) const;
  // Marks every block the byte range touches, up to Len().
  void SetRange(uint64_t offset, uint64_t length);
  uint64_t Count() const;
  // Count() whole blocks, a short last block included.
  uint64_t Bytes() const { return Count() * BitmapBlockSize; }
  // The set blocks, ascending.
  std::vector<uint64_t> SetBits() const;

 private:
  friend Bitmap NewBitmap(uint64_t blocks);
  std::vector<uint64_t> bits_;  // block i is bit i % 64 of word i / 64
  uint64_t n_ = 0;
};

// A change set over the given number of blocks with none set.
Bitmap NewBitmap(uint64_t blocks);

}  // namespace vellbrim
