// A running fake PBS server for tests and the vb-pbs-fake executable: the
// transport on 127.0.0.1 over a handler and a datastore (a temporary one
// unless a folder is given).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/error.h"
#include "pbs/config.h"
#include "testing/pbs_fake/datastore.h"
#include "testing/pbs_fake/faults.h"
#include "testing/pbs_fake/pbs_handler.h"
#include "testing/pbs_fake/server.h"

namespace vellbrim::pbsfake {

struct FakeOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: the OS picks one
  // The datastore folder; empty makes a temporary one, removed on Stop.
  std::string root;
  std::string store = "store1";
  // Token id to secret; empty makes one token with a random secret.
  std::map<std::string, std::string> tokens;
  std::chrono::milliseconds auth_failure_delay{10};
  // When set, the server answers through the handler this returns, given
  // the fake's own (to record, script or replace what it answers).
  std::function<std::shared_ptr<Handler>(std::shared_ptr<PbsHandler>)> wrap_handler;
};

class Fake {
 public:
  static Result<std::unique_ptr<Fake>> Start(FakeOptions opts = {});
  ~Fake();
  Fake(const Fake&) = delete;
  Fake& operator=(const Fake&) = delete;

  // Stops serving (ending every session) and removes a temporary datastore.
  void Stop();
  // Stops serving as a killed server does, leaving the folders of its
  // unfinished snapshots, then serves the same datastore on the same port
  // again, as the restarted server: no group locks, no fault switches.
  [[nodiscard]] Error Restart();

  uint16_t port() const { return server_->port(); }
  std::string address() const { return server_->address(); }
  const std::string& fingerprint() const { return server_->fingerprint(); }
  Datastore& datastore() { return *ds_; }
  Faults& faults() { return *faults_; }
  PbsHandler& handler() { return *handler_; }
  Server& server() { return *server_; }

  // Client settings for this server with its first token, the certificate
  // pinned.
  pbs::Config ClientConfig(const std::string& ns = "") const;

 private:
  Fake() = default;
  // Opens the datastore of opts_ and serves it on port, presenting the
  // certificate of identity_of when given.
  [[nodiscard]] Error Serve(uint16_t port, const Server* identity_of = nullptr);

  FakeOptions opts_;
  bool temporary_ = false;
  std::shared_ptr<Datastore> ds_;
  std::shared_ptr<Faults> faults_;
  std::shared_ptr<PbsHandler> handler_;
  std::unique_ptr<Server> server_;
};

}  // namespace vellbrim::pbsfake
