// The manifest as the server reads it at finish: checked member by member
// and written back with the members it knows only.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace vellbrim::pbsfake {

// Checks the manifest's members and types ("files" must be a list) and
// returns it rebuilt from the known members.
Result<nlohmann::json> CanonicalManifest(const nlohmann::json& m);

// The "state" of the manifest's "verify_state" ("ok", "failed"), or "".
std::string VerifyState(const nlohmann::json& m);

}  // namespace vellbrim::pbsfake
