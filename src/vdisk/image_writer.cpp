#include "vdisk/image_writer.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <vector>

#include "vdisk/layout.h"

namespace vellbrim::vdisk {

namespace {

// The tail after the vector loops: eight bytes, then single bytes.
bool allZeroTail(const uint8_t* p, size_t n) {
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (w != 0) return false;
    p += 8;
    n -= 8;
  }
  for (; n > 0; n--, p++) {
    if (*p != 0) return false;
  }
  return true;
}

#if defined(__x86_64__)
// 256-bit words, four ORed together per test of 128 bytes.
__attribute__((target("avx2"))) bool allZeroAvx2(const uint8_t* p, size_t n) {
  for (; n >= 128; p += 128, n -= 128) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 96));
    __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
    if (!_mm256_testz_si256(any, any)) return false;
  }
  return allZeroTail(p, n);
}

// 128-bit words, the baseline of every x86-64 CPU.
bool allZeroSse2(const uint8_t* p, size_t n) {
  const __m128i zero = _mm_setzero_si128();
  for (; n >= 64; p += 64, n -= 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    __m128i any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) != 0xFFFF) return false;
  }
  return allZeroTail(p, n);
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

bool allZero(std::span<const uint8_t> b) {
#if defined(__x86_64__)
  return kHaveAvx2 ? allZeroAvx2(b.data(), b.size()) : allZeroSse2(b.data(), b.size());
#else
  return allZeroTail(b.data(), b.size());
#endif
}

ImageWriter NewImageWriter(Disk& d) { return ImageWriter(d); }

Result<size_t> ImageWriter::Write(std::span<const uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (tail_) return Fail(Error::New("vdisk: write after the padded last block"));
  if (!allZero(buf)) {
    const uint64_t at = static_cast<uint64_t>(off_);
    if (buf.size() % sectorSize == 0) {
      if (Error err = d_.WriteAt(buf, at)) return Fail(err);
    } else {
      std::vector<uint8_t> padded((buf.size() + sectorSize - 1) / sectorSize * sectorSize, 0);
      std::memcpy(padded.data(), buf.data(), buf.size());
      if (Error err = d_.WriteAt(padded, at)) return Fail(err);
      tail_ = true;
    }
  }
  off_ += static_cast<int64_t>(buf.size());
  return buf.size();
}

}  // namespace vellbrim::vdisk
