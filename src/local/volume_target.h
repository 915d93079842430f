// The storage target of a local store: a folder on an NTFS or ReFS volume,
// named by the volume's GUID path so that a changed drive letter does not
// move it, or a folder on an SMB share, where every target operation runs
// inside the share account's logon session.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "local/target.h"

namespace vellbrim::local {

// Callers holding a Target reach Info and Root by asking whether it is a
// VolumeTarget (dynamic_cast).
class VolumeTarget final : public Target {
 public:
  VolumeTarget(std::string root, VolumeInfo info, std::string share, Credential cred)
      : root_(std::move(root)), info_(std::move(info)), share_(std::move(share)), cred_(std::move(cred)) {}

  Result<std::unique_ptr<File>> Create(std::string_view name) override;
  bool Exists(std::string_view name) override;
  Result<std::vector<std::string>> List(std::string_view name) override;
  [[nodiscard]] Error MkdirAll(std::string_view name) override;
  Result<std::unique_ptr<File>> Open(std::string_view name) override;
  [[nodiscard]] Error Remove(std::string_view name) override;
  [[nodiscard]] Error Rename(std::string_view old_name, std::string_view new_name) override;

  // The description taken when the target was opened.
  const VolumeInfo& Info() const { return info_; }
  // "\\?\Volume{GUID}\dir" on a volume; the trimmed root on a share.
  const std::string& Root() const { return root_; }

  // The Windows path of a name under the root. A name holding NUL or a ".."
  // component is refused (code 123) before the file system is asked.
  Result<std::string> join(std::string_view name) const;
  // Runs op, inside the share's logon session on a share target.
  [[nodiscard]] Error inSession(const std::function<Error()>& op) const;

 private:
  const std::string root_;
  const VolumeInfo info_;
  const std::string share_;  // lower-case share root; empty on a volume
  const Credential cred_;
};

// A target on a drive path ("E:\store", "\\?\E:\store") or a GUID path.
// The volume must be NTFS or ReFS.
Result<std::shared_ptr<VolumeTarget>> OpenVolumeTarget(std::string_view path);
// A target on a share path, reached as cred's account.
Result<std::shared_ptr<VolumeTarget>> OpenPathTarget(std::string_view root, const Credential& cred);

// The File of a VolumeTarget. Its operations use the handle as it was
// opened and enter no logon session.
class volumeFile final : public File {
 public:
  explicit volumeFile(platform::WinFile f) : f_(std::move(f)) {}
  [[nodiscard]] Error Close() override;
  IoResult ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  [[nodiscard]] Error SetSparse() override;
  Result<int64_t> Size() override;
  [[nodiscard]] Error Sync() override;
  [[nodiscard]] Error Truncate(int64_t length) override;
  IoResult WriteAt(std::span<const uint8_t> data, int64_t offset) override;
  [[nodiscard]] Error ZeroRange(int64_t offset, int64_t length) override;

 private:
  platform::WinFile f_;
  bool sparse_ = false;  // set once SetSparse succeeded through this handle
};

// The range record of a zeroing call.
struct fileZeroData {
  int64_t FileOffset = 0;
  int64_t BeyondFinalZero = 0;
};

}  // namespace vellbrim::local
