// Test helpers: NTFS images made by ntfs-3g's tools through
// testing/ntfs_images/make_image.py, an in-memory image source, and record
// editing that keeps the update sequence valid.
#pragma once

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/block_image.h"
#include "ntfs/record.h"
#include "platform/process.h"

namespace vellbrim::ntfs::testing {

class MemImage : public ImageSource {
 public:
  explicit MemImage(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  ReadAtResult ReadAt(std::span<uint8_t> p, uint64_t off) override {
    if (off >= bytes.size()) return {0, ErrEndOfData};
    size_t n = std::min<size_t>(p.size(), bytes.size() - off);
    std::memcpy(p.data(), bytes.data() + off, n);
    return {n, n == p.size() ? Error() : ErrUnexpectedEndOfData};
  }
  std::vector<uint8_t> bytes;
};

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Runs make_image.py; false (with why) when the tools or the mount are not
// available here.
inline bool MakeImage(const std::string& image, std::vector<std::string> args, std::string* why) {
  platform::ProcessOptions o;
  o.program = "python3";
  o.args = {std::string(VB_NTFS_IMAGES) + "/make_image.py", image};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.timeout = std::chrono::minutes(2);
  auto r = platform::RunProcess(Context::Background(), o);
  if (!r) {
    *why = r.error().Message();
    return false;
  }
  if (r->exit_code != 0) {
    *why = "make_image.py: " + r->err;
    return false;
  }
  return true;
}

// Byte offset of record num, with the $MFT's first run holding it.
inline size_t RecordOffset(const std::vector<uint8_t>& img, uint32_t num) {
  auto boot = parseBoot(img);
  return static_cast<size_t>(boot->MFTLCN * boot->ClusterSize + num * boot->RecordSize);
}

// Calls edit on record num with its fixups undone, then protects it again.
template <class F>
void EditRecord(std::vector<uint8_t>& img, uint32_t num, F edit) {
  auto boot = parseBoot(img);
  size_t at = RecordOffset(img, num);
  std::span<uint8_t> rec(img.data() + at, static_cast<size_t>(boot->RecordSize));
  ASSERT_FALSE(applyFixups(rec, 512));
  // Protected where the record said before the edit, which may move the
  // array itself.
  size_t usa = le::U16(rec.data() + 4), count = le::U16(rec.data() + 6);
  edit(rec);
  size_t ss = 512;
  uint8_t usn[2];
  std::memcpy(usn, rec.data() + usa, 2);
  for (size_t i = 1; i < count; ++i) {
    std::memcpy(rec.data() + usa + 2 * i, rec.data() + i * ss - 2, 2);
    std::memcpy(rec.data() + i * ss - 2, usn, 2);
  }
}

// Offset of the first attribute of type typ in a fixed-up record.
inline size_t AttrOffset(std::span<uint8_t> rec, uint32_t typ) {
  size_t pos = le::U16(rec.data() + 20);
  while (le::U32(rec.data() + pos) != typ) {
    if (le::U32(rec.data() + pos) == attrEnd) return 0;
    pos += le::U32(rec.data() + pos + 4);
  }
  return pos;
}

// Offset of the resident value of the attribute at pos.
inline size_t ValueOffset(std::span<uint8_t> rec, size_t pos) { return pos + le::U16(rec.data() + pos + 20); }

}  // namespace vellbrim::ntfs::testing
