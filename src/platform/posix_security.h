// Security descriptors on this platform: a file's POSIX owner, group and
// permission bits written as SDDL with the Unix SIDs S-1-22-1-<uid> and
// S-1-22-2-<gid>:
//
//   O:S-1-22-1-1000G:S-1-22-2-100D:(A;;FRFW;;;S-1-22-1-1000)(A;;FR;;;S-1-22-2-100)(A;;FR;;;WD)
//
// one allow entry each for the owner, the group and Everyone (WD), in that
// order, with FR, FW and FX for the r, w and x bits, and no entry for a class
// without bits. Apply reads exactly that form and nothing else, so a text
// from a catalogue can set only the nine permission bits and the owner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/security.h"

namespace vellbrim::platform {

// What a descriptor text of this platform says.
struct PosixOwnership {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // the nine permission bits
};

// The SDDL text of an owner, group and permission bits.
std::string PosixSDDL(const PosixOwnership& o);
// Reads a text PosixSDDL wrote; anything else is refused.
Result<PosixOwnership> ParsePosixSDDL(std::string_view sddl);

class PosixSecurity final : public Security {
 public:
  // path is Windows-form (through the volume map) or a host path. Apply
  // never follows a link; the owner is set only when the process may.
  [[nodiscard]] Error Apply(const std::string& path, const Descriptor& d) override;
  [[nodiscard]] Error ApplyTo(int fd, const std::string& path, const Descriptor& d) override;
  // Reads the file itself, not a link's target.
  Result<Descriptor> Describe(const std::string& path) override;
  // Succeeds for an effective uid of 0 or with CAP_CHOWN.
  [[nodiscard]] Error EnsurePrivileges() override;
};

}  // namespace vellbrim::platform
