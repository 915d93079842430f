// The files of a tree restore, published in batches: each file is written
// to its new file and left open; a batch's new files are flushed from
// several threads at once, then renamed over their targets in the order
// they came, given their times and security, and the folders that changed
// are flushed. A name so holds its old file or the whole new one, and a
// file counts as restored only once its batch is on disk.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "dirbackup/catalog.h"
#include "dirbackup/restore_output.h"
#include "dirbackup/restore_security.h"

namespace vellbrim::dirbackup {

// What one commit published, in the order the files came, and its error.
struct BatchCommit {
  int64_t files = 0;
  int64_t bytes = 0;
  Error err;
};

class treeBatch {
 public:
  // sec null applies no owner or ACL.
  explicit treeBatch(restoreSecurity* sec) : sec_(sec) {}

  // Takes a written file of row, to be published at target (the path in
  // the restore's own form), holding bytes.
  void add(restoredFile out, const File& row, std::string target, int64_t bytes);
  // A folder whose entries changed (a folder made in it): flushed with the
  // batch.
  void touched(std::string hostFolder) { folders_.insert(std::move(hostFolder)); }
  // Whether the batch is due to be committed.
  bool full() const;
  // The files and bytes added since the last commit.
  int64_t files() const { return static_cast<int64_t>(files_.size()); }
  int64_t bytes() const { return bytes_; }
  // Publishes every file added since the last commit. On an error, the
  // files before the failing one are published and the rest removed.
  BatchCommit commit();

 private:
  struct pending {
    restoredFile out;
    File row;
    std::string target;
    int64_t bytes = 0;
  };

  restoreSecurity* sec_;
  std::vector<pending> files_;
  std::set<std::string> folders_;
  int64_t bytes_ = 0;
};

}  // namespace vellbrim::dirbackup
