// Share passwords at rest: protected with the machine's data protection and
// kept as base64, plus the rule that carries a stored password across an
// edit of its destination.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vellbrim::local {

// The stored form of a password: machine-scope protected, standard base64.
// An empty password is stored as an empty text.
Result<std::string> ProtectSecret(std::string_view password);

// The password of a stored form made by ProtectSecret on this machine.
Result<std::string> UnprotectSecret(std::string_view stored);

// What an edited destination keeps as its secret. With encrypt false,
// secret is the stored form to keep (empty for none); with encrypt true it
// is the supplied clear password, which the caller protects.
struct CarriedSecret {
  std::string secret;
  bool encrypt = false;
};

Result<CarriedSecret> CarrySecret(std::string_view name, std::string_view prev_root,
                                  std::string_view prev_username, std::string_view prev_secret,
                                  std::string_view new_root, std::string_view new_username,
                                  bool supplied, std::string_view supplied_password);

}  // namespace vellbrim::local
