// The PBS behaviour of the fake server: API token check, the REST calls the
// client makes, and the two protocol upgrades that open backup and reader
// sessions on the datastore.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "testing/pbs_fake/datastore.h"
#include "testing/pbs_fake/faults.h"
#include "testing/pbs_fake/handler.h"

namespace vellbrim::pbsfake {

inline constexpr std::string_view kBackupProtocol = "proxmox-backup-protocol-v1";
inline constexpr std::string_view kReaderProtocol = "proxmox-backup-reader-protocol-v1";

struct HandlerOptions {
  // API tokens: token id ("user@realm!name") to secret.
  std::map<std::string, std::string> tokens;
  // How long a refused authentication waits before its 401.
  std::chrono::milliseconds auth_failure_delay{3000};
};

// The token id of an "Authorization" value "PBSAPIToken=<id>:<secret>" (or
// with a space for "="), when the secret, percent-decoded, is the token's.
std::optional<std::string> CheckToken(std::string_view header,
                                      const std::map<std::string, std::string>& tokens);

class PbsHandler : public Handler {
 public:
  PbsHandler(std::shared_ptr<Datastore> ds, std::shared_ptr<Faults> faults, HandlerOptions opts);

  Response Rest(const Request& req) override;
  std::unique_ptr<Session> Upgrade(const Request& req, Response* refusal) override;

  Datastore& datastore() { return *ds_; }
  Faults& faults() { return *faults_; }

 private:
  // The request's token id, or the delayed 401 in *refusal.
  std::optional<std::string> Authenticate(const Request& req, Response* refusal) const;
  Result<Response> RestCall(const Request& req);
  Result<Response> ListNamespaces(const Request& req);
  Result<Response> CreateNamespace(const Request& req);
  Result<Response> ListSnapshots(const Request& req);
  Result<std::unique_ptr<Session>> StartBackup(const Request& req, const std::string& auth_id);
  Result<std::unique_ptr<Session>> StartReader(const Request& req);
  // The store name of a request is this datastore's.
  Error CheckStore(const std::string& store) const;

  std::shared_ptr<Datastore> ds_;
  std::shared_ptr<Faults> faults_;
  HandlerOptions opts_;
};

}  // namespace vellbrim::pbsfake
