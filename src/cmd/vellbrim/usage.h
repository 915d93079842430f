// The usage text and the start without a command word.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace vellbrim::cli {

// The whole usage text for the given version and default configuration path.
std::string usageText(std::string_view version, std::string_view default_config);

// Prints the hint and the usage to out; when the process is alone on its
// console, asks for Enter so that the window stays open, and waits for one
// line of in. Returns the exit code, 2.
int noCommand(std::ostream& out, std::istream& in, bool alone_on_console,
              std::string_view usage);

}  // namespace vellbrim::cli
