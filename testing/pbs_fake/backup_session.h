// One backup-protocol session: writes one snapshot of one group, holding
// the group's lock until the connection ends. Without "finish" the snapshot
// is removed when the connection ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/error.h"
#include "pbs/digest.h"
#include "testing/pbs_fake/datastore.h"
#include "testing/pbs_fake/faults.h"
#include "testing/pbs_fake/fixed_writer.h"
#include "testing/pbs_fake/handler.h"

namespace vellbrim::pbsfake {

class BackupSession : public Session {
 public:
  // The snapshot folder exists and the group lock is held; both pass to the
  // session. last is the time of the group's newest finished snapshot that
  // did not fail verification.
  BackupSession(std::shared_ptr<Datastore> ds, std::shared_ptr<Faults> faults, SnapshotKey snap,
                std::optional<int64_t> last, bool benchmark);
  ~BackupSession() override;

  Response Call(const Request& req) override;
  void Closed() override;

 private:
  struct Writer {
    std::string name;
    FixedIndexWriter index;
    bool incremental = false;
    uint64_t chunk_count = 0;  // appended entries
    int small_chunks = 0;
  };
  struct UploadStats {
    uint64_t count = 0;
    uint64_t size = 0;
    uint64_t compressed_size = 0;
    uint64_t duplicates = 0;
  };

  Result<Response> Dispatch(const Request& req);
  Result<Response> Previous(const Request& req);
  Result<Response> PreviousBackupTime(const Request& req);
  Result<Response> CreateFixedIndex(const Request& req);
  Result<Response> AppendFixedIndex(const Request& req);
  Result<Response> FixedChunk(const Request& req, bool* drop);
  Result<Response> CloseFixedIndex(const Request& req);
  Result<Response> UploadBlob(const Request& req);
  Result<Response> Finish(const Request& req);
  // Fails once the session has finished; mu_ held.
  Error EnsureUnfinished() const;

  std::shared_ptr<Datastore> ds_;
  std::shared_ptr<Faults> faults_;
  const SnapshotKey snap_;
  const std::optional<int64_t> last_;
  const bool benchmark_;

  std::mutex mu_;
  // Chunks this session may reference, with their plain sizes.
  std::unordered_map<pbs::Digest, uint64_t> known_;
  std::map<int64_t, Writer> writers_;
  int64_t last_wid_ = 0;
  int file_counter_ = 0;
  UploadStats stats_;
  bool finished_ = false;
  bool closed_ = false;  // the group lock is released
};

}  // namespace vellbrim::pbsfake
