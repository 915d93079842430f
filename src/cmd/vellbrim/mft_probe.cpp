/*
 * Lists one folder's files twice, from the volume's $MFT and by a directory walk, and prints a
 * JSON report comparing the two lists. mftProbeCommand resolves the folder to a device and a path
 * on that volume, runs enumerateMFT and then walkFiles, and hands both results with their timings
 * to one report. A side that fails is recorded in the report instead of ending the command, so the
 * other side's figures are still printed.
 */
#include "cmd/vellbrim/mft_probe.h"

#include <algorithm>
#include <chrono>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "cmd/vellbrim/common.h"
#include "core/flags.h"
#include "ntfs/device.h"
#include "platform/dirwalk.h"

namespace vellbrim::cli {
namespace {

using steady = std::chrono::steady_clock;

}  // namespace

Result<mftListing> enumerateMFT(const std::string& device, const std::string& subdir) {
  auto dev = ntfs::OpenDevice(device);
  if (!dev) return Fail(dev.error());
  Result<ntfs::Volume> vol = ntfs::Volume::Open(**dev);
  (void)(*dev)->Close();  // read-only: nothing a failed close could lose
  // The close comes before this check so that a failed open releases the device too. Files then
  // runs with the device already closed and has to work from what Open read.
  if (!vol) return Fail(vol.error());
  ntfs::FilesResult files = vol->Files(subdir);
  if (files.err) return Fail(files.err);
  return mftListing{std::move(files.files), files.stats};
}

Result<std::vector<ntfs::Observation>> walkFiles(const std::string& root) {
  std::vector<ntfs::Observation> out;
  Error err = platform::WalkDir(root, [&](const platform::WalkEntry& e) -> Error {
    // An unreadable entry is passed back as an error with its path rather than skipped, because a
    // silent gap would look like a difference between the two lists.
    if (e.err) return e.err.Wrapf("walk {}", e.path);
    if (e.kind != platform::EntryKind::kRegular) return {};
    Result<platform::EntryStat> st = platform::StatEntry(e.path);
    if (!st) return st.error().Wrapf("stat {}", e.path);
    // The path below the root, "/"-joined as the $MFT side names it.
    size_t from = e.path.find_first_not_of("\\/", std::min(e.path.size(), root.size()));
    // With root E:\Shared, the entry E:\Shared\a\b.txt becomes a\b.txt here and a/b.txt after the
    // replace, so both lists can be matched by path.
    std::string rel = from == std::string::npos ? std::string() : e.path.substr(from);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (rel.empty()) rel.push_back('.');  // the root itself is a file
    out.push_back(ntfs::Observation{std::move(rel), st->size, ntfs::timeOf(st->mod_time)});
    return {};
  });
  if (err) return Fail(err);
  std::sort(out.begin(), out.end(),
            [](const ntfs::Observation& a, const ntfs::Observation& b) { return a.Path < b.Path; });
  return out;
}

int mftProbeCommand(const Args& args) {
  FlagSet fs("mft-probe");
  std::string* root = fs.String("root", "", "directory to enumerate, e.g. E:\\Shared Files");
  std::string* device = fs.String(
      "device", "",
      "device to read instead of the one holding -root (e.g. "
      "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3)");
  int* diff = fs.Int("diff", 20, "how many examples of each difference to print");
  if (Error err = parseFlagsOnly(fs, args, "use -root <dir>")) return flagExitCode(err);
  if (root->empty()) {
    std::cerr << "mft-probe: -root is required, e.g. -root E:\\Shared Files\n";
    return 1;
  }
  // A negative -diff counts as 0.
  int limit = std::max(*diff, 0);

  std::string dev = *device;
  std::string rel;
  // The lookup runs even when -device is given, because it also yields the folder's path on the
  // volume. A given device replaces just the device part; without one, a failed lookup ends the
  // command.
  Result<ntfs::DevicePath> found = ntfs::DeviceForPath(*root);
  if (found) {
    rel = found->relative;
    if (dev.empty()) dev = found->device;
  } else if (dev.empty()) {
    fmt::print(std::cerr, "mft-probe: {}\n", found.error());
    return 1;
  }

  ntfs::Report report = ntfs::NewReport(*root, dev);
  auto start = steady::now();
  Result<mftListing> listing = enumerateMFT(dev, rel);
  if (listing) {
    report.SetVolume(listing->files, listing->stats, steady::now() - start);
  } else {
    report.SetVolumeError(listing.error(), steady::now() - start);
  }
  start = steady::now();
  Result<std::vector<ntfs::Observation>> walk = walkFiles(*root);
  if (walk) {
    report.SetWalk(*walk, steady::now() - start);
  } else {
    report.SetWalkError(walk.error(), steady::now() - start);
  }
  // A failed side takes part in the comparison as an empty list.
  std::vector<ntfs::Observation> mft = listing ? ntfs::Observations(listing->files) : std::vector<ntfs::Observation>{};
  bool same = report.Compare(mft, walk ? *walk : std::vector<ntfs::Observation>{}, limit);
  Result<std::string> doc = report.JSON();
  if (!doc) {
    fmt::print(std::cerr, "mft-probe: {}\n", doc.error());
    return 1;
  }
  std::cout << *doc;
  // Failure is checked after the report is printed and outranks the comparison: 1 for a side that
  // failed, 3 for lists that differ, 0 for a match.
  if (!listing || !walk) return 1;
  return same ? 0 : 3;
}

}  // namespace vellbrim::cli
