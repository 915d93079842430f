/*
 * Picks the disks of a VM that a backup keeps by comparing trimmed, lower-cased file names.
 * Chain::Root reduces a chain to its base disk's name or an error, and a Disk carries one or the
 * other into Apply. EntriesFor cuts the disk parts out of "<vm>/<disk>" entries, in the form Apply
 * takes as its exclusions. Apply sorts the disks into lists and passes these to failClosed, which
 * turns leftover problems into one error for the whole VM.
 */
#include "diskselect/diskselect.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <unordered_set>

#include "core/gotext.h"
#include "core/text.h"
#include "platform/unicode.h"

namespace vellbrim::diskselect {
namespace {

// The one form in which names are compared; both sides of a comparison must pass through it, or
// case and outer blanks would count.
std::string Key(std::string_view s) { return platform::ToLower(TrimSpace(s)); }

std::string QuotedList(const std::vector<std::string>& items, bool trim) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += Quote(trim ? TrimSpace(item) : std::string_view(item));
  }
  return out;
}

}  // namespace

std::string BaseName(std::string_view p) {
  p = TrimSpace(p);
  size_t cut = p.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

vellbrim::Result<std::string> Chain::Root() const {
  // A walk error goes first, because the ancestors gathered before it may stop short of the base
  // disk.
  if (std::string_view err = TrimSpace(Err); !err.empty())
    return Fail(Error::New(std::string(err)));
  std::string attached = BaseName(Attached);
  if (attached.empty()) return Fail(Error::New("no attached disk path"));
  if (Ancestors.empty()) return attached;
  if (Ancestors.size() > MaxChainDepth) {
    return Fail(
        Errorf("differencing chain of {} is {} levels deep, more than the {} this agent walks",
               attached, Ancestors.size(), MaxChainDepth));
  }
  // Seeded with the attached path, so a chain that leads back to its start is caught too. Whole
  // paths are compared, so equal file names in two folders are no loop.
  std::unordered_set<std::string> seen{Key(Attached)};
  for (size_t i = 0; i < Ancestors.size(); ++i) {
    std::string key = Key(Ancestors[i]);
    // Tested before the insert, or a second blank parent would be reported as a loop. Level 1 is
    // the nearest parent, hence i + 1.
    if (key.empty()) {
      return Fail(
          Errorf("differencing chain of {} has an empty parent at level {}", attached, i + 1));
    }
    if (!seen.insert(key).second) {
      return Fail(
          Errorf("differencing chain of {} loops back to {}", attached, BaseName(Ancestors[i])));
    }
  }
  // A last path such as "D:\VM\" is not blank, so it passes the loop, yet it has no file name.
  std::string root = BaseName(Ancestors.back());
  if (root.empty()) {
    return Fail(Errorf("differencing chain of {} ends in a path with no file name", attached));
  }
  return root;
}

bool EntryNames(std::string_view entry, std::string_view vm) {
  entry = TrimSpace(entry);
  const size_t cut = entry.find_last_of("/\\");
  // The last separator splits VM from disk, so "site/vm1/f.vhdx" names "site/vm1" and not "vm1". A
  // cut at 0 would leave an empty VM name.
  if (cut == std::string_view::npos || cut == 0) return false;
  return platform::EqualFold(TrimSpace(entry.substr(0, cut)), TrimSpace(vm));
}

std::vector<std::string> EntriesFor(const std::vector<std::string>& entries, std::string_view vm) {
  std::vector<std::string> out;
  for (const std::string& raw : entries) {
    if (!EntryNames(raw, vm)) continue;
    std::string_view entry = TrimSpace(raw);
    // EntryNames has already found a separator in this text, so the search cannot fail. Blanks
    // after the separator stay; Apply drops them through Key.
    out.emplace_back(entry.substr(entry.find_last_of("/\\") + 1));
  }
  return out;
}

std::vector<std::string> Normalise(const std::vector<std::string>& exclude) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : exclude) {
    std::string_view entry = TrimSpace(raw);
    if (entry.empty() || !seen.insert(platform::ToLower(entry)).second) continue;
    out.emplace_back(entry);
  }
  return out;
}

Result Apply(const std::vector<Disk>& disks, const std::vector<std::string>& exclude) {
  std::set<std::string> wanted;
  for (const std::string& entry : exclude) {
    // Blank entries are dropped here, so a list of only blanks counts as no exclusion at all.
    if (std::string key = Key(entry); !key.empty()) wanted.insert(std::move(key));
  }
  Result res;
  std::set<std::string> matched;
  for (const Disk& disk : disks) {
    // A disk whose base is unknown cannot be matched safely; it is kept, and
    // the fail-closed rule below refuses the VM when exclusions are set.
    if (!disk.RootErr.empty()) {
      res.Unresolved.push_back(BaseName(disk.File) + ": " + disk.RootErr);
      res.Keep.push_back(disk);
      continue;
    }
    std::string key = Key(disk.MatchName());
    if (!wanted.contains(key)) {
      res.Keep.push_back(disk);
      continue;
    }
    // Recorded before the boot test, so an entry naming the boot disk ends in Refused alone and
    // does not set Err as an unmatched one would.
    matched.insert(key);
    if (disk.Boot) {
      res.Refused.push_back(disk.MatchName() + " is the boot disk and cannot be excluded");
      res.Keep.push_back(disk);
    } else {
      res.Excluded.push_back(disk);
    }
  }
  // Walks the entries and not the keys, so that Unmatched keeps the configured order and spelling.
  for (const std::string& entry : exclude) {
    std::string key = Key(entry);
    if (!key.empty() && !matched.contains(key)) res.Unmatched.push_back(entry);
  }
  // Without a real entry, unresolved disks are listed but do not refuse the VM.
  if (!wanted.empty()) res.Err = diskselect_internal::failClosed(res, disks, Normalise(exclude));
  return res;
}

namespace diskselect_internal {

Error failClosed(const Result& res, const std::vector<Disk>& disks,
                 const std::vector<std::string>& configured) {
  std::vector<std::string> problems;
  if (!res.Unmatched.empty()) {
    problems.push_back(
        fmt::format("exclusion {} matches no disk of this VM", QuotedList(res.Unmatched, true)));
  }
  if (!res.Unresolved.empty()) {
    std::string p = fmt::format("the disk chain could not be resolved for {}",
                                QuotedList(res.Unresolved, false));
    if (!configured.empty()) {
      p += fmt::format(", so the configured exclusion(s) {} cannot be applied",
                       QuotedList(configured, false));
    }
    problems.push_back(std::move(p));
  }
  if (problems.empty()) return {};
  std::string attached;
  for (const Disk& disk : disks) {
    if (!attached.empty()) attached += ", ";
    std::string name = BaseName(disk.File);
    attached += name;
    // The root is added only where it tells more than the file name, as in "data_6B1C.avhdx (root
    // data.vhdx)".
    if (!disk.Root.empty() && !platform::EqualFold(disk.Root, name)) {
      attached += " (root " + disk.Root + ")";
    }
  }
  return Errorf(
      "disk exclusions cannot be honoured: {} (attached disks: {}); refusing to back up this VM "
      "rather than upload a disk the configuration excludes",
      fmt::join(problems, "; "), attached);
}

}  // namespace diskselect_internal
}  // namespace vellbrim::diskselect
