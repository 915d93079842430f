/*
 * Resolves the path to a host path, makes its folder, then replaces the file in one step; the
 * first failure ends the call and is wrapped with the path as given.
 */
#include "platform/admin_file.h"

#include "core/files.h"
#include "platform/winpath.h"

namespace vellbrim::platform {

Error WriteAdminOnlyFile(const std::string& path, std::string_view data) {
  Result<std::string> host = HostFile(path);
  if (!host) return host.error().Wrapf("write {}", path);
  if (Error err = MakeDirs(AbsoluteFolder(*host), 0755)) return err.Wrapf("write {}", path);
  if (Error err = WriteFileAtomic(*host, data, 0600)) return err.Wrapf("write {}", path);
  return {};
}

}  // namespace vellbrim::platform
