#include "httpc/url.h"

#include <algorithm>
#include <cctype>

#include "core/gotext.h"

namespace vellbrim::httpc {
namespace {

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

void PercentByte(std::string* out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  *out += '%';
  *out += kHex[c >> 4];
  *out += kHex[c & 15];
}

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

// Keeps the unreserved characters and those of keep; every other byte as
// "%XX".
std::string Escape(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      PercentByte(&out, c);
    }
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Fills u's host and port from the authority, the text between "//" and the
// path.
Error SplitAuthority(std::string_view authority, ParsedUrl& u) {
  std::string_view host = authority;
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  size_t port_at = host.starts_with('[') ? host.find(']') : host.rfind(':');
  if (host.starts_with('[')) {
    if (port_at == std::string_view::npos) return Error::New("missing ']' in host");
    port_at = host.find(':', port_at);
  }
  if (port_at != std::string_view::npos) {
    const std::string_view port = host.substr(port_at + 1);
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return Errorf("invalid port {} after host", Quote(host.substr(port_at)));
      }
    }
    u.port = std::string(port);
    host = host.substr(0, port_at);
  }
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("-._~!$&'()*+,;=:[]%").find(c) == std::string_view::npos) {
      return Errorf("invalid character {} in host name", Quote(std::string(1, c)));
    }
  }
  u.host = std::string(host);
  return {};
}

}  // namespace

Result<ParsedUrl> ParseUrl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return Fail(Error::New("net/url: invalid control character in URL"));
  }
  ParsedUrl u;
  size_t i = 0;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' ||
                          s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  if (i < s.size() && s[i] == ':') {
    if (i == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) {
      return Fail(Error::New("missing protocol scheme"));
    }
    u.scheme = Lower(s.substr(0, i));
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
    if (Error err = SplitAuthority(u.authority, u)) return Fail(err);
  }
  auto path = Unescape(s);
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  return u;
}

std::optional<UrlParts> SplitUrl(std::string_view url) {
  Result<ParsedUrl> u = ParseUrl(url);
  if (!u || u->scheme.empty() || u->host.empty()) return std::nullopt;
  UrlParts p{.scheme = u->scheme, .host = Lower(u->host), .port = u->port};
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
  }
  if (p.port.empty()) p.port = p.scheme == "https" ? "443" : p.scheme == "http" ? "80" : "";
  if (!p.port.empty() && (p.port.size() > 5 || std::stoi(p.port) < 1 || std::stoi(p.port) > 65535)) {
    return std::nullopt;
  }
  return p;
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

std::string EscapePathSegment(std::string_view s) { return Escape(s, "$&+:=@"); }

std::string EscapePath(std::string_view p) { return Escape(p, "$&+:=@/,;"); }

std::string EncodeForm(const Values& v) {
  std::string out;
  for (const auto& [key, values] : v) {
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      out += EscapeQueryComponent(key);
      out += '=';
      out += EscapeQueryComponent(value);
    }
  }
  return out;
}

Values ParseQuery(std::string_view s) {
  Values out;
  while (!s.empty()) {
    const size_t amp = s.find('&');
    std::string pair(s.substr(0, amp));
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    std::replace(pair.begin(), pair.end(), '+', ' ');
    const size_t eq = pair.find('=');
    Result<std::string> key = Unescape(std::string_view(pair).substr(0, eq));
    Result<std::string> value =
        Unescape(eq == std::string::npos ? std::string_view() : std::string_view(pair).substr(eq + 1));
    if (!key || !value) continue;
    out[*key].push_back(std::move(*value));
  }
  return out;
}

std::string Redacted(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t start = scheme_end + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = url.substr(start, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "xxxxx" +
         std::string(url.substr(start + at));
}

}  // namespace vellbrim::httpc
