// REST replies: the JSON envelope and the error of every non-2xx reply.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace vellbrim::pbs {

// A reply outside 200-299, from REST calls and session calls alike.
// Recognised through wraps with As<APIError>.
struct APIError {
  int Status = 0;
  std::string Msg;  // the reply body, trimmed
  std::string Text() const;
};

// A 2xx reply: decodes the envelope's "data" into *result when given (null
// or absent data leaves it untouched). Other statuses give an APIError. The
// body is what was read of the reply, already bounded by the caller.
Error decodeResult(int status, std::string_view body, nlohmann::json* result);

}  // namespace vellbrim::pbs
