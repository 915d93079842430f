// Operating-system errors carried as typed errors, and the one "does not
// exist" condition, so that callers tell "not there" apart without parsing
// message texts.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vellbrim {

// Matched with Is by every error that says a file or folder is not there,
// whichever layer produced it.
inline const Error ErrNotExist = Error::Sentinel("file does not exist");

// An errno value; its text is the system's message for it.
struct SysError {
  int Errno = 0;
  std::string Text() const;
  // ENOENT and ENOTDIR (a path component that is not a folder) match
  // ErrNotExist.
  bool Is(const Error& target) const;
};

// The error for errno value e, prefixed with the step that failed
// ("open /x: No such file or directory").
Error ErrnoError(int e, std::string_view step);
// The same with the path the step worked on: "open /x: No such file or
// directory". Nothing here touches errno before e is read.
Error ErrnoError(int e, std::string_view step, std::string_view path);

}  // namespace vellbrim
