// A VM folder of the local store: "vm.json" naming the VM, "points.json"
// listing its restore points, and one disk folder per virtual disk.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "local/disk.h"
#include "local/store_format.h"
#include "local/target.h"

namespace vellbrim::local {

// Used by one task at a time.
class VM {
 public:
  VMMeta Meta() const { return meta_; }
  const std::vector<Point>& PointList() const { return points_.Generations; }
  // The VM folder joined with key.
  std::string DiskDir(std::string_view key) const;
  // A new disk store in DiskDir(key).
  Result<Disk> CreateDisk(std::string_view key);
  // A new disk store in the folder name, recording key in "store.json".
  Result<Disk> CreateDiskAt(std::string_view folder, std::string_view key);
  // The disk in the folder name (its key, or the folder it was created in).
  Result<Disk> OpenDisk(std::string_view name);
  // Adds p, keeps the list by ascending generation and saves it.
  [[nodiscard]] Error RecordPoint(const Point& p);
  // Writes "points.json" through "points.json.tmp".
  [[nodiscard]] Error savePoints();

 private:
  friend Result<VM> CreateVM(std::shared_ptr<Target>, std::string_view, std::string_view,
                             std::string_view);
  friend Result<VM> OpenVM(std::shared_ptr<Target>, std::string_view);
  VM(std::shared_ptr<Target> t, std::string dir, VMMeta meta, Points points)
      : t_(std::move(t)), dir_(std::move(dir)), meta_(std::move(meta)), points_(std::move(points)) {}

  std::shared_ptr<Target> t_;
  std::string dir_;
  VMMeta meta_;
  Points points_;
};

// Makes the folder dir with "vm.json" and an empty "points.json".
Result<VM> CreateVM(std::shared_ptr<Target> t, std::string_view dir, std::string_view name,
                    std::string_view store_id);
// Opens the folder dir. A missing folder or "vm.json" matches
// ErrTargetAbsent; only a missing "points.json" counts as no points, any
// other failure to read it fails the open.
Result<VM> OpenVM(std::shared_ptr<Target> t, std::string_view dir);

}  // namespace vellbrim::local
