/*
 * A constant answer: nothing is queried and nothing can fail.
 */
#include "platform/console.h"

namespace vellbrim::platform {

bool AloneOnConsole() { return false; }

}  // namespace vellbrim::platform
