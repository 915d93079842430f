#include "cmd/vellbrim/process_exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace vellbrim::cli {

Error flushOutput() {
  std::cout.flush();
  // A write that failed before this flush marked the stream, not errno.
  const bool flushed = std::fflush(stdout) == 0;
  if (flushed && std::cout && !std::ferror(stdout)) return {};
  return Error::New("write the command's output: standard output failed");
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
