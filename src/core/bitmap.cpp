/*
 * Keeps one bit per block in 64-bit words and maps byte ranges to block numbers. Bits are written
 * only through Set, whose check against n_ leaves the spare bits of the last word zero; Count
 * depends on that, as it sums whole words.
 */
#include "core/bitmap.h"

#include <bit>
#include <limits>

namespace vellbrim {

Bitmap NewBitmap(uint64_t blocks) {
  Bitmap b;
  b.n_ = blocks;
  b.bits_.assign(blocks / 64 + (blocks % 64 != 0 ? 1 : 0), 0);
  return b;
}

void Bitmap::Set(uint64_t i) {
  if (i < n_) bits_[i / 64] |= uint64_t{1} << (i % 64);
}

bool Bitmap::Get(uint64_t i) const { return i < n_ && (bits_[i / 64] >> (i % 64) & 1) != 0; }

void Bitmap::SetRange(uint64_t offset, uint64_t length) {
  if (length == 0) return;
  // A range reaching past the end of the address space covers every block
  // from its start on.
  const uint64_t end = length - 1 > std::numeric_limits<uint64_t>::max() - offset
                           ? std::numeric_limits<uint64_t>::max()
                           : offset + (length - 1);
  // end is the last byte covered, not the one after it: offset 4194304 with length 4194304 ends at
  // 8388607, so only block 1 is marked.
  const uint64_t last = end / BitmapBlockSize;
  for (uint64_t i = offset / BitmapBlockSize; i <= last && i < n_; ++i) Set(i);
}

uint64_t Bitmap::Count() const {
  uint64_t c = 0;
  for (uint64_t w : bits_) c += static_cast<uint64_t>(std::popcount(w));
  return c;
}

std::vector<uint64_t> Bitmap::SetBits() const {
  std::vector<uint64_t> out;
  for (uint64_t w = 0; w < bits_.size(); ++w) {
    // Clears the lowest set bit each round, so a zero word costs no rounds: 0b1010 yields bits 1
    // and 3.
    for (uint64_t word = bits_[w]; word != 0; word &= word - 1) {
      const uint64_t i = w * 64 + static_cast<uint64_t>(std::countr_zero(word));
      if (i < n_) out.push_back(i);
    }
  }
  return out;
}

}  // namespace vellbrim
