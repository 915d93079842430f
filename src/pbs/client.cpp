#include "pbs/client.h"

#include <cctype>

#include "pbs/h2_session.h"

namespace vellbrim::pbs {
namespace {

constexpr std::string_view kDefaultPort = "8007";

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

void PercentByte(std::string* out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  *out += '%';
  *out += kHex[c >> 4];
  *out += kHex[c & 15];
}

std::string EscapeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      PercentByte(&out, c);
    }
  }
  return out;
}

// Splits "host:port" or "[v6]:port" as a dialler does; false when the
// string names no port this way.
bool SplitHostPort(std::string_view s, std::string* host, std::string* port) {
  if (s.starts_with('[')) {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return false;
    *host = std::string(s.substr(1, end - 1));
    *port = std::string(s.substr(end + 2));
  } else {
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;
    if (s.substr(0, colon).find(':') != std::string_view::npos) return false;
    *host = std::string(s.substr(0, colon));
    *port = std::string(s.substr(colon + 1));
  }
  return host->find_first_of("[]") == std::string::npos &&
         port->find_first_of("[]") == std::string::npos;
}

}  // namespace

std::string encodeQuery(const Query& q) {
  std::string out;
  for (const auto& [key, values] : q) {
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += EscapeQueryComponent(key);
      out += '=';
      out += EscapeQueryComponent(v);
    }
  }
  return out;
}

std::string escapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      PercentByte(&out, c);
    }
  }
  return out;
}

Address normalizeAddress(std::string_view server) {
  Address a;
  if (SplitHostPort(server, &a.host, &a.port)) {
    a.addr = std::string(server);
    return a;
  }
  a.port = std::string(kDefaultPort);
  if (server.size() >= 2 && server.starts_with('[') && server.ends_with(']')) {
    // A bracketed IPv6 address without a port.
    a.host = std::string(server.substr(1, server.size() - 2));
  } else {
    a.host = std::string(server);
  }
  a.addr = a.host.find(':') == std::string::npos ? a.host + ":" + a.port
                                                  : "[" + a.host + "]:" + a.port;
  return a;
}

Result<Client> NewClient(const Config& cfg, ClientOptions opts) {
  if (cfg.Server.empty() || cfg.Datastore.empty() || cfg.AuthID.empty() || cfg.Secret.empty()) {
    return Fail(Error::New("pbs: server, datastore, auth_id and secret are required"));
  }
  auto inner = std::make_shared<Client::Inner>();
  inner->cfg = cfg;
  inner->addr = normalizeAddress(cfg.Server);
  inner->tls.server_name = inner->addr.host;
  if (!cfg.Fingerprint.empty()) {
    auto fp = parseFingerprint(cfg.Fingerprint);
    if (!fp) return Fail(fp.error());
    inner->tls.pin = *fp;
  }
  inner->opts = opts;
  Client c(inner);
  c.openSession = [inner](const Context& ctx,
                          const Query& query) -> Result<std::unique_ptr<uploadSession>> {
    auto s = Client(inner).upgrade(ctx, "backup", "proxmox-backup-protocol-v1", query);
    if (!s) return Fail(s.error());
    return std::unique_ptr<uploadSession>(std::move(*s));
  };
  return c;
}

std::string Client::authHeader() const {
  return "PBSAPIToken=" + inner_->cfg.AuthID + ":" + escapePathSegment(inner_->cfg.Secret);
}

Query Client::snapshotQuery(const SnapshotRef& ref) const {
  Query q{{"store", {inner_->cfg.Datastore}},
          {"backup-type", {ref.Type}},
          {"backup-id", {ref.ID}},
          {"backup-time", {std::to_string(ref.Time)}},
          {"debug", {"false"}}};
  std::string ns = normalizeNamespace(inner_->cfg.Namespace);
  if (!ns.empty()) q["ns"] = {ns};
  return q;
}

}  // namespace vellbrim::pbs
