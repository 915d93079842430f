/*
 * Creates, opens and updates a VM folder through its Target, holding the VM's identity and its
 * list of points as two JSON documents. CreateVM writes vm.json before points.json, and OpenVM
 * requires the first but accepts a missing second, so a folder left between the two writes opens
 * with no points. Disk calls go on to the disk functions with the store id held in meta_.
 */
#include "local/vm.h"

#include <algorithm>

#include "core/clock.h"
#include "local/store_files.h"

namespace vellbrim::local {

Result<VM> CreateVM(std::shared_ptr<Target> t, std::string_view dir, std::string_view name,
                    std::string_view store_id) {
  if (Error e = t->MkdirAll(dir)) return Fail(e);
  VMMeta meta{.Format = FormatVersion,
              .Name = std::string(name),
              .StoreID = std::string(store_id),
              .Created = Now()};
  if (Error e = replaceFile(*t, storeName(dir, "vm.json"), bytesOf(mustJSON(meta)))) {
    return Fail(e);
  }
  // The target and the metadata are moved into the VM here, so the steps that use t or meta must
  // come before this line.
  VM vm(std::move(t), std::string(dir), std::move(meta), {});
  if (Error e = vm.savePoints()) return Fail(e);
  return vm;
}

Result<VM> OpenVM(std::shared_ptr<Target> t, std::string_view dir) {
  Result<std::string> vm_json = readDocument(*t, storeName(dir, "vm.json"));
  if (!vm_json) return Fail(vm_json.error());
  VMMeta meta;
  if (Error e = unmarshalJSON(*vm_json, meta)) return Fail(badJSON("vm.json", e));
  Points points;
  Result<std::string> points_json = readDocument(*t, storeName(dir, "points.json"));
  if (points_json) {
    if (Error e = unmarshalJSON(*points_json, points)) return Fail(badJSON("points.json", e));
  } else if (!Is(points_json.error(), ErrTargetAbsent)) {
    // Treating it as empty would let the next point overwrite the list.
    return Fail(points_json.error().Wrap("local: read points.json"));
  }
  return VM(std::move(t), std::string(dir), std::move(meta), std::move(points));
}

std::string VM::DiskDir(std::string_view key) const { return storeName(dir_, key); }

Result<Disk> VM::CreateDisk(std::string_view key) {
  return local::CreateDisk(t_, DiskDir(key), meta_.StoreID, key);
}

Result<Disk> VM::CreateDiskAt(std::string_view folder, std::string_view key) {
  return local::CreateDisk(t_, storeName(dir_, folder), meta_.StoreID, key);
}

Result<Disk> VM::OpenDisk(std::string_view name) { return local::OpenDisk(t_, DiskDir(name)); }

Error VM::RecordPoint(const Point& p) {
  // The sort is stable, so a new point lands after those of equal generation: recording 3 after 5
  // gives 3, 5. The list in memory has already changed if the save then fails.
  points_.Generations.push_back(p);
  std::stable_sort(points_.Generations.begin(), points_.Generations.end(),
                   [](const Point& a, const Point& b) { return a.Gen < b.Gen; });
  return savePoints();
}

Error VM::savePoints() {
  return replaceFile(*t_, storeName(dir_, "points.json"), bytesOf(mustJSON(points_)));
}

}  // namespace vellbrim::local
