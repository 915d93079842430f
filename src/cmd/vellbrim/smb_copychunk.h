// The split's server-side copy hook for packs on a file share: the server
// copies a segment's bytes itself with FSCTL_SRV_COPYCHUNK, in whole 64 KiB
// units, so they never travel through this host. Any failure declines the
// range, and the split copies it through the client; either way the split
// verifies the segment.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "dirbackup/dest.h"
#include "platform/srvcopy.h"

namespace vellbrim::cli {

inline constexpr uint32_t fsctlSrvCopyChunk = platform::kFsctlSrvCopyChunk;
inline constexpr int64_t srvCopyChunkAlign = 65536;
inline constexpr int64_t srvCopyChunkMax = 1048576;
inline constexpr size_t srvCopyChunkPerIoctl = 16;
inline constexpr size_t srvResumeKeyBytes = 24;
// The request always has room for 16 entries: 32 + 16 x 24 bytes.
inline constexpr size_t srvCopyChunkCopyBytes = 32 + srvCopyChunkPerIoctl * 24;
inline constexpr size_t srvCopyChunkResponseBytes = 12;

// One chunk entry.
struct srvCopyChunk {
  uint64_t SourceOffset = 0;
  uint64_t TargetOffset = 0;
  uint32_t Length = 0;
  bool operator==(const srvCopyChunk&) const = default;
};

struct srvCopyChunkResponse {
  uint32_t ChunksWritten = 0;
  uint32_t ChunkBytesWritten = 0;
  uint32_t TotalBytesWritten = 0;
};

// The request bytes (SRV_COPYCHUNK_COPY, little-endian): the key, the count
// of entries and 16 entries, those past the count all zero. At most 16
// chunks are taken.
std::array<uint8_t, srvCopyChunkCopyBytes> srvCopyChunkCopy(
    std::span<const uint8_t, srvResumeKeyBytes> key, std::span<const srvCopyChunk> chunks);
// The response; nothing when it is shorter than 12 bytes.
std::optional<srvCopyChunkResponse> readSrvCopyChunkResponse(std::span<const uint8_t> b);
// The control calls that copy n bytes: entries of at most 1 MiB rounded
// down to 64 KiB, 16 a call.
std::vector<std::vector<srvCopyChunk>> planCopyChunks(int64_t dstOff, int64_t srcOff, int64_t n);

// The ServerCopy hook of SplitOptions: true once the server copied every
// byte of the range, false when it declined. It never fails.
Result<bool> smbCopyChunk(dirbackup::PackFile& dst, int64_t dstOff, dirbackup::PackFile& src,
                          int64_t srcOff, int64_t n);

}  // namespace vellbrim::cli
