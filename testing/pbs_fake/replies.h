// Replies of the fake server: the JSON envelope, raw downloads and errors.
// An error reaches the peer as a plain text body with its status, 400 when
// the failing step gave none, as the real server does.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "testing/pbs_fake/handler.h"

namespace vellbrim::pbsfake {

// An error with the HTTP status it is answered with.
struct HttpError {
  int status = 400;
  std::string msg;
  std::string Text() const { return msg; }
};

inline Error HttpFail(int status, std::string msg) {
  return Error::Of(HttpError{status, std::move(msg)});
}

// {"data": data}
Response DataReply(const nlohmann::json& data);
// The bytes as they are, "application/octet-stream".
Response RawReply(std::string body);
// The error's status (400 unless it carries an HttpError) and its text.
Response ErrorReply(const Error& err);

}  // namespace vellbrim::pbsfake
