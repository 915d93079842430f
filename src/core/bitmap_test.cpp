/*
 * Checks with GoogleTest which blocks a byte range marks and how block numbers past the end are
 * treated.
 */
#include "core/bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vellbrim {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

TEST(Bitmap, SetRangeMarksTouchedBlocks) {
  const uint64_t n = 3;  // a 10 MiB image
  struct Case {
    uint64_t offset, length;
    std::vector<uint64_t> want;
  };
  // In blocks of 4194304 bytes, {4194303, 2} covers the last byte of block 0 and the first of
  // block 1. The two UINT64_MAX cases would wrap if offset and length were simply added.
  const Case cases[] = {
      {4194303, 2, {0, 1}},
      {4194303, 0, {}},
      {0, 10 * kMiB, {0, 1, 2}},
      {4 * kMiB, 4 * kMiB, {1}},
      {9 * kMiB, 100 * kMiB, {2}},
      {10 * kMiB, 1, {2}},  // inside the short last block
      {12 * kMiB, 1, {}},   // at the last block's end
      {5 * kMiB, UINT64_MAX, {1, 2}},
      {UINT64_MAX - 1, 10, {}},
  };
  for (const Case& c : cases) {
    Bitmap b = NewBitmap(n);
    b.SetRange(c.offset, c.length);
    EXPECT_EQ(b.SetBits(), c.want) << c.offset << "+" << c.length;
  }
}

TEST(Bitmap, CountsAndBounds) {
  Bitmap small = NewBitmap(3);
  EXPECT_EQ(small.Len(), 3u);
  small.SetRange(0, 10 * kMiB);
  EXPECT_EQ(small.Bytes(), 12 * kMiB);

  Bitmap b = NewBitmap(130);
  // 130 blocks take three words; the numbers lie on both sides of the word boundary at 64 and of
  // the end, and 130 and 1000 must be ignored.
  for (uint64_t i : {0, 63, 64, 129, 130, 1000}) b.Set(i);
  EXPECT_EQ(b.Count(), 4u);
  EXPECT_EQ(b.SetBits(), (std::vector<uint64_t>{0, 63, 64, 129}));
  EXPECT_TRUE(b.Get(129));
  EXPECT_FALSE(b.Get(130));
  EXPECT_FALSE(b.Get(62));

  Bitmap empty = NewBitmap(0);
  empty.SetRange(0, 1);
  EXPECT_EQ(empty.Count(), 0u);
  EXPECT_FALSE(empty.Get(0));
}

}  // namespace
}  // namespace vellbrim
