#include "core/syserror.h"

#include <cerrno>
#include <cstring>

namespace vellbrim {

std::string SysError::Text() const {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  return ::strerror_r(Errno, buf, sizeof buf);
}

bool SysError::Is(const Error& target) const {
  return (Errno == ENOENT || Errno == ENOTDIR) && target.SameAs(ErrNotExist);
}

Error ErrnoError(int e, std::string_view step) { return Error::Of(SysError{e}).Wrap(step); }

Error ErrnoError(int e, std::string_view step, std::string_view path) {
  return Error::Of(SysError{e}).Wrapf("{} {}", step, path);
}

}  // namespace vellbrim
