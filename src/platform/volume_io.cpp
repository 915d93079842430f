#include "platform/volume_io.h"

#include <mutex>

namespace vellbrim::platform {
namespace {

struct Current {
  std::mutex mu;
  std::shared_ptr<VolumeIo> io;
};

Current& TheCurrent() {
  static Current c;
  return c;
}

}  // namespace

std::shared_ptr<VolumeIo> CurrentVolumeIo() {
  Current& c = TheCurrent();
  std::lock_guard lock(c.mu);
  if (!c.io) c.io = NewHostVolumeIo();
  return c.io;
}

ScopedVolumeIo::ScopedVolumeIo(std::shared_ptr<VolumeIo> io) {
  Current& c = TheCurrent();
  std::lock_guard lock(c.mu);
  previous_ = std::move(c.io);
  c.io = std::move(io);
}

ScopedVolumeIo::~ScopedVolumeIo() {
  Current& c = TheCurrent();
  std::lock_guard lock(c.mu);
  c.io = std::move(previous_);
}

UniqueHandle& UniqueHandle::operator=(UniqueHandle&& o) noexcept {
  if (this != &o) {
    (void)Close();
    io_ = std::move(o.io_);
    h_ = o.h_;
    o.io_.reset();
  }
  return *this;
}

UniqueHandle::~UniqueHandle() { (void)Close(); }

Error UniqueHandle::Close() {
  if (!io_) return {};
  // Emptying io_ first marks the handle closed even if this close fails.
  std::shared_ptr<VolumeIo> io = std::move(io_);
  io_.reset();
  return io->Close(h_);
}

}  // namespace vellbrim::platform
