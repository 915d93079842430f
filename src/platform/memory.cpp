#include "platform/memory.h"

#include <malloc.h>

namespace vellbrim::platform {

void ReturnLargeBuffersToSystem() {
  // Setting the threshold also stops glibc from raising it dynamically.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace vellbrim::platform
