// URL escaping and form encoding of query strings and form bodies.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellbrim::httpc {

// Query parameters or form fields: key to values, kept in ascending key order.
using Values = std::map<std::string, std::vector<std::string>>;

// Keeps letters, digits and "-_.~", writes a space as "+" and every other
// byte as "%XX" (upper-case hex).
std::string EscapeQueryComponent(std::string_view s);

// Keeps letters, digits and "-_.~$&+:=@"; every other byte as "%XX".
std::string EscapePathSegment(std::string_view s);

// "key=value" pairs joined by "&": keys in ascending byte order, each key's
// values in order, both escaped as query components.
std::string EncodeForm(const Values& v);

// url with the password of its user information, if any, shown as "xxxxx";
// everything else is kept as written.
std::string Redacted(std::string_view url);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  std::string port;    // the scheme's default when the URL names none
};
// The parts of an absolute URL; nullopt when it does not parse.
std::optional<UrlParts> SplitUrl(std::string_view url);

}  // namespace vellbrim::httpc
