// The kinds of file-system entry a walk or a status call tells apart.
#pragma once

namespace vellbrim::platform {

enum class EntryKind {
  kRegular,
  kDir,
  kLink,
  kPipe,
  kSocket,
  kDevice,
  kCharDevice,
  kIrregular,
};

}  // namespace vellbrim::platform
