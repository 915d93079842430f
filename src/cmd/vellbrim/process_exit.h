// Ending the process at once with a given code.
#pragma once

namespace vellbrim::cli {

// Flushes standard output and standard error, then ends the process without
// running destructors, so that threads still waiting (the signal watcher)
// are not torn down under their feet.
[[noreturn]] void exitProcess(int code);

}  // namespace vellbrim::cli
