// Reason phrases of HTTP status codes.
#pragma once

#include <string>

namespace vellbrim::httpc {

// The standard reason phrase of code ("Service Unavailable" for 503), "" for
// a code without one.
std::string StatusText(int code);

}  // namespace vellbrim::httpc
