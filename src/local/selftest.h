// The store's end-to-end self-test on a real volume: three generations of a
// small disk written, read back, interrupted and recovered, pruned, with the
// cost of a flushed write and a check that zero blocks become holes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "local/disk.h"

namespace vellbrim::local {

// Receives each finished log line.
using LogFunc = std::function<void(std::string_view line)>;

// Runs every step under store_root in a folder of its own, removed on every
// way out unless keep is set. The error names the step that failed.
[[nodiscard]] Error SelfTest(std::string_view store_root, bool keep, const LogFunc& log);

// The in-memory change set of the test. ReadBlock never fails: bytes past
// the image read as zeros.
class memChange : public ChangeSet {
 public:
  memChange(std::string img, std::optional<std::vector<uint64_t>> dirty, std::string rct)
      : img_(std::move(img)), size_(img_.size()), dirty_(std::move(dirty)), rct_(std::move(rct)) {}
  std::optional<std::vector<uint64_t>> DirtyBlocks() override { return dirty_; }
  std::string RCTID() override { return rct_; }
  [[nodiscard]] Error ReadBlock(uint64_t i, std::span<uint8_t> buf) override;
  uint64_t Size() override { return size_; }

 private:
  std::string img_;
  uint64_t size_;
  std::optional<std::vector<uint64_t>> dirty_;
  std::string rct_;
};

// blocks × 4 MiB bytes, the last block tail bytes long when tail > 0; fill
// sets the bytes of each block in turn.
std::string selImage(int blocks, uint64_t tail,
                     const std::function<void(int i, std::span<uint8_t> block)>& fill);
// Reads generation g whole and compares it with want.
[[nodiscard]] Error comparePoint(Disk& d, uint64_t g, std::string_view want);
// Times ten flushed 4 MiB writes of "flush-probe.bin" at the target root.
[[nodiscard]] Error measureFlush(Target& t, const LogFunc& log);
// Checks that the first of Z:, Y:, X: that does not exist is reported as
// absent. drive is the drive probed, "" when all three exist.
[[nodiscard]] Error probeAbsentVolume(std::string& drive);
// 2n lowercase hex digits from the system's random source; zeros when it fails.
std::string randomHex(size_t n);
// The bytes a file occupies on its volume.
Result<int64_t> allocBytes(const std::string& path);
double mib(int64_t bytes);
// MiB per second; 0 for a duration not above 0.
double rate(int64_t bytes, Duration d);
// Removes name and, where it lists, its entries first. An absent name is
// not an error.
[[nodiscard]] Error removeAll(Target& t, std::string_view name);

}  // namespace vellbrim::local
