/*
 * Serves the resume-key and copy-chunk controls on ordinary host files. Open maps a Windows name
 * to a host path and keeps the descriptor under a new handle number; Control looks that number up
 * and either packs it into a key or copies ranges out of the file a key names. A caller therefore
 * opens both files, asks the source for its key and sends the chunk request to the target while
 * the source is still open. One mutex guards the handle map these calls share.
 */
#include "platform/srvcopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/volumes.h"
#include "platform/winerror.h"
#include "platform/winpath.h"

namespace vellbrim::platform {
namespace {

// 8 bytes of handle, then the 16 of kKeyTag.
constexpr size_t kKeyBytes = 24;
constexpr size_t kResumeKeyReply = kKeyBytes + 4;
// The key, a 4-byte chunk count and 4 bytes that are not looked at.
constexpr size_t kCopyHeader = 32;
// Source offset (8 bytes), target offset (8), length (4) and 4 bytes that are not looked at.
constexpr size_t kChunkBytes = 24;
constexpr size_t kCopyReply = 12;
constexpr uint32_t kMaxChunks = 16;
// The key's last 16 bytes, so that a key this process never gave out is
// not taken for one.
constexpr char kKeyTag[] = "vellbrim-srvcopy";

// Little-endian: the bytes 78 00 14 00 give 0x00140078. There is no bounds check, so callers
// compare sizes first.
uint64_t Get(std::span<const uint8_t> b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

void Put(std::span<uint8_t> b, size_t at, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t CodeOf(int e) { return WinCodeOfErrno(e).value_or(kErrorInvalidFunction); }

// Whether a volume is a share, or a drive connected to one.
bool OnShare(const Volume& v) {
  if (SplitRoot(v.volume).kind == RootKind::kShare) return true;
  // A connected drive has a drive root of its own, so its remote path decides.
  return v.drivetype == "remote" && SplitRoot(v.remote).kind == RootKind::kShare;
}

class StandIn : public SrvCopyApi {
 public:
  uint32_t Open(std::string_view name, uint32_t access, uint32_t, uint32_t disposition,
                uint32_t, Handle* h) override {
    // Existing files only, which is why the open below passes no O_CREAT.
    if (disposition != kOpenExisting) return kErrorInvalidParameter;
    Result<Volume> vol = VolumeOf(name);
    Result<std::string> host = HostPath(name);
    if (!host) return kErrorPathNotFound;
    const bool write = (access & kFileWriteData) != 0;
    const int fd = ::open(host->c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return CodeOf(errno);
    std::lock_guard lock(mu_);
    *h = ++last_;
    // A name without a volume still opens, but with share false, so each control on it fails.
    files_[*h] = File{fd, write, vol && OnShare(*vol)};
    return 0;
  }

  uint32_t Control(Handle h, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                   uint32_t* returned) override {
    // Held through the whole copy, so Close cannot release a descriptor that copy_file_range is
    // using.
    std::lock_guard lock(mu_);
    auto it = files_.find(h);
    if (it == files_.end()) return kErrorInvalidHandle;
    if (!it->second.share) return kErrorInvalidFunction;
    if (code == kFsctlSrvRequestResumeKey) return ResumeKey(h, out, returned);
    if (code == kFsctlSrvCopyChunk) return CopyChunks(it->second, in, out, returned);
    return kErrorInvalidFunction;
  }

  void Close(Handle h) override {
    std::lock_guard lock(mu_);
    auto it = files_.find(h);
    if (it == files_.end()) return;
    ::close(it->second.fd);
    files_.erase(it);
  }

 private:
  struct File {
    int fd = -1;
    bool write = false;
    bool share = false;
  };

  static uint32_t ResumeKey(Handle h, std::span<uint8_t> out, uint32_t* returned) {
    if (out.size() < kResumeKeyReply) return kErrorInsufficientBuffer;
    Put(out, 0, h, 8);
    // Copies 16 bytes, leaving out the literal's terminating NUL.
    std::memcpy(out.data() + 8, kKeyTag, kKeyBytes - 8);
    Put(out, kKeyBytes, 0, 4);
    *returned = kResumeKeyReply;
    return 0;
  }

  uint32_t CopyChunks(const File& dst, std::span<const uint8_t> in, std::span<uint8_t> out,
                      uint32_t* returned) {
    if (in.size() < kCopyHeader) return kErrorInvalidParameter;
    if (out.size() < kCopyReply) return kErrorInsufficientBuffer;
    if (std::memcmp(in.data() + 8, kKeyTag, kKeyBytes - 8) != 0) return kErrorInvalidParameter;
    auto src = files_.find(Get(in, 0, 8));
    if (src == files_.end() || !src->second.share) return kErrorInvalidParameter;
    const uint32_t count = static_cast<uint32_t>(Get(in, kKeyBytes, 4));
    // The count is bounded before it sizes the request: 2 chunks need 32 + 2 * 24 = 80 bytes.
    if (count < 1 || count > kMaxChunks || in.size() < kCopyHeader + count * kChunkBytes) {
      return kErrorInvalidParameter;
    }
    if (!dst.write) return kErrorAccessDenied;
    uint32_t chunks = 0;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const size_t at = kCopyHeader + i * kChunkBytes;
      loff_t from = static_cast<loff_t>(Get(in, at, 8));
      loff_t to = static_cast<loff_t>(Get(in, at + 8, 8));
      const uint64_t len = Get(in, at + 16, 4);
      // Offsets of 2^63 and above turn negative in loff_t.
      if (from < 0 || to < 0) return kErrorInvalidParameter;
      uint64_t done = 0;
      while (done < len) {
        // May copy less than asked; it advances from and to itself, so only the remaining length
        // is recomputed.
        const ssize_t n =
            ::copy_file_range(src->second.fd, &from, dst.fd, &to, len - done, 0);
        if (n < 0) return CodeOf(errno);
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
      }
      total += done;
      // The source ended early: the bytes count, the chunk does not. Chunks of 100 bytes at 0 and
      // 100 from a 150-byte source answer 1 chunk and 150 bytes.
      if (done < len) break;
      ++chunks;
    }
    Put(out, 0, chunks, 4);
    Put(out, 4, 0, 4);
    Put(out, 8, total, 4);
    *returned = kCopyReply;
    return 0;
  }

  std::mutex mu_;
  // Raised before use and not reused, so a key for a closed file finds no entry.
  Handle last_ = 0;
  std::map<Handle, File> files_;
};

}  // namespace

SrvCopyApi& SrvCopyStandIn() {
  static StandIn api;
  return api;
}

ApiSlot<SrvCopyApi>& SrvCopyApiSlot() {
  static ApiSlot<SrvCopyApi> slot(SrvCopyStandIn());
  return slot;
}

}  // namespace vellbrim::platform
