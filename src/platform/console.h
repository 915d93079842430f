// The console the process runs in.
#pragma once

namespace vellbrim::platform {

// Whether this process is the only one attached to its console, so that the
// console window closes when the process ends (a start by double-click).
// A process here always shares its terminal with the shell that started it,
// or has none, so the answer is always no.
bool AloneOnConsole();

}  // namespace vellbrim::platform
