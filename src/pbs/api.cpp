#include "pbs/api.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pbs/client.h"

namespace vellbrim::pbs {
namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string APIError::Text() const { return fmt::format("pbs: HTTP {}: {}", Status, Msg); }

Error decodeResult(int status, std::string_view body, nlohmann::json* result) {
  if (status < 200 || status > 299) {
    return Error::Of(APIError{status, std::string(TrimSpace(body))});
  }
  if (!result) return {};
  nlohmann::json envelope;
  try {
    envelope = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what()).Wrap("pbs: bad response");
  }
  if (!envelope.is_object()) {
    return Errorf("json: cannot unmarshal {} into the reply envelope", envelope.type_name())
        .Wrap("pbs: bad response");
  }
  auto it = envelope.find("data");
  if (it != envelope.end() && !it->is_null()) *result = std::move(*it);
  return {};
}

Error Client::API(const Context& ctx, std::string_view method, std::string_view path,
                  const Query& query, nlohmann::json* result) const {
  httpc::Request req;
  req.method = std::string(method);
  req.url = "https://" + addr() + "/api2/json" + std::string(path);
  const bool in_url = method == "GET" || method == "DELETE";
  if (!query.empty()) {
    if (in_url) {
      req.url += "?" + httpc::EncodeForm(query);
    } else {
      req.body = httpc::EncodeForm(query);
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
  }
  req.headers.emplace_back("Authorization", authHeader());
  // Beyond the bound the reply is left unread.
  req.max_body = kMaxReplyBytes;
  req.cut_body = true;
  auto reply = inner_->http.Do(ctx, req);
  if (!reply) return withTrustHint(reply.error());
  return decodeResult(reply->status, reply->body, result);
}

}  // namespace vellbrim::pbs
