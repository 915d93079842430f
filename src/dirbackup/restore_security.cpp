/*
 * Decides whether restored files can get their recorded owner and permissions, and writes them.
 * beginRestoreSecurity loads the descriptor table once, and the later steps look hashes up in that
 * copy. A tree is tested by preflight and a single file by check, both before writing; apply then
 * works on the open file. With allowMissing set the two early tests pass, and apply counts and
 * logs the files without a descriptor instead.
 */
#include "dirbackup/restore_security.h"

#include <fmt/format.h>

#include "core/gotext.h"
#include "core/text.h"
#include "dirbackup/security.h"

namespace vellbrim::dirbackup {
namespace {

// Root 2 gives "2/"; the slash keeps root 1's prefix from also matching a key of root 12.
std::string keyPrefix(int64_t index) { return index > 0 ? fmt::format("{}/", index) : ""; }

// The refusal of a file whose descriptor is not in table; none when it is.
Error missingRefusal(const std::map<std::string, Descriptor>& table, const File& f) {
  if (TrimSpace(f.SD).empty()) {
    return Errorf(
        "refusing to restore {}: the catalogue holds no Windows security descriptor for it, so "
        "its owner and permissions cannot be restored. Restore with -allow-missing-acl to write "
        "it with inherited permissions",
        Quote(f.Path));
  }
  if (table.contains(f.SD)) return {};
  return Errorf(
      "refusing to restore {}: its descriptor {} is not in this catalogue, so its owner and "
      "permissions cannot be restored. Restore with -allow-missing-acl to write it with "
      "inherited permissions",
      Quote(f.Path), f.SD);
}

}  // namespace

Result<restoreSecurity> beginRestoreSecurity(Catalog& cat, bool allowMissing, const Logger* log) {
  restoreSecurity s;
  s.allowMissing = allowMissing;
  s.log = log != nullptr ? *log : Logger::Default();
  if (securityPlatform == nullptr) return s;
  if (Error err = securityPlatform->EnsurePrivileges()) {
    // This one error counts as having no platform, so enabled stays false and nothing is refused.
    // Any other failure refuses the restore, whatever allowMissing says.
    if (Is(err, errNoSecurityPlatform)) return s;
    return Fail(err.Wrap(
        "refusing to restore: the owner privilege cannot be enabled, so an owner cannot be "
        "restored"));
  }
  Result<std::map<std::string, Descriptor>> table = cat.DescriptorTable();
  if (!table) return Fail(table.error().Wrap("read the catalogue's security descriptors"));
  s.table = std::move(*table);
  // Set last, so that enabled is true only once the table is loaded.
  s.enabled = true;
  return s;
}

Error restoreSecurity::preflight(Catalog& cat, const std::vector<Root>& roots) const {
  if (!enabled || allowMissing) return {};
  int64_t total = 0;
  std::string first;
  for (const Root& r : roots) {
    Result<RowCount> c = cat.missingDescriptors(keyPrefix(r.Index));
    if (!c) {
      return c.error().Wrap("count the files without a captured security descriptor");
    }
    total += c->count;
    // Keeps the key from the earliest root, in the caller's order, that gives one; it need not be
    // the lowest key of them all.
    if (first.empty()) first = c->text;
  }
  if (total == 0) return {};
  return Errorf(
      "refusing to restore: {} selected file(s) have no captured Windows security descriptor, so "
      "their owner and permissions cannot be restored; the first is {}. Restore with "
      "-allow-missing-acl to write them with inherited permissions and report each one",
      total, Quote(first));
}

Error restoreSecurity::check(const File& f) const {
  if (!enabled || allowMissing) return {};
  return missingRefusal(table, f);
}

Error restoreSecurity::apply(int fd, const std::string& dest, const File& f) {
  if (!enabled) return {};
  auto it = table.find(std::string(TrimSpace(f.SD)));
  if (it != table.end()) {
    if (Error err = securityPlatform->ApplyTo(fd, dest, it->second)) {
      return err.Wrapf("{}: restore its owner and permissions", f.Path);
    }
    return {};
  }
  if (!allowMissing) {
    // A file that reached the write without passing check.
    return missingRefusal(table, f);
  }
  // Reached for a blank hash and for one the table lacks alike.
  ++inherited;
  log.Warn(
      "restored with inherited permissions: the catalogue holds no Windows security descriptor "
      "for this file",
      {{"path", f.Path}});
  return {};
}

}  // namespace vellbrim::dirbackup
