#include "vdisk/image_writer.h"

#include <cstring>
#include <vector>

#include "vdisk/layout.h"

namespace vellbrim::vdisk {

bool allZero(std::span<const uint8_t> b) {
  const uint8_t* p = b.data();
  size_t n = b.size();
  // Eight words at a time, ORed together, so the compiler can keep the
  // loop in vector registers; one test per 64 bytes.
  while (n >= 64) {
    uint64_t w[8];
    std::memcpy(w, p, 64);
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) return false;
    p += 64;
    n -= 64;
  }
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
