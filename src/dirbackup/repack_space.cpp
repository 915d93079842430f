// The restore points a repack carries and the space it needs: a second
// set beside the job's folder, and room for catalogue snapshots in the
// scratch folder.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "core/syserror.h"
#include "core/text.h"
#include "dirbackup/layout.h"
#include "dirbackup/repack_path.h"
#include "dirbackup/repack_plan.h"
#include "dirbackup/space.h"
#include "platform/volumes.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

// The shift is done on int64_t because 10 << 30 does not fit a 32-bit int. The floor decides up to
// 100 GiB, where a tenth reaches the same 10 GiB.
constexpr int64_t kHeadroomFloor = int64_t{10} << 30;

// n plus its headroom, a tenth of it but at least 10 GiB; 0 for nothing.
int64_t WithHeadroom(int64_t n) {
  // A negative n is answered like zero, so an empty need does not turn into a demand for 10 GiB.
  // Otherwise 50 GiB becomes 60 GiB by the floor, and 200 GiB becomes 220 GiB by the tenth.
  if (n <= 0) return 0;
  return addSaturating(n, std::max(n / 10, kHeadroomFloor));
}

}  // namespace

// Works out both needs from one pass over the catalogues. With a 2 GiB working catalogue, restore
// points of 1 and 3 GiB and a total of 100 GiB, the set takes 2 + 100 + 4 = 106 GiB and the
// largest snapshot 3 GiB. On a shared volume that makes 109 GiB, or 119.9 GiB with headroom; the
// scratch need is 13 GiB either way.
RepackSpace repackSpaceFor(int64_t working, const std::vector<RepackCatalogue>& catalogues,
                           int64_t total, bool scratchOnSameVolume) {
  // Starting from the working catalogue keeps the scratch need right when there are no restore
  // points, or only smaller ones.
  int64_t largest = working;
  int64_t catalogueBytes = 0;
  for (const RepackCatalogue& c : catalogues) {
    largest = std::max(largest, c.Bytes);
    catalogueBytes = addSaturating(catalogueBytes, c.Bytes);
  }
  int64_t x = addSaturating(addSaturating(working, total), catalogueBytes);
  // The snapshot's share goes in before the headroom, so a shared volume is charged one margin on
  // the whole sum and not a second floor of 10 GiB.
  if (scratchOnSameVolume) x = addSaturating(x, largest);
  return RepackSpace{.RequiredBytes = WithHeadroom(x), .ScratchNeed = WithHeadroom(largest)};
}

// Uses the error_code overload, so a missing temporary folder comes back as an error and not as an
// exception. The host path is cleaned before it is mapped to its Windows form.
Result<std::string> systemTempDir() {
  std::error_code ec;
  std::filesystem::path host = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail(Error::New(fmt::format("find the temporary folder: {}", ec.message())));
  std::string h = platform::CleanPath(host.string());
  Result<std::string> w = platform::WindowsPathOf(h);
  if (!w) return Fail(Errorf("cannot tell which volume {} is on", h));
  return *w;
}

// Sorts the folder's entries into plan.Catalogues and plan.Ignored and sums the sizes. It appends
// without clearing, so it expects a plan these were not yet filled in, and it must run before
// probeSpace, which reads plan.Catalogues.
Error repackState::readCatalogues() {
  const std::string dir = platform::JoinPath(plan.JobDir, "catalog");
  Result<std::vector<FileInfo>> entries = readDir(dest, dir);
  if (!entries) {
    if (Is(entries.error(), ErrNotExist)) {
      log.Warn("the job directory holds no catalogue folder, so the new set will carry only its "
               "working catalogue copy",
               {{"dir", dir}});
      return {};
    }
    return entries.error().Wrap(fmt::format("list the restore points in {}", dir));
  }
  for (const FileInfo& e : *entries) {
    const std::string& n = e.Name;
    // Only a regular file, by the entry's own type, is a restore point or a
    // journal: a pipe would block the copy and a link would bring in a file
    // from elsewhere.
    if (!e.IsRegular() || n.ends_with("-shm")) {
      plan.Ignored.push_back(n);
    } else if (n.ends_with("-wal") || n.ends_with("-journal")) {
      // An empty journal has nothing to add to the database beside it, so only one with content
      // stops the repack.
      if (e.Size > 0) {
        return Errorf("the restore points in {} include {} ({} bytes), which is a SQLite journal "
                      "holding rows that the copy beside it does not: that copy is mid-write or was "
                      "left half-written, so it is refused rather than copied as a restore point",
                      dir, n, e.Size);
      }
      plan.Ignored.push_back(n);
    } else if (PartialCatalogueTime(n)) {
      plan.Catalogues.push_back({.Name = n, .Bytes = e.Size, .Partial = true});
    } else if (CatalogueTime(n)) {
      plan.Catalogues.push_back({.Name = n, .Bytes = e.Size, .Partial = false});
    } else {
      plan.Ignored.push_back(n);
    }
  }
  // Ordering by name makes the plan independent of the order in which the directory lists its
  // entries.
  std::sort(plan.Catalogues.begin(), plan.Catalogues.end(),
            [](const RepackCatalogue& a, const RepackCatalogue& b) { return a.Name < b.Name; });
  for (const RepackCatalogue& c : plan.Catalogues) {
    plan.CatalogueBytes = addSaturating(plan.CatalogueBytes, c.Bytes);
  }
  if (plan.Catalogues.empty()) {
    log.Warn("the job directory holds no restore point, so the new set will carry only its working "
             "catalogue copy",
             {{"dir", dir}});
  }
  return {};
}

// Fills the plan's space figures. Too little room at the destination is no error here and shows
// only as Fits being false, while too little scratch space fails the call.
Error repackState::probeSpace() {
  Result<FileInfo> working = stat(nullptr, opt.Catalogue);
  if (!working) return working.error();
  int64_t w = working->Size;
  // A WAL can hold committed pages that the main file lacks, so its size counts towards the
  // snapshot. If it cannot be read, the main file's size stands alone.
  if (Result<FileInfo> wal = stat(nullptr, opt.Catalogue + "-wal"); wal) w = addSaturating(w, wal->Size);
  plan.WorkingCatalogueBytes = w;

  std::string scratch = opt.ScratchDir;
  // Kept for later and not returned at once, so the destination's figures reach the plan before
  // the call fails on the scratch folder.
  Error scratchErr;
  if (TrimSpace(scratch).empty()) {
    Result<std::string> tmp = systemTempDir();
    if (tmp) {
      scratch = *tmp;
    } else {
      scratchErr = tmp.error();
    }
  }
  const std::string parent = platform::Dir(plan.OutDir);
  RepackSpace need = repackSpaceFor(w, plan.Catalogues, plan.Total,
                                    !scratchErr && sameRepackVolume(scratch, parent));
  plan.RequiredBytes = need.RequiredBytes;
  plan.ScratchNeed = need.ScratchNeed;

  Result<FreeBytes> free = freeBytes(dest, parent);
  if (!free) return free.error().Wrap(fmt::format("read the free space of {}", parent));
  plan.FreeBytes = free->free;
  plan.FreeWhere = free->where;
  // Testing for a positive need first keeps a negative number from turning into a huge unsigned
  // one in the cast.
  plan.Fits = plan.RequiredBytes > 0 && plan.FreeBytes >= static_cast<uint64_t>(plan.RequiredBytes);

  Result<FreeBytes> sfree = scratchErr ? Result<FreeBytes>(Fail(scratchErr)) : repackFreeSpace(scratch);
  if (!sfree) {
    return sfree.error().Wrap(fmt::format("read the free space of the snapshot directory {}", scratch));
  }
  plan.ScratchFree = sfree->free;
  plan.ScratchWhere = sfree->where;
  if (plan.ScratchNeed > 0 && plan.ScratchFree < static_cast<uint64_t>(plan.ScratchNeed)) {
    return Errorf("the snapshot directory {} needs {} for the catalogue snapshots this repack takes "
                  "and only {} is free: nothing was created",
                  scratch, HumanBytes(plan.ScratchNeed),
                  HumanBytes(static_cast<int64_t>(std::min<uint64_t>(
                      plan.ScratchFree, std::numeric_limits<int64_t>::max()))));
  }
  return {};
}

}  // namespace vellbrim::dirbackup
