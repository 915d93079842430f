// Data runs: where the clusters of a non-resident attribute lie, and a
// reader over the attribute's stream through them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/block_image.h"
#include "ntfs/record.h"

namespace vellbrim::ntfs {

struct run {
  int64_t vcn = 0;
  int64_t lcn = 0;  // -1: sparse
  int64_t clusters = 0;
};

// Runs ascending by vcn.
struct runlist {
  std::vector<run> runs;
  // The run holding vcn; none in a gap, below 0 or at or past total.
  std::optional<run> lookup(int64_t vcn) const;
  // The VCN just past the last run; 0 when empty.
  int64_t total() const;
};

// Decodes mapping pairs starting at lowestVCN. Lengths, VCNs and LCNs that
// would leave 63 bits are refused.
Result<runlist> parseRuns(Bytes pairs, int64_t lowestVCN);

// Reads one non-resident attribute's stream; offset 0 stands for byte base of
// the stream. Sparse runs read as zeros; each run piece is one volume read.
class streamReader : public ImageSource {
 public:
  streamReader() = default;
  streamReader(ImageSource* r, runlist rl, int64_t clusterSize, int64_t base)
      : r_(r), rl_(std::move(rl)), clusterSize_(clusterSize), base_(base) {}

  ReadAtResult ReadAt(std::span<uint8_t> p, uint64_t off) override;
  // total × cluster size; the largest int64 when that does not fit.
  int64_t length() const;
  const runlist& runs() const { return rl_; }

 private:
  ImageSource* r_ = nullptr;
  runlist rl_;
  int64_t clusterSize_ = 0;
  int64_t base_ = 0;
};

}  // namespace vellbrim::ntfs
