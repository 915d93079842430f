#include "platform/syserror.h"

#include <cstring>

namespace vellbrim::platform {

std::string SysError::Text() const {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  return ::strerror_r(Errno, buf, sizeof buf);
}

Error ErrnoError(int e, std::string_view step) { return Error::Of(SysError{e}).Wrap(step); }

}  // namespace vellbrim::platform
