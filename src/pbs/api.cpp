/*
 * Sends one REST call and turns the reply into decoded data or an error. Client::API builds the
 * request and hands the reply to decodeResult, which looks at the status before any JSON. When no
 * reply arrives the error passes through withTrustHint instead, so an APIError means that the
 * server did answer.
 */
#include "pbs/api.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/text.h"
#include "pbs/client.h"

namespace vellbrim::pbs {

std::string APIError::Text() const { return fmt::format("pbs: HTTP {}: {}", Status, Msg); }

Error decodeResult(int status, std::string_view body, nlohmann::json* result) {
  if (status < 200 || status > 299) {
    return Error::Of(APIError{status, std::string(TrimSpace(body))});
  }
  // A caller that wants no result gets success for any 2xx status, even if the body is empty, cut
  // short or not JSON.
  if (!result) return {};
  // Replies may carry invalid UTF-8 (file names, comments); it reads as U+FFFD.
  auto parsed = ParseJson(body);
  if (!parsed) return parsed.error().Wrap("pbs: bad response");
  nlohmann::json envelope = std::move(*parsed);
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
  // An overlong reply is not an error at this point: the cut body goes on to decodeResult, where
  // broken JSON matters only if a result is wanted.
  req.cut_body = true;
  auto reply = inner_->http.Do(ctx, req);
  if (!reply) return withTrustHint(reply.error());
  return decodeResult(reply->status, reply->body, result);
}

}  // namespace vellbrim::pbs
