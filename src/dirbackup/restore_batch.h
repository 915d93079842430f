// The files of a tree restore, published in batches: each file is written
// to its new file and left open, or, while small, held in memory; a batch's
// held files are written to their new files by its commit, then all its new
// files are flushed from several threads at once, then renamed over their
// targets in the order they came, given their times and security through
// their own descriptors, and the folders that changed are flushed. Every
// file is made and renamed through a handle of its folder, which the batch
// holds until the file is published. A name so holds its old file or the whole new one, and a
// file counts as restored only once its batch is on disk. One batch is
// committed on a thread of its own while the next is written; batches are
// committed one after another, in order.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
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
  // sec null applies no owner or ACL; while a commit runs, only the batch
  // uses it. mask is the umask held files are created with.
  treeBatch(restoreSecurity* sec, uint32_t mask) : sec_(sec), mask_(mask) {}
  treeBatch(const treeBatch&) = delete;
  treeBatch& operator=(const treeBatch&) = delete;
  // Waits for a commit under way; files not committed are removed.
  ~treeBatch() = default;

  // Takes a written file of row, holding bytes.
  void add(restoredFile out, const File& row, int64_t bytes);
  // Takes the whole checked content of row, whose new file the commit
  // makes in folder, to be published as name.
  void hold(sharedFolder folder, std::string name, std::string content, const File& row);
  // A folder whose entries changed (a folder made in it): flushed with the
  // batch.
  void touched(sharedFolder folder) { folders_.insert(std::move(folder)); }
  // Whether the batch is due to be submitted.
  bool full() const;
  // The files and bytes added and not yet known to be committed.
  int64_t files() const { return static_cast<int64_t>(files_.size()) + flightFiles_; }
  int64_t bytes() const { return bytes_ + flightBytes_; }
  // Waits for the commit under way and starts committing the files added
  // since; the finished commit's outcome. After a failed commit the files
  // added since are removed, not committed.
  BatchCommit submit();
  // Waits for the commit under way, then commits the files added since;
  // the outcome of both.
  BatchCommit finish();

 private:
  struct pending {
    // Empty for a held file until the commit writes it.
    std::optional<restoredFile> out;
    File row;
    int64_t bytes = 0;
    // A held file's folder, name and content.
    sharedFolder folder;
    std::string name;
    std::string content;
  };
  // Writes a held file to its new file.
  Error write(pending& p) const;
  struct batch {
    std::vector<pending> files;
    std::set<sharedFolder> folders;
  };

  // Takes the files and folders added so far.
  batch take();
  // Publishes b. On an error, the files before the failing one are
  // published and the rest removed.
  BatchCommit commit(batch b);
  // The outcome of the commit under way, once it ended.
  BatchCommit wait();

  restoreSecurity* sec_;
  uint32_t mask_;
  std::vector<pending> files_;
  std::set<sharedFolder> folders_;
  int64_t bytes_ = 0;
  int64_t held_ = 0;  // of bytes_, the content held in memory
  // The commit under way, which fills running_, and what it holds.
  BatchCommit running_;
  int64_t flightFiles_ = 0;
  int64_t flightBytes_ = 0;
  std::jthread committer_;
};

}  // namespace vellbrim::dirbackup
