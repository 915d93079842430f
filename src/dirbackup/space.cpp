#include "dirbackup/space.h"

#include <cstdio>
#include <filesystem>
#include <limits>

#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kAlign = int64_t{4} << 20;
constexpr int64_t kAlignFrom = int64_t{64} << 20;
constexpr int64_t kBlock = int64_t{1} << 20;
constexpr int64_t kBlockOverhead = 128;

// A file's format-2 bound: its size and the per-block overhead.
int64_t BoundV2(int64_t total, int64_t size) {
  total = addSaturating(total, size);
  if (size > 0) {
    const int64_t blocks = size / kBlock + (size % kBlock != 0 ? 1 : 0);
    // 128 * blocks fits: blocks is at most 2^43.
    total = addSaturating(total, kBlockOverhead * blocks);
  }
  return total;
}

// Lexical parent, by Windows rules for a Windows-form path and by this
// host's rules otherwise.
std::string ParentAny(const std::string& p) {
  if (platform::IsWindowsForm(p)) return platform::Dir(p);
  if (p.find('/') == std::string::npos) return ".";
  std::string out = std::filesystem::path(p).parent_path().string();
  return out.empty() ? "." : out;
}

template <class F>
void EachRegular(std::span<const std::string> paths, F&& fn) {
  for (const std::string& p : paths) {
    Result<FileInfo> st = stat(nullptr, p);
    if (st && st->IsRegular()) fn(st->Size);
  }
}

}  // namespace

int64_t addSaturating(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? kMaxInt64 : std::numeric_limits<int64_t>::min();
  }
  return out;
}

Error CheckAppend(int64_t bytes, uint64_t free, const std::string& where) {
  if (bytes <= 0) return {};
  int64_t margin = 10 * (bytes / 100) + (bytes % 100) / 10;
  if (margin < kMinFreeMargin) margin = kMinFreeMargin;
  const int64_t required = addSaturating(bytes, margin);
  if (free >= static_cast<uint64_t>(required)) return {};
  const int64_t shown_free = free > static_cast<uint64_t>(kMaxInt64) ? kMaxInt64 : int64_t(free);
  return Errorf(
      "needs {} for the pack on {} but only {} is free (keeping a {} / {}% margin): nothing was "
      "written",
      HumanBytes(bytes), where.empty() ? "the pack's volume" : where, HumanBytes(shown_free),
      HumanBytes(kMinFreeMargin), 10);
}

Error preflightOn(const Dest* d, const std::string& pack_path, int64_t bytes) {
  if (bytes <= 0) return {};
  Result<FreeBytes> space = freeBytes(d, pack_path);
  if (!space) return space.error();
  return CheckAppend(bytes, space->free, space->where);
}

int64_t EstimateAppend(std::span<const Entry> entries, int64_t start) {
  int64_t offset = start;
  int64_t total = 0;
  for (const Entry& e : entries) {
    if (e.Size >= kAlignFrom) {
      const int64_t pad = (kAlign - offset % kAlign) % kAlign;
      total += pad;
      offset += pad;
    }
    total += e.Size;
    offset += e.Size;
  }
  return total;
}

int64_t EstimateAppendV2(std::span<const Entry> entries) {
  int64_t total = 0;
  for (const Entry& e : entries) total = BoundV2(total, e.Size);
  return total;
}

int64_t EstimateChangeAppend(std::span<const std::string> paths) {
  int64_t total = 0;
  EachRegular(paths, [&](int64_t size) { total += size; });
  return total;
}

int64_t EstimateChangeAppendV2(std::span<const std::string> paths) {
  int64_t total = 0;
  EachRegular(paths, [&](int64_t size) { total = BoundV2(total, size); });
  return total;
}

Result<std::string> existingAncestorOn(const Dest* d, const std::string& path) {
  std::string cur = platform::CleanPath(path);
  while (!stat(d, cur)) {
    std::string parent = ParentAny(cur);
    if (parent.empty() || parent == cur) {
      return Fail(Errorf("cannot find a directory above {} to read the free space from", path));
    }
    cur = std::move(parent);
  }
  return cur;
}

std::string HumanBytes(int64_t n) {
  if (n <= 0) return "0 B";
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  int64_t div = 1024;
  size_t unit = 0;
  while (n / div >= 1024 && unit + 1 < std::size(kUnits)) {
    div *= 1024;
    ++unit;
  }
  const double v = static_cast<double>(n) / static_cast<double>(div);
  // printf rounds exact halves to even, as the figures must.
  char buf[64];
  std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, kUnits[unit]);
  return buf;
}

}  // namespace vellbrim::dirbackup
