// URL parsing, escaping, and form encoding of query strings and form bodies.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vellbrim::httpc {

// Query parameters or form fields: key to values, kept in ascending key order.
using Values = std::map<std::string, std::vector<std::string>>;

// Keeps letters, digits and "-_.~", writes a space as "+" and every other
// byte as "%XX" (upper-case hex).
std::string EscapeQueryComponent(std::string_view s);

// Keeps letters, digits and "-_.~$&+:=@"; every other byte as "%XX".
std::string EscapePathSegment(std::string_view s);

// A whole path: as EscapePathSegment, and "/", "," and ";" kept as well.
std::string EscapePath(std::string_view p);

// "key=value" pairs joined by "&": keys in ascending byte order, each key's
// values in order, both escaped as query components.
std::string EncodeForm(const Values& v);

// A query string or form body as Go's url.ParseQuery reads it: pairs split
// at "&", each at its first "=", "+" read as a blank and "%XX" decoded; a
// pair with a bad escape or a ";" is left out. Each key's values keep their
// order.
Values ParseQuery(std::string_view s);

// url with the password of its user information, if any, shown as "xxxxx";
// everything else is kept as written.
std::string Redacted(std::string_view url);

// A URL read the way Go's net/url reads one.
struct ParsedUrl {
  std::string scheme;     // lower case; empty when the URL names none
  std::string authority;  // user information, host and port, as written
  std::string host;       // as written, an IPv6 literal with its brackets
  std::string port;       // the digits after the host; empty when none
  std::string path;       // "%XX" escapes decoded
  std::string rest;       // "?query#fragment" as written
};
// Refuses control characters, a scheme not starting with a letter, a port
// other than digits, a host with characters no host holds, and a bad "%XX"
// escape in the path; the error is net/url's text ("invalid port \":x\"
// after host").
Result<ParsedUrl> ParseUrl(std::string_view s);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  std::string port;    // the scheme's default when the URL names none
};
// The parts of an absolute URL (ParseUrl's, with a scheme, a host and a
// port within 1-65535); nullopt otherwise.
std::optional<UrlParts> SplitUrl(std::string_view url);

}  // namespace vellbrim::httpc
