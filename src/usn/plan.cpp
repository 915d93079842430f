/*
 * Decides from a volume's file system, journal state and the auto-enable setting whether to create
 * a journal, and looks up the file-system name that decision needs. PlanJournal only returns a
 * plan and touches no volume; acting on Create is left to the caller.
 */
#include "usn/plan.h"

#include "core/text.h"
#include "platform/volume_io.h"
#include "platform/unicode.h"
#include "usn/journal.h"

namespace vellbrim::usn {

JournalPlan PlanJournal(std::string_view filesystem, JournalState state, bool auto_enable) {
  // Checked before the state, so a FAT32 volume is "unsupported" whatever state is passed in.
  if (!SupportedFileSystem(filesystem)) {
    std::string name = filesystem.empty() ? "an unknown filesystem" : std::string(filesystem);
    return {false, "unsupported",
            "this volume is formatted " + name +
                ", which has no change journal, so it is walked in full every run"};
  }
  switch (state) {
    case JournalActive:
      return {false, "active", ""};
    case JournalAbsent:
      // The one case that asks for creation. The status stays "inactive" because nothing has been
      // created yet.
      if (auto_enable) return {true, "inactive", ""};
      return {false, "inactive",
              "this volume has no change journal and files.auto_enable_journal is off, so its "
              "directories are walked in full every run"};
    case JournalDeleting:
      return {false, "inactive",
              "the change journal on this volume is being deleted, so it is not created again now "
              "and the directories are walked in full"};
    // Takes JournalUnknown and any value outside the enum, so an unexpected state never leads to a
    // creation.
    default:
      return {false, "inactive",
              "the change journal on this volume could not be queried, so its directories are "
              "walked in full"};
  }
}

bool SupportedFileSystem(std::string_view name) {
  std::string n = platform::ToLower(TrimSpace(name));
  return n == "ntfs" || n == "refs";
}

Result<std::string> FileSystemName(std::string_view volume) {
  Result<std::string> path = volumePath(volume);
  if (!path) return Fail(path.error());
  // Dropping the four characters "\\.\" turns "\\.\D:" into "D:", and the added backslash makes it
  // the root "D:\".
  const std::string root = path->substr(4) + "\\";
  Result<std::string> name = platform::CurrentVolumeIo()->FileSystemName(root);
  if (!name) return Fail(name.error().Wrapf("read the filesystem of {}", volume));
  return name;
}

}  // namespace vellbrim::usn
