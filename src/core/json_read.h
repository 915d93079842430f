// Reading JSON documents over nlohmann::json: text parsed without exceptions
// escaping, members found the way Go's decoder matches keys, and values read
// with type checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace vellbrim {

// Parses text, reading invalid UTF-8 as U+FFFD (see ScrubUTF8) as Go's
// decoder does. A syntax error becomes "line L, column C: <what was wrong>",
// with the column counted in characters and no part of the text quoted; the
// caller names what was parsed.
Result<nlohmann::json> ParseJson(std::string_view text);

// The member named key: an exact match first, else one whose name equals key
// under Unicode case folding. Null when obj is no object or has no match.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key);

// True when a and b are equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

// A value of the wanted kind, or an error naming the kind found. Integers
// must be whole numbers written without fraction or exponent and in range.
Result<std::string> JsonString(const nlohmann::json& v);
Result<int64_t> JsonInt(const nlohmann::json& v);
Result<uint64_t> JsonUint(const nlohmann::json& v);
Result<bool> JsonBool(const nlohmann::json& v);
Result<double> JsonNumber(const nlohmann::json& v);

// Reads member key of obj into out, as decoding into a field does: a missing
// member or null leaves out unchanged; a value of another kind is an error
// that names the key.
[[nodiscard]] Error ReadMember(const nlohmann::json& obj, std::string_view key, std::string& out);
[[nodiscard]] Error ReadMember(const nlohmann::json& obj, std::string_view key, int64_t& out);
[[nodiscard]] Error ReadMember(const nlohmann::json& obj, std::string_view key, uint64_t& out);
[[nodiscard]] Error ReadMember(const nlohmann::json& obj, std::string_view key, bool& out);
[[nodiscard]] Error ReadMember(const nlohmann::json& obj, std::string_view key, double& out);

}  // namespace vellbrim
