#include "platform/virtdisk.h"

#include "platform/virtdisk_standin.h"

namespace vellbrim::platform {

ApiSlot<VirtDisk>& VirtDiskSlot() {
  static StandInVirtDisk* standin = new StandInVirtDisk();
  static ApiSlot<VirtDisk> slot(*standin);
  return slot;
}

}  // namespace vellbrim::platform
