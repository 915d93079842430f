#include "platform/virtdisk.h"

#include <mutex>

#include "platform/virtdisk_standin.h"

namespace vellbrim::platform {
namespace {

struct Current {
  std::mutex mu;
  std::shared_ptr<VirtDisk> api;
};

Current& TheCurrent() {
  static Current* c = new Current{};
  return *c;
}

}  // namespace

std::shared_ptr<VirtDisk> CurrentVirtDisk() {
  Current& c = TheCurrent();
  std::lock_guard lock(c.mu);
  if (!c.api) c.api = std::make_shared<StandInVirtDisk>();
  return c.api;
}

ScopedVirtDisk::ScopedVirtDisk(std::shared_ptr<VirtDisk> api) {
  Current& c = TheCurrent();
  std::lock_guard lock(c.mu);
  previous_ = std::move(c.api);
  c.api = std::move(api);
}

ScopedVirtDisk::~ScopedVirtDisk() {
  Current& c = TheCurrent();
  std::lock_guard lock(c.mu);
  c.api = std::move(previous_);
}

}  // namespace vellbrim::platform
