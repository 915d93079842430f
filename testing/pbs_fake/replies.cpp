/*
 * Builds the fake server's Response values: JSON wrapped in a data envelope, raw bytes, or an
 * error as plain text.
 */
#include "testing/pbs_fake/replies.h"

namespace vellbrim::pbsfake {

Response DataReply(const nlohmann::json& data) {
  Response r;
  // Invalid UTF-8 becomes U+FFFD; the default handler would throw. The -1 keeps the JSON on one
  // line.
  r.body = nlohmann::json{{"data", data}}.dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
  return r;
}

Response RawReply(std::string body) {
  Response r;
  r.content_type = "application/octet-stream";
  r.body = std::move(body);
  return r;
}

Response ErrorReply(const Error& err) {
  Response r;
  const HttpError* h = As<HttpError>(err);
  r.status = h != nullptr ? h->status : 400;
  r.content_type = "text/plain;charset=UTF-8";
  r.body = err.Message();
  return r;
}

}  // namespace vellbrim::pbsfake
