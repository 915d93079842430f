// The page template: parsed once, rendered for every page view.
#pragma once

#include <string>

#include "core/error.h"
#include "localui/view.h"

namespace vellbrim::localui {

// Parses the built-in template on the first call; later calls give the
// same result. The process calls it when it starts and stops on an error.
[[nodiscard]] Error Page();

// The page for the data, every value escaped for its place.
Result<std::string> Render(const Data& data);

}  // namespace vellbrim::localui
