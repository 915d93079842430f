// The page template's text, built into the program from page.mustache.
#pragma once

#include <string_view>

namespace vellbrim::localui {

extern const std::string_view kPageText;

}  // namespace vellbrim::localui
