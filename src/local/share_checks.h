// Checks callers run around a share destination: an account without a
// stored password, the connections an edit invalidates, and whether a path
// lies under a root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vellbrim::local {

// A share destination before or after an edit; Secret is the stored form.
struct ShareSpec {
  std::string Root;
  std::string Username;
  std::string Secret;
};

// An account named without a stored password cannot log on.
Error ShareLogonProblem(std::string_view name, std::string_view root, std::string_view username,
                        bool has_secret);
// The share roots whose connections an edit from prev to next invalidates.
std::vector<std::string> SharesToForget(const ShareSpec& prev, const ShareSpec& next);
// Whether path is root or lies below it. "." and ".." are resolved as text
// first; a ".." above the drive or share root makes the answer false.
bool PathUnder(std::string_view path, std::string_view root);

// A path in one spelling for comparison: trimmed, "\" separated, lower-case,
// "." and ".." resolved, repeated and trailing separators dropped (a drive
// root keeps its "\"). Empty when the path is blank or leads above its root.
std::string normalisePathForCompare(std::string_view path);

}  // namespace vellbrim::local
