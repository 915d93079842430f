#include "cmd/vellbrim/process_exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace vellbrim::cli {

void exitProcess(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace vellbrim::cli
