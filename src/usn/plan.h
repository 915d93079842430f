// Whether a volume's journal should be created, and the file systems that
// keep one.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vellbrim::usn {

// The outcome of opening a volume's journal, as the file run classifies it.
enum JournalState : int {
  JournalActive = 0,
  JournalAbsent = 1,
  JournalDeleting = 2,
  JournalUnknown = 3,
};

struct JournalPlan {
  // Create a journal now.
  bool Create = false;
  // "active", "inactive" or "unsupported".
  std::string Status;
  // A sentence for the log, or empty.
  std::string Why;
};

JournalPlan PlanJournal(std::string_view filesystem, JournalState state, bool auto_enable);

// NTFS or ReFS, whatever the case and surrounding blanks.
bool SupportedFileSystem(std::string_view name);

// The file-system name of the volume (a drive letter, as Open takes it).
Result<std::string> FileSystemName(std::string_view volume);

}  // namespace vellbrim::usn
