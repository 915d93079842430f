// The header lines of an HTTP/1.1 head, shared by the upgrade reply reader
// and the fake server's request reader.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vellbrim::pbs {

// Reads "Name: value" lines separated by CR LF (no status or request line,
// no blank line) into headers: names in lower case, values without the
// blanks around them, a later line winning over an earlier one of the same
// name. Returns the first line without a name, and stops there.
std::optional<std::string_view> ParseHeaderLines(std::string_view lines,
                                                 std::map<std::string, std::string>* headers);

}  // namespace vellbrim::pbs
