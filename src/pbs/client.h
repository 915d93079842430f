// The configured connection to one datastore on one backup server.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "core/error.h"
#include "httpc/client.h"
#include "httpc/url.h"
#include "pbs/config.h"
#include "pbs/namespace.h"
#include "pbs/session_ref.h"
#include "pbs/snapshots.h"
#include "pbs/tls.h"

namespace vellbrim::pbs {

// Query parameters: key to values, kept in ascending key order; sent
// form-encoded (httpc::EncodeForm).
using Query = httpc::Values;

struct Address {
  std::string host;  // without brackets; also the TLS server name
  std::string port;
  std::string addr;  // host and port joined, an IPv6 host in brackets
};
// Refuses a server string that no dialler should see: blanks or control
// characters, or a port that is not a number from 1 to 65535.
Error CheckServer(std::string_view server);
// Adds port 8007 when the server string names none.
Address normalizeAddress(std::string_view server);

// The largest reply bodies read: REST replies and session calls (beyond it
// the body is cut), and session downloads unless the caller asks for more.
inline constexpr size_t kMaxReplyBytes = 64 << 20;
inline constexpr size_t kMaxDownloadBytes = 17 << 20;

// A session as the backup writer sees it.
class uploadSession {
 public:
  virtual ~uploadSession() = default;
  // One request whose reply is decoded as the server's JSON envelope into
  // *result when given. An absent body sends none; an empty one sends
  // content length 0.
  virtual Error call(const Context& ctx, std::string_view method, std::string_view path,
                     const Query& query, std::optional<std::string_view> body,
                     std::string_view content_type, nlohmann::json* result) = 0;
  // Ends the session; harmless when already closed.
  virtual void close() = 0;
  // A GET whose whole body is returned; a body over max_bytes fails.
  virtual Result<std::string> download(const Context& ctx, std::string_view path,
                                       const Query& query,
                                       size_t max_bytes = kMaxDownloadBytes) = 0;
};

using sessionOpener =
    std::function<Result<std::unique_ptr<uploadSession>>(const Context& ctx, const Query& query)>;

class h2session;

struct ClientOptions {
  // How long the server may take to answer the upgrade: the TLS handshake
  // and the reply head together.
  std::chrono::milliseconds upgrade_reply_timeout{60000};
  // A session sends a PING after ping_after without a frame from the
  // server, and ends when no answer comes within ping_timeout.
  std::chrono::milliseconds ping_after{60000};
  std::chrono::milliseconds ping_timeout{30000};
};

class Client {
 public:
  const Config& cfg() const { return inner_->cfg; }
  // Host and port of every connection.
  const std::string& addr() const { return inner_->addr.addr; }

  // The value of the "Authorization" header.
  std::string authHeader() const;

  // A REST call: GET and DELETE carry the query in the URL, other methods
  // as a form body. The reply's data goes into *result when given.
  Error API(const Context& ctx, std::string_view method, std::string_view path,
            const Query& query, nlohmann::json* result) const;

  // The query naming a snapshot of this client's datastore and namespace.
  Query snapshotQuery(const SnapshotRef& ref) const;

  // Opens a session: the upgrade request on "/api2/json/<path>", then
  // HTTP/2 on the same connection.
  Result<std::unique_ptr<h2session>> upgrade(const Context& ctx, std::string_view path,
                                             std::string_view protocol, const Query& query) const;

  // Namespaces (namespace.cpp).
  // Creates each missing level, top first; returns the levels created
  // (full paths) also when a later one fails.
  CreatedNamespaces EnsureNamespace(const Context& ctx, std::string_view ns) const;
  Result<bool> NamespaceExists(const Context& ctx) const;

  // Snapshots of the configured namespace, oldest first (snapshots.cpp).
  Result<std::vector<SnapshotInfo>> ListSnapshots(const Context& ctx, std::string_view type,
                                                  std::string_view id) const;

  // Opens backup sessions; NewClient sets it to the backup-protocol upgrade.
  sessionOpener openSession;

 private:
  friend Result<Client> NewClient(const Config& cfg, ClientOptions opts);
  struct Inner {
    Config cfg;
    Address addr;
    TLSSettings tls;
    ClientOptions opts;
    httpc::Client http;  // REST calls
  };
  explicit Client(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  Result<std::set<std::string>> listNamespaces(const Context& ctx) const;
  // Adds the remedy to a refused self-signed certificate.
  Error withTrustHint(const Error& err) const;
  std::shared_ptr<const Inner> inner_;
};

// Builds a client; sends nothing.
Result<Client> NewClient(const Config& cfg, ClientOptions opts = {});

}  // namespace vellbrim::pbs
