// A disk image restored into memory, so that a test can compare it with
// the data it backed up.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "core/block_image.h"
#include "core/error.h"

namespace vellbrim::testsupport {

class MemoryImage : public WriterAt {
 public:
  explicit MemoryImage(size_t size) : data(size, '\0') {}
  Error WriteAt(std::span<const uint8_t> d, uint64_t offset) override {
    std::lock_guard lock(mu_);
    if (offset > data.size() || d.size() > data.size() - offset) {
      return Error::New("write past the end");
    }
    std::copy(d.begin(), d.end(), data.begin() + static_cast<ptrdiff_t>(offset));
    return {};
  }
  std::string data;

 private:
  std::mutex mu_;
};

}  // namespace vellbrim::testsupport
