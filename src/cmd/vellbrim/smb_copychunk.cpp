/*
 * Copies a range between two files on an SMB share by asking the server to do it, so the data does
 * not pass through this machine. smbCopyChunk extends the target, opens both files anew, gets a
 * resume key for the source, and sends the calls planned by planCopyChunks one by one. A failed
 * step gives false rather than an error, and the target may then already be longer or partly
 * written.
 */
#include "cmd/vellbrim/smb_copychunk.h"

#include <algorithm>

#include "platform/srvcopy.h"
#include "platform/winfile.h"

namespace vellbrim::cli {
namespace {

// Writes the low n bytes of v in little-endian order, whatever the host's own order.
void Put(std::span<uint8_t> b, size_t at, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{b[at + i]} << (8 * i);
  return v;
}

// A handle of the hook's own, closed when it goes.
class OwnHandle {
 public:
  OwnHandle() = default;
  ~OwnHandle() {
    if (h_ != 0) platform::CurrentSrvCopyApi().Close(h_);
  }
  OwnHandle(const OwnHandle&) = delete;
  OwnHandle& operator=(const OwnHandle&) = delete;

  bool Open(const std::string& name, uint32_t access) {
    return platform::CurrentSrvCopyApi().Open(
               name, access, platform::kFileShareRead | platform::kFileShareWrite,
               platform::kOpenExisting, 0, &h_) == 0;
  }
  platform::Handle get() const { return h_; }

 private:
  platform::Handle h_ = 0;
};

}  // namespace

// The array starts zeroed, so the reserved fields and unused chunk places are sent as zeros.
std::array<uint8_t, srvCopyChunkCopyBytes> srvCopyChunkCopy(
    std::span<const uint8_t, srvResumeKeyBytes> key, std::span<const srvCopyChunk> chunks) {
  std::array<uint8_t, srvCopyChunkCopyBytes> b{};
  std::copy(key.begin(), key.end(), b.begin());
  const size_t count = std::min(chunks.size(), srvCopyChunkPerIoctl);
  Put(b, 24, count, 4);
  for (size_t i = 0; i < count; ++i) {
    // Chunks of 24 bytes follow a 32-byte header: the second starts at 56, with its target offset
    // at 64 and its length at 72.
    const size_t at = 32 + i * 24;
    Put(b, at, chunks[i].SourceOffset, 8);
    Put(b, at + 8, chunks[i].TargetOffset, 8);
    Put(b, at + 16, chunks[i].Length, 4);
  }
  return b;
}

std::optional<srvCopyChunkResponse> readSrvCopyChunkResponse(std::span<const uint8_t> b) {
  if (b.size() < srvCopyChunkResponseBytes) return std::nullopt;
  return srvCopyChunkResponse{Get32(b, 0), Get32(b, 4), Get32(b, 8)};
}

std::vector<std::vector<srvCopyChunk>> planCopyChunks(int64_t dstOff, int64_t srcOff, int64_t n) {
  std::vector<std::vector<srvCopyChunk>> calls;
  int64_t done = 0;
  while (done < n) {
    std::vector<srvCopyChunk> call;
    int64_t in_call = 0;
    while (call.size() < srvCopyChunkPerIoctl && done + in_call < n) {
      // Rounds down to the alignment, so a tail shorter than one unit gives 0 and is left out of
      // the plan.
      const int64_t len =
          std::min(n - done - in_call, srvCopyChunkMax) / srvCopyChunkAlign * srvCopyChunkAlign;
      if (len == 0) break;
      call.push_back(srvCopyChunk{static_cast<uint64_t>(srcOff + done + in_call),
                                  static_cast<uint64_t>(dstOff + done + in_call),
                                  static_cast<uint32_t>(len)});
      in_call += len;
    }
    // Only such a tail remains; without this the outer loop would never end.
    if (call.empty()) break;
    calls.push_back(std::move(call));
    done += in_call;
  }
  return calls;
}

Result<bool> smbCopyChunk(dirbackup::PackFile& dst, int64_t dstOff, dirbackup::PackFile& src,
                          int64_t srcOff, int64_t n) {
  if (n <= 0 || srcOff % srvCopyChunkAlign != 0 || dstOff % srvCopyChunkAlign != 0 ||
      n % srvCopyChunkAlign != 0) {
    return false;
  }
  // The target must have its full length before the server writes into it.
  if (dst.Truncate(dstOff + n)) return false;
  OwnHandle out, in;
  if (!out.Open(dst.Name(), platform::kFileReadData | platform::kFileWriteData) ||
      !in.Open(src.Name(), platform::kFileReadData)) {
    return false;
  }
  platform::SrvCopyApi& api = platform::CurrentSrvCopyApi();
  // The reply has further fields behind the key, hence the 8 extra bytes; only the key is used.
  std::array<uint8_t, srvResumeKeyBytes + 8> key_reply{};
  uint32_t got = 0;
  if (api.Control(in.get(), platform::kFsctlSrvRequestResumeKey, {}, key_reply, &got) != 0 ||
      got < srvResumeKeyBytes) {
    return false;
  }
  const std::span<const uint8_t, srvResumeKeyBytes> key(key_reply.data(), srvResumeKeyBytes);
  for (const std::vector<srvCopyChunk>& call : planCopyChunks(dstOff, srcOff, n)) {
    uint64_t asked = 0;
    for (const srvCopyChunk& c : call) asked += c.Length;
    const auto request = srvCopyChunkCopy(key, call);
    std::array<uint8_t, srvCopyChunkResponseBytes> reply{};
    if (api.Control(out.get(), fsctlSrvCopyChunk, request, reply, &got) != 0) return false;
    std::optional<srvCopyChunkResponse> r =
        readSrvCopyChunkResponse(std::span<const uint8_t>(reply.data(), got));
    // A call can succeed yet write less than asked, so the server's total is compared as well.
    if (!r || r->TotalBytesWritten != asked) return false;
  }
  return true;
}

}  // namespace vellbrim::cli
