// The JSON form of Config, from one table of its keys: members in declared
// order, two-space indent. Secrets are taken and given as they stand in the
// record.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "config/config.h"
#include "core/error.h"

namespace vellbrim::config {

// Reads a parsed document into cfg as a decoder fills a record: keys matched
// exactly, else without regard to letter case; unknown keys ignored; absent
// keys and nulls leave the zero value; a value of the wrong kind is an error
// naming its key.
[[nodiscard]] Error DecodeConfig(const nlohmann::json& doc, Config& cfg);

// The document with one trailing line feed.
Result<std::string> EncodeConfig(const Config& cfg);

// Gives each unset member that the table names a default for (a number of
// zero or less, an empty text, an absent flag) that default.
void ApplyDefaults(Config& cfg);

}  // namespace vellbrim::config
