// One reader-protocol session on one snapshot: file downloads, and chunks
// of the indexes downloaded in this session.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_set>

#include "core/error.h"
#include "pbs/digest.h"
#include "testing/pbs_fake/datastore.h"
#include "testing/pbs_fake/faults.h"
#include "testing/pbs_fake/handler.h"

namespace vellbrim::pbsfake {

class ReaderSession : public Session {
 public:
  ReaderSession(std::shared_ptr<Datastore> ds, std::shared_ptr<Faults> faults, SnapshotKey snap);

  Response Call(const Request& req) override;
  void Closed() override {}

 private:
  Result<Response> Dispatch(const Request& req);
  Result<Response> Download(const Request& req);
  Result<Response> Chunk(const Request& req);

  std::shared_ptr<Datastore> ds_;
  std::shared_ptr<Faults> faults_;
  const SnapshotKey snap_;
  std::mutex mu_;
  // Chunks listed by an index downloaded in this session.
  std::unordered_set<pbs::Digest> allowed_;
};

// A damaged copy of a stored chunk blob, as the Corruption asks.
std::string CorruptBlob(const std::string& blob, Corruption how);

}  // namespace vellbrim::pbsfake
