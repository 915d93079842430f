/*
 * Sends the agent's requests to the manager and turns each answer into a Status or an error. New
 * prepares the HTTP client once; Register and FetchConfig then differ only in method, path, token
 * and body, and both go through Do. FetchReportToken builds on FetchConfig and takes one field
 * from its result.
 */
#include "enroll/client.h"

#include <fmt/format.h>

#include "core/json_read.h"
#include "core/text.h"

namespace vellbrim::enroll {

std::string AuthError::Text() const {
  if (Msg.empty()) return fmt::format("enroll: {} rejected the token (HTTP 401)", Path);
  return fmt::format("enroll: {} rejected the token: {}", Path, Msg);
}

// Trailing slashes go because the paths start with one. An empty URL is accepted here and fails
// with ErrNoManager at the first request.
Result<Client> New(std::string base_url) {
  while (base_url.ends_with('/')) base_url.pop_back();
  httpc::Options o;
  o.user_agent = "vellbrim-enroll/1";
  o.http2 = true;
  o.max_idle = 1;
  o.title_method = true;
  o.timeout = defaultTimeout;
  o.proxy = httpc::Proxy::kEnvironment;
  o.tls = httpc::SystemTrust(true);
  auto http = httpc::NewClient(std::move(o));
  if (!http) return Fail(http.error().Wrap("enroll"));
  return Client{std::move(base_url), std::move(*http)};
}

Result<Status> Client::Do(const Context& ctx, const std::string& method, const std::string& path,
                          const std::string& token, const std::optional<std::string>& body) const {
  if (BaseURL.empty()) return Fail(ErrNoManager);
  httpc::Request req;
  req.method = method;
  req.url = BaseURL + path;
  req.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  // Content-Type is sent only with a body, so the GET goes without it.
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  req.body = body;
  req.max_body = maxBody;
  req.cut_body = true;
  auto res = HTTP.Do(ctx, req);
  if (!res) return Fail(res.error().Wrap("enroll"));

  // Decoded before the status is looked at, since a failed request may also carry JSON with an
  // "error" text. A decoding error matters only below status 400.
  Result<Status> decoded = [&]() -> Result<Status> {
    auto j = ParseJson(res->body);
    if (!j) return Fail(j.error());
    return DecodeStatus(*j);
  }();
  if (res->status == 401) {
    return Fail(Error::Of(AuthError{path, decoded ? decoded->Error : ""}));
  }
  if (res->status < 400) {
    if (!decoded) {
      return Fail(decoded.error().Wrap(fmt::format("enroll: {} returned invalid JSON", path)));
    }
    return decoded;
  }
  std::string msg = decoded ? decoded->Error : "";
  // Without an "error" text the trimmed raw body is shown, so "  database down \n" still gives a
  // readable message.
  if (msg.empty()) msg = std::string(TrimSpace(res->body));
  return Fail(Errorf("enroll: {} returned HTTP {}: {}", path, res->status, msg));
}

Result<Status> Client::Register(const Context& ctx, const std::string& enroll_token,
                                const Request& req) const {
  return Do(ctx, "POST", kRegisterPath, enroll_token, EncodeRequest(req));
}

Result<Status> Client::FetchConfig(const Context& ctx, const std::string& agent_token) const {
  return Do(ctx, "GET", kConfigPath, agent_token, std::nullopt);
}

Result<std::string> Client::FetchReportToken(const Context& ctx,
                                             const std::string& agent_token) const {
  auto st = FetchConfig(ctx, agent_token);
  if (!st) return Fail(st.error());
  // A missing configuration and a blank token give the same error, so callers have one case to
  // handle.
  if (!st->Config) return Fail(ErrNoReportToken);
  const std::string_view token = TrimSpace(st->Config->Report.Token);
  if (token.empty()) return Fail(ErrNoReportToken);
  return std::string(token);
}

}  // namespace vellbrim::enroll
