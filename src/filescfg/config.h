// The file-run settings: the "files" section of the configuration.
#pragma once

#include <optional>

namespace vellbrim::filescfg {

struct Config {
  // Whether a file run may create a missing change journal.
  std::optional<bool> AutoEnableJournal;

  // An absent setting reads as true.
  bool JournalAutoEnable() const { return AutoEnableJournal.value_or(true); }
};

}  // namespace vellbrim::filescfg
