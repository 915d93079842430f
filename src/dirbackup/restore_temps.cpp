/*
 * Makes the names of restores' temporary files, reads the owner back out of them and clears away
 * those whose owner is gone. restoreTempName and restoreTempOwner must agree on the form, since
 * removeFrom deletes by what the name says. The counts add up over the folders visited until
 * report logs them.
 */
#include "dirbackup/restore_temps.h"

#include <unistd.h>

#include <charconv>
#include <random>

#include <fmt/format.h>

#include "dirbackup/restore_scratch.h"

namespace vellbrim::dirbackup {
namespace {

constexpr std::string_view kTempLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTempRandom = 6;

bool isTempLetter(char c) { return kTempLetters.find(c) != std::string_view::npos; }

}  // namespace

std::string restoreTempName() {
  // One generator for each thread, seeded at its first use, so concurrent callers need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kTempLetters.size() - 1);
  std::string name = fmt::format("{}{}-", kRestoreTempPrefix, ::getpid());
  for (size_t i = 0; i < kTempRandom; ++i) name += kTempLetters[pick(gen)];
  return name;
}

std::optional<int> restoreTempOwner(std::string_view name) {
  if (!name.starts_with(kRestoreTempPrefix)) return std::nullopt;
  name.remove_prefix(kRestoreTempPrefix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  const std::string_view letters = name.substr(dash + 1);
  if (letters.size() != kTempRandom) return std::nullopt;
  for (char c : letters) {
    if (!isTempLetter(c)) return std::nullopt;
  }
  int pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  // The digits must fill the whole part before the dash and be written as getpid prints them:
  // "12x" ends early, 99999999999 overflows int, and "0" and "042" are refused.
  if (ec != std::errc() || end != name.data() + dash || pid <= 0 || name[0] == '0') {
    return std::nullopt;
  }
  return pid;
}

void staleTemps::removeFrom(const platform::FolderHandle& folder) {
  Result<std::vector<platform::FolderEntry>> entries = folder.List(kRestoreTempPrefix);
  if (!entries) return;
  for (const platform::FolderEntry& e : *entries) {
    const std::optional<int> owner = restoreTempOwner(e.name);
    if (!e.regular || !owner || !surelyGone(*owner, e.modified)) continue;
    // Gone meanwhile (another restore tidying at once) is no matter.
    if (folder.Remove(e.name)) continue;
    // Counted only after the removal succeeded, so two restores tidying together do not both claim
    // a file.
    ++files;
    bytes += e.size;
  }
}

void staleTemps::report(const Logger& log) const {
  if (files == 0) return;
  log.Info("removed the temporary files of earlier restores that were stopped",
           {{"files", files}, {"bytes", bytes}, {"mib", static_cast<double>(bytes) / 1048576.0}});
}

}  // namespace vellbrim::dirbackup
