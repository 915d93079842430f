/*
 * Builds the configured client and the pieces its requests share. NewClient checks the required
 * settings and the server string, splits the address, prepares the REST client with an optional
 * certificate pin, and puts all of it in one immutable Inner that copies of the Client share. The
 * remaining methods derive the authorization header, the snapshot query and a friendlier
 * certificate error from that state.
 */
#include "pbs/client.h"

#include <openssl/x509.h>

#include <fmt/format.h>


#include "core/gotext.h"
#include "httpc/net_error.h"
#include "pbs/h2_session.h"

namespace vellbrim::pbs {
namespace {

constexpr std::string_view kDefaultPort = "8007";
// Each REST request as a whole, the reading of the reply body included.
constexpr auto kRestTimeout = std::chrono::seconds(60);

// Splits "host:port" or "[v6]:port" as a dialler does; false when the
// string names no port this way.
bool SplitHostPort(std::string_view s, std::string* host, std::string* port) {
  if (s.starts_with('[')) {
    size_t end = s.find(']');
    // "[::1]" ends at the bracket and so names no port; the length test also keeps s[end + 1] in
    // range.
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return false;
    *host = std::string(s.substr(1, end - 1));
    *port = std::string(s.substr(end + 2));
  } else {
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;
    // More than one colon without brackets is a bare IPv6 address such as "::1", whose last group
    // must not be taken for a port.
    if (s.substr(0, colon).find(':') != std::string_view::npos) return false;
    *host = std::string(s.substr(0, colon));
    *port = std::string(s.substr(colon + 1));
  }
  return host->find_first_of("[]") == std::string::npos &&
         port->find_first_of("[]") == std::string::npos;
}

}  // namespace

Error CheckServer(std::string_view server) {
  for (char c : server) {
    // The cast matters where char is signed: bytes of 0x80 and up would be negative and be refused
    // as control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return Errorf("{} has blanks or control characters", Quote(server));
    }
  }
  std::string host, port;
  // No port is fine here, as normalizeAddress supplies one.
  if (!SplitHostPort(server, &host, &port)) return {};
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
    return Errorf("port {} is not a number", Quote(port));
  }
  // The length test comes first: at most five digits, already known to be digits, keep stoi from
  // throwing.
  if (port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535) {
    return Errorf("port {} is out of range (1-65535)", port);
  }
  return {};
}

Address normalizeAddress(std::string_view server) {
  Address a;
  if (SplitHostPort(server, &a.host, &a.port)) {
    a.addr = std::string(server);
    return a;
  }
  // A failed split may already have written host and port, so both are set afresh.
  a.port = std::string(kDefaultPort);
  if (server.size() >= 2 && server.starts_with('[') && server.ends_with(']')) {
    // A bracketed IPv6 address without a port.
    a.host = std::string(server.substr(1, server.size() - 2));
  } else {
    a.host = std::string(server);
  }
  // "::1" becomes "[::1]:8007"; without the brackets the port would read as part of the address.
  a.addr = a.host.find(':') == std::string::npos ? a.host + ":" + a.port
                                                  : "[" + a.host + "]:" + a.port;
  return a;
}

Result<Client> NewClient(const Config& cfg, ClientOptions opts) {
  std::string missing;
  for (auto [key, value] : {std::pair{"server", &cfg.Server}, std::pair{"datastore", &cfg.Datastore},
                            std::pair{"auth_id", &cfg.AuthID}, std::pair{"secret", &cfg.Secret}}) {
    // Collects all the empty settings, so one error names them together, as in "pbs.server,
    // pbs.secret".
    if (value->empty()) missing += fmt::format("{}pbs.{}", missing.empty() ? "" : ", ", key);
  }
  if (!missing.empty()) {
    return Fail(Errorf("pbs: server, datastore, auth_id and secret are required (missing: {})",
                       missing));
  }
  // Has to precede normalizeAddress, which reports no errors and takes any string.
  if (Error err = CheckServer(cfg.Server)) return Fail(err.Wrap("pbs.server"));
  const Address addr = normalizeAddress(cfg.Server);
  TLSSettings tls{.server_name = addr.host, .pin = std::nullopt, .server = cfg.Server};
  if (!cfg.Fingerprint.empty()) {
    auto fp = parseFingerprint(cfg.Fingerprint);
    if (!fp) return Fail(fp.error());
    tls.pin = *fp;
  }
  httpc::Options http{.user_agent = "vellbrim/0.1", .timeout = kRestTimeout,
                      .proxy = httpc::Proxy::kNone, .tls = {}};
  if (tls.pin) {
    // Pin and server are captured by value because the callback outlives this function, and tls is
    // moved away below.
    http.tls.check_leaf = [pin = *tls.pin, server = cfg.Server](X509* leaf) {
      return checkPinnedLeaf(pin, leaf, server);
    };
  }
  auto rest = httpc::NewClient(std::move(http));
  if (!rest) return Fail(rest.error());
  auto inner = std::make_shared<const Client::Inner>(
      Client::Inner{cfg, addr, std::move(tls), opts, std::move(*rest)});
  Client c(inner);
  // Captures the shared inner, not c, so the opener stays valid when c is copied, moved or
  // destroyed.
  c.openSession = [inner](const Context& ctx,
                          const Query& query) -> Result<std::unique_ptr<uploadSession>> {
    auto s = Client(inner).upgrade(ctx, "backup", "proxmox-backup-protocol-v1", query);
    if (!s) return Fail(s.error());
    return std::unique_ptr<uploadSession>(std::move(*s));
  };
  return c;
}

std::string Client::authHeader() const {
  return "PBSAPIToken=" + inner_->cfg.AuthID + ":" + httpc::EscapePathSegment(inner_->cfg.Secret);
}

Error Client::withTrustHint(const Error& err) const {
  const httpc::NetError* net = As<httpc::NetError>(err);
  // Pinning is suggested only for self-signed certificates; other failures, such as a timeout,
  // pass through unchanged.
  if (!net || (net->CertError != X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT &&
               net->CertError != X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN)) {
    return err;
  }
  return Error::WithCause(
      fmt::format("{} (to trust this server, pin its certificate with pbs.fingerprint; "
                  "\"vellbrim fingerprint {}\" prints it)",
                  err.Message(), inner_->cfg.Server),
      err);
}

Query Client::snapshotQuery(const SnapshotRef& ref) const {
  Query q{{"store", {inner_->cfg.Datastore}},
          {"backup-type", {ref.Type}},
          {"backup-id", {ref.ID}},
          {"backup-time", {std::to_string(ref.Time)}},
          {"debug", {"false"}}};
  std::string ns = normalizeNamespace(inner_->cfg.Namespace);
  // The root namespace is expressed by leaving the parameter out.
  if (!ns.empty()) q["ns"] = {ns};
  return q;
}

}  // namespace vellbrim::pbs
