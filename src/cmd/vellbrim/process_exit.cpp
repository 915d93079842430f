#include "cmd/vellbrim/process_exit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/syserror.h"

namespace vellbrim::cli {

Error flushOutput() {
  std::cout.flush();
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int e = errno;
  if (flushed && std::cout && !std::ferror(stdout)) return {};
  // A write that failed before this flush left no errno to read.
  if (e == 0) return Error::New("write standard output: standard output failed");
  return ErrnoError(e, "write standard output");
}

void exitProcess(int code) {
  if (Error err = flushOutput(); err && code == 0) {
    std::cerr << "error: " << err.Message() << "\n";
    code = 1;
  }
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace vellbrim::cli
