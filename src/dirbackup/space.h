// The free-space rule: a pack never fills its volume. Before anything is
// appended the bytes still to come are estimated, and the append goes on
// only when the volume keeps a margin of a tenth of them, at least 10 GiB.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "dirbackup/dest.h"
#include "dirbackup/entry.h"

namespace vellbrim::dirbackup {

inline constexpr int64_t kMinFreeMargin = int64_t{10} << 30;

// Refuses an append of bytes when free is below bytes plus the margin;
// where names the volume in the message.
Error CheckAppend(int64_t bytes, uint64_t free, const std::string& where);
// CheckAppend with the free space of the pack's volume, read through d. No
// query is made for 0 bytes or fewer.
Error preflightOn(const Dest* d, const std::string& pack_path, int64_t bytes);

// The format-1 bytes of appending entries from offset start, the 4 MiB
// alignment of large extents included.
int64_t EstimateAppend(std::span<const Entry> entries, int64_t start);
// The format-2 bound: each size plus 128 bytes per started 1 MiB block.
int64_t EstimateAppendV2(std::span<const Entry> entries);
// The same estimates for the regular files among paths, read from this
// host; paths that cannot be read are left out.
int64_t EstimateChangeAppend(std::span<const std::string> paths);
int64_t EstimateChangeAppendV2(std::span<const std::string> paths);
// a + b, held at the int64 limits instead of wrapping.
int64_t addSaturating(int64_t a, int64_t b);

// The nearest folder at or above path whose status reads through d.
Result<std::string> existingAncestorOn(const Dest* d, const std::string& path);

// "0 B", "1023 B", "1.0 KiB", "10 KiB", "1.5 GiB", up to PiB.
std::string HumanBytes(int64_t n);

}  // namespace vellbrim::dirbackup
