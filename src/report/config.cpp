#include "report/config.h"

#include <fmt/format.h>

#include <cctype>
#include <string_view>

#include "core/gotext.h"
#include "core/text.h"
#include "httpc/url.h"

namespace vellbrim::report {
namespace {

struct ParsedURL {
  std::string scheme;     // lower case
  std::string authority;  // user information, host and port, as written
  std::string host;
  std::string path;  // decoded
  std::string rest;  // "?query#fragment" as written
};

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return Fail(
          Errorf("invalid URL escape {}", Quote(s.substr(i, std::min<size_t>(3, s.size() - i)))));
    }
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Escapes a path as URLs write it: unreserved characters and "$&+,/:;=@"
// stay, every other byte becomes "%XX".
std::string EscapePath(std::string_view p) {
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) ||
        std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<ParsedURL> Parse(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return Fail(Error::New("net/url: invalid control character in URL"));
  }
  ParsedURL u;
  size_t i = 0;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' ||
                          s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  if (i < s.size() && s[i] == ':') {
    if (i == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) {
      return Fail(Error::New("missing protocol scheme"));
    }
    for (char c : s.substr(0, i))
      u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    s.remove_prefix(i + 1);
  }
  const size_t rest_at = s.find_first_of("?#");
  if (rest_at != std::string_view::npos) {
    u.rest = std::string(s.substr(rest_at));
    s = s.substr(0, rest_at);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const size_t slash = s.find('/');
    u.authority = std::string(s.substr(0, slash));
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    std::string_view host = u.authority;
    if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    size_t port_at = host.starts_with('[') ? host.find(']') : host.rfind(':');
    if (host.starts_with('[')) {
      if (port_at == std::string_view::npos) return Fail(Error::New("missing ']' in host"));
      port_at = host.find(':', port_at);
    }
    if (port_at != std::string_view::npos) {
      const std::string_view port = host.substr(port_at + 1);
      for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return Fail(Errorf("invalid port {} after host", Quote(host.substr(port_at))));
        }
      }
      host = host.substr(0, port_at);
    }
    for (char c : host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) &&
          std::string_view("-._~!$&'()*+,;=:[]%").find(c) == std::string_view::npos) {
        return Fail(Errorf("invalid character {} in host name", Quote(std::string(1, c))));
      }
    }
    u.host = std::string(host);
  }
  auto path = Unescape(s);
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  return u;
}

}  // namespace

bool Config::Active() const { return Enabled.value_or(true) && !TrimSpace(URL).empty(); }

void Config::ApplyDefaults() {
  if (Path.empty()) Path = kDefaultPath;
  if (TimeoutSeconds <= 0) TimeoutSeconds = kDefaultTimeoutSeconds;
  if (Attempts <= 0) Attempts = kDefaultAttempts;
}

Result<std::string> Config::Endpoint() const {
  const std::string shown = Quote(httpc::Redacted(URL));
  const std::string_view trimmed = TrimSpace(URL);
  auto u = Parse(trimmed);
  if (!u) {
    return Fail(u.error().Wrap(
        fmt::format("report: bad url {}: parse {}", shown, Quote(httpc::Redacted(trimmed)))));
  }
  if (u->scheme != "http" && u->scheme != "https") {
    return Fail(Errorf("report: url {} must be http or https", shown));
  }
  if (u->host.empty()) return Fail(Errorf("report: url {} has no host", shown));
  std::string path = Path.empty() ? kDefaultPath : Path;
  if (!path.starts_with('/')) path.insert(0, "/");
  std::string base = u->path;
  if (base.ends_with('/')) base.pop_back();
  return u->scheme + "://" + u->authority + EscapePath(base + path) + u->rest;
}

}  // namespace vellbrim::report
