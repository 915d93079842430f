// A storage target held in memory that loses what a power cut loses. Every
// write, cut and zeroing of a file is held until that file is flushed;
// creating, removing and renaming take effect at once, as the store's
// targets promise. A test arms a cut after the n-th write call: from then on
// every call fails, as on a host without power, and Restart brings the files
// back as the disk would hold them.
//
//   auto t = base->Clone();
//   t->CutAfter(k);
//   (void)disk.Apply(...);        // fails once the power is gone
//   t->Restart(std::nullopt);     // unflushed writes dropped
//   ... recover and read the store through t ...
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "local/target.h"

namespace vellbrim::powercut {

// Every call once the power is gone.
inline const Error ErrPowerCut = Error::Sentinel("powercut: the power is off");

class PowerCutTarget final : public local::Target {
 public:
  // The power goes once the n-th write call from now has taken effect. Write
  // calls are file writes, cuts, zeroings and flushes, and folder and name
  // changes.
  void CutAfter(uint64_t n);
  bool Down() const { return down_; }
  // The files as the disk holds them after the cut: without seed every
  // unflushed write is lost; with one, a random subset of each file's
  // unflushed writes landed, in their order. The power is back on and no
  // cut is armed.
  void Restart(std::optional<uint64_t> seed);
  // An independent copy of the files, flushed and unflushed parts alike.
  std::shared_ptr<PowerCutTarget> Clone() const;

  Result<std::unique_ptr<local::File>> Create(std::string_view name) override;
  bool Exists(std::string_view name) override;
  Result<std::vector<std::string>> List(std::string_view name) override;
  [[nodiscard]] Error MkdirAll(std::string_view name) override;
  Result<std::unique_ptr<local::File>> Open(std::string_view name) override;
  [[nodiscard]] Error Remove(std::string_view name) override;
  [[nodiscard]] Error Rename(std::string_view old_name, std::string_view new_name) override;

  // Internals, reached by the target's files.
  // One held change of a file's bytes.
  struct Change {
    enum Kind { kWrite, kTruncate, kZero } kind;
    int64_t off;
    int64_t len;  // the new size for kTruncate
    std::string data;
  };
  // The two states of a file share their bytes, and so do clones, until
  // one of them changes.
  struct Node {
    std::shared_ptr<std::string> durable = std::make_shared<std::string>();  // on the disk
    std::shared_ptr<std::string> live = durable;  // as the running program sees it
    std::vector<Change> held;                     // since the last flush, in order
  };

  // The gate of every call: fails once the power is gone, and counts the
  // write calls, the last of which may bring the cut.
  [[nodiscard]] Error enter(bool write);
  // Applies c to bytes.
  static void apply(std::string& bytes, const Change& c);

 private:
  std::map<std::string, std::shared_ptr<Node>> files_;
  std::set<std::string> dirs_{""};
  uint64_t writes_ = 0;
  std::optional<uint64_t> cut_at_;
  bool down_ = false;
};

}  // namespace vellbrim::powercut
