#include "cmd/vellbrim/mft_probe.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "core/flags.h"
#include "core/syserror.h"
#include "ntfs/device.h"
#include "platform/winpath.h"

namespace vellbrim::cli {
namespace {

using steady = std::chrono::steady_clock;

// Entries of one host folder in lexical order.
Result<std::vector<std::string>> readDir(const std::string& host) {
  DIR* d = ::opendir(host.c_str());
  if (d == nullptr) return Fail(Error::Of(SysError{errno}));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::Of(SysError{err}));
  std::sort(names.begin(), names.end());
  return names;
}

// Walks host folder dir (shown as shown) whose files are rel/... below the
// root.
Error walkInto(const std::string& host, const std::string& shown, const std::string& rel,
               std::vector<ntfs::Observation>& out) {
  Result<std::vector<std::string>> names = readDir(host);
  if (!names) return names.error().Wrapf("walk {}", shown);
  for (const std::string& name : *names) {
    std::string h = host + "/" + name;
    std::string s = platform::JoinPath(shown, name);
    std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::lstat(h.c_str(), &st) != 0) return Error::Of(SysError{errno}).Wrapf("stat {}", s);
    if (S_ISDIR(st.st_mode)) {
      if (Error err = walkInto(h, s, r, out)) return err;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    std::replace(r.begin(), r.end(), '\\', '/');
    out.push_back(ntfs::Observation{r, static_cast<int64_t>(st.st_size), ntfs::timeOfTimespec(st.st_mtim)});
  }
  return {};
}

}  // namespace

Result<mftListing> enumerateMFT(const std::string& device, const std::string& subdir) {
  auto dev = ntfs::OpenDevice(device);
  if (!dev) return Fail(dev.error());
  Result<ntfs::Volume> vol = ntfs::Volume::Open(**dev);
  (void)(*dev)->Close();  // read-only: nothing a failed close could lose
  if (!vol) return Fail(vol.error());
  ntfs::FilesResult files = vol->Files(subdir);
  if (files.err) return Fail(files.err);
  return mftListing{std::move(files.files), files.stats};
}

Result<std::vector<ntfs::Observation>> walkFiles(const std::string& root) {
  Result<std::string> host = platform::HostFile(root);
  if (!host) return Fail(host.error().Wrapf("walk {}", root));
  std::vector<ntfs::Observation> out;
  if (Error err = walkInto(*host, root, "", out)) return Fail(err);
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
  if (Error err = fs.Parse(args)) return Is(err, ErrHelp) ? 0 : 2;
  if (root->empty()) {
    std::cerr << "mft-probe: -root is required, e.g. -root E:\\Shared Files\n";
    return 1;
  }
  int limit = std::max(*diff, 0);

  std::string dev = *device;
  std::string rel;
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
  std::vector<ntfs::Observation> mft = listing ? ntfs::Observations(listing->files) : std::vector<ntfs::Observation>{};
  bool same = report.Compare(mft, walk ? *walk : std::vector<ntfs::Observation>{}, limit);
  Result<std::string> doc = report.JSON();
  if (!doc) {
    fmt::print(std::cerr, "mft-probe: {}\n", doc.error());
    return 1;
  }
  std::cout << *doc;
  if (!listing || !walk) return 1;
  return same ? 0 : 3;
}

}  // namespace vellbrim::cli
