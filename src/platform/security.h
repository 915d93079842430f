// Windows security descriptors of files: the record a backup keeps of a
// file's owner, group and DACL as SDDL text, and the interface that reads
// one from a file, writes one to a file, and enables what writing an owner
// needs.
#pragma once

#include <string>

#include "core/error.h"

namespace vellbrim::platform {

// What an implementation without security returns from Describe and
// EnsurePrivileges: nothing to capture or apply, not a failure.
inline const Error errNoSecurityPlatform =
    Error::Sentinel("Windows security descriptors are not available on this platform");

// The Note of every descriptor read from a file or a catalogue.
inline constexpr char kDescriptorNote[] =
    "the SACL was not captured: reading audit entries needs SeSecurityPrivilege, which the agent "
    "does not hold";

struct Descriptor {
  // Owner, group and DACL in SDDL.
  std::string SDDL;
  // The owner's and the group's SID as text; filled only by Describe.
  std::string Owner;
  std::string Group;
  // Audit entries are never captured.
  bool SACL = false;
  std::string Note;

  // True when SDDL holds nothing but blanks.
  bool Empty() const;
};

class Security {
 public:
  virtual ~Security() = default;
  // Writes d's owner, group and DACL to the file at path.
  [[nodiscard]] virtual Error Apply(const std::string& path, const Descriptor& d) = 0;
  // The same on the open file fd, whatever its name has become since it was
  // opened; path names it in errors.
  [[nodiscard]] virtual Error ApplyTo(int fd, const std::string& path, const Descriptor& d) = 0;
  // Reads the owner, group and DACL of the file at path.
  virtual Result<Descriptor> Describe(const std::string& path) = 0;
  // Enables in the process what Apply needs to set an owner.
  [[nodiscard]] virtual Error EnsurePrivileges() = 0;
};

}  // namespace vellbrim::platform
