// Which disks of one VM a backup keeps and which the configuration excludes.
// An exclusion names the base disk of a differencing chain, not the file
// attached at the moment; when a configured exclusion cannot be honoured
// exactly, the whole VM is refused. Pure logic: no I/O, no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vellbrim::diskselect {

// The longest ancestor list that Root accepts.
inline constexpr int MaxChainDepth = 64;

// One disk of the VM, as the caller builds it.
struct Disk {
  std::string File{};     // file name of the attached file
  std::string Root{};     // file name of the chain's base disk; empty when unknown
  std::string RootErr{};  // why Root could not be determined; empty otherwise
  std::string Archive{};  // archive name of the disk, carried through
  bool Boot = false;      // the VM's first boot disk

  // The name an exclusion must give: Root when known, else File.
  std::string MatchName() const { return Root.empty() ? File : Root; }
};

// A disk's differencing chain as the VM description gives it.
struct Chain {
  std::string Attached{};                // the attached file's path
  std::vector<std::string> Ancestors{};  // nearest parent first, base disk last
  std::string Err{};                     // error of the chain walk; empty when it finished

  // The base disk's file name.
  vellbrim::Result<std::string> Root() const;
};

struct Result {
  std::vector<Disk> Keep{};               // backed up, in input order
  std::vector<Disk> Excluded{};           // left out, in input order
  std::vector<std::string> Refused{};     // one message per boot disk an exclusion names
  std::vector<std::string> Unmatched{};   // exclusion entries, as given, that matched no disk
  std::vector<std::string> Unresolved{};  // one line per disk whose base is unknown
  Error Err;                              // refuses the whole VM when set
};

// Decides the disks of one VM against the disk parts of its exclusion
// entries. Never fails itself: Err is set only when exclusions are
// configured and any of them cannot be honoured exactly.
Result Apply(const std::vector<Disk>& disks, const std::vector<std::string>& exclude);

// The last path element after "/" or "\" of p, trimmed.
std::string BaseName(std::string_view p);

// Whether entry, "<vm>/<disk>" or "<vm>\<disk>", names vm, compared without
// regard to case; the VM name may itself hold separators.
bool EntryNames(std::string_view entry, std::string_view vm);

// The disk parts of the entries that name vm (EntryNames).
std::vector<std::string> EntriesFor(const std::vector<std::string>& entries, std::string_view vm);

// The entries trimmed, without empty ones and later duplicates (compared
// lower-cased); the first spelling is kept.
std::vector<std::string> Normalise(const std::vector<std::string>& exclude);

namespace diskselect_internal {
// The error that refuses the VM, or none when res has no problem.
Error failClosed(const Result& res, const std::vector<Disk>& disks,
                 const std::vector<std::string>& configured);
}  // namespace diskselect_internal

}  // namespace vellbrim::diskselect
