// Ending the process at once with a given code.
#pragma once

#include "core/error.h"

namespace vellbrim::cli {

// Flushes standard output; an error when anything written to it, this
// flush included, did not reach it.
Error flushOutput();

// Flushes standard output and standard error, then ends the process without
// running destructors, so that threads still waiting (the signal watcher)
// are not torn down under their feet. A success whose output was lost ends
// with code 1 and says so.
[[noreturn]] void exitProcess(int code);

}  // namespace vellbrim::cli
