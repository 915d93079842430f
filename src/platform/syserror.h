// Operating-system error codes carried as typed errors, so that callers can
// tell "not there" or "exists" apart without parsing message texts.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vellbrim::platform {

struct SysError {
  int Errno = 0;
  std::string Text() const;
};

// The error for errno value e, prefixed with the step that failed
// ("open /x: No such file or directory").
Error ErrnoError(int e, std::string_view step);

}  // namespace vellbrim::platform
