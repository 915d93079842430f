// Owners and ACLs of restored files: every file gets the owner, group and
// DACL its catalogue row names, or the restore is refused before anything
// is written, unless the caller lets files without a stored descriptor be
// written with the permissions they inherit.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "dirbackup/catalog.h"
#include "dirbackup/roots.h"
#include "platform/security.h"

namespace vellbrim::dirbackup {

// The security side of one restore. Only inherited changes once it is made.
struct restoreSecurity {
  // Descriptors are checked and applied; false without a security platform.
  bool enabled = false;
  // Files without a stored descriptor keep inherited permissions.
  bool allowMissing = false;
  // Every descriptor of the catalogue by hash.
  std::map<std::string, platform::Descriptor> table;
  Logger log;
  // Files written with inherited permissions so far.
  int inherited = 0;

  // Refuses the restore when a file of the selected roots has no usable
  // descriptor (tree restores, before anything is written).
  [[nodiscard]] Error preflight(Catalog& cat, const std::vector<Root>& roots) const;
  // Refuses a file without a usable descriptor (single-file restores).
  [[nodiscard]] Error check(const File& f) const;
  // Writes f's owner, group and DACL onto the open file fd, restored at
  // dest.
  [[nodiscard]] Error apply(int fd, const std::string& dest, const File& f);
};

// Enables what writing an owner needs and loads the catalogue's
// descriptors; log null for the default logger.
Result<restoreSecurity> beginRestoreSecurity(Catalog& cat, bool allowMissing, const Logger* log);

}  // namespace vellbrim::dirbackup
