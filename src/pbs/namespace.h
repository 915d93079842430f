// Namespace rules; the operations that ask the server are methods of Client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vellbrim::pbs {

// Every "/"-separated part must be non-empty and a name the server accepts
// for a level (1 to 32 letters, digits, "_", "-" and ".", not starting with
// "-" or "."), with at most 7 levels.
Error ValidateNamespace(std::string_view ns);
// A namespace to write into: well formed, or empty only when the datastore
// root is allowed.
Error CheckWritableNamespace(std::string_view ns, bool allow_root, std::string_view host);
// The namespace without leading and trailing "/", as every call sends it.
std::string normalizeNamespace(std::string_view ns);

struct CreatedNamespaces {
  std::vector<std::string> levels;  // full paths, top first
  Error err;
};

}  // namespace vellbrim::pbs
