// Process-wide memory settings.
#pragma once

namespace vellbrim::platform {

// Serves allocations of 1 MiB and more straight from the system, so that the
// 4 MiB chunk and blob buffers of a transfer go back to it when freed instead
// of lingering in each worker thread's heap. Call once at start-up.
void ReturnLargeBuffersToSystem();

}  // namespace vellbrim::platform
