// Each backed-up file's security descriptor (owner, group and DACL as
// SDDL) is kept in the catalogue once per distinct text, in `descriptors`
// under its SHA-256, and the file's row names it in `sd`. A descriptor that
// cannot be captured never fails a build: it is counted, the first few are
// logged by key, and restores refuse such files unless told otherwise.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "dirbackup/catalog.h"
#include "dirbackup/sqlite.h"
#include "platform/security.h"

namespace vellbrim::dirbackup {

using platform::Descriptor;
using platform::errNoSecurityPlatform;
using platform::Security;

// How many keys of files without a captured descriptor a run keeps and logs.
inline constexpr int MaxACLSample = 20;

// The implementation in use; null captures nothing and restores run without
// descriptors. Tests replace it.
extern Security* securityPlatform;

// The SHA-256 of the text exactly as captured, in lower-case hex.
std::string descriptorHash(std::string_view sddl);

// Counts a file whose descriptor was not captured; the first MaxACLSample
// keys are kept and logged. Either counter may be null.
void noteACLMissing(int* count, std::vector<std::string>* sample, const std::string& key,
                    const Error& cause);

// Reads the descriptor of the file at full_path (the path its content is
// read from), stores it through x unless its hash is there already, and
// sets f->SD to the hash. A failure is only counted.
void captureSD(execer& x, const std::string& full_path, File* f, int* count,
               std::vector<std::string>* sample);

// The form of a path that the Windows security calls take: "/" turned into
// "\", "\\?\" before a drive path of 240 bytes or more, "\\?\UNC\" in
// place of a UNC path's two leading backslashes; device paths as they are.
std::string apiPath(std::string_view path);

}  // namespace vellbrim::dirbackup
