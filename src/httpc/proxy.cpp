/*
 * Picks the proxy for a URL from the environment's settings, or an empty string for a direct
 * connection. ProxyFor chooses the setting by scheme, then lets loopback hosts and the no-proxy
 * list overrule it. Host names are compared as text and not resolved, so an address entry matches
 * only a URL that holds an address.
 */
#include "core/text.h"
#include "httpc/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "httpc/url.h"

namespace vellbrim::httpc {
namespace {

// The upper-case name wins unless it is unset or empty.
std::string Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (!v || !*v) v = std::getenv(lower);
  return v ? v : "";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}


// An address in network order: 4 bytes for IPv4, 16 for IPv6.
struct Ip {
  std::array<unsigned char, 16> b{};
  size_t len = 0;
};

std::optional<Ip> ParseIp(const std::string& s) {
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) {
    ip.len = 16;
    return ip;
  }
  return std::nullopt;
}

bool Loopback(const std::string& host) {
  if (host == "localhost") return true;
  auto ip = ParseIp(host);
  if (!ip) return false;
  if (ip->len == 4) return ip->b[0] == 127;
  static const std::array<unsigned char, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  return ip->b == kOne;
}

bool InRange(const Ip& ip, const Ip& net, int bits) {
  if (ip.len != net.len || bits < 0 || static_cast<size_t>(bits) > 8 * net.len) return false;
  for (size_t i = 0; i < net.len && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF;
    if ((ip.b[i] & mask) != (net.b[i] & mask)) return false;
  }
  return true;
}

// Splits "host[:port]" or "[v6][:port]"; port stays empty when none is given.
void SplitEntry(std::string_view e, std::string* host, std::string* port) {
  if (e.starts_with('[')) {
    size_t end = e.find(']');
    *host = std::string(e.substr(1, end == std::string_view::npos ? e.npos : end - 1));
    if (end != std::string_view::npos && end + 1 < e.size() && e[end + 1] == ':') {
      *port = std::string(e.substr(end + 2));
    }
    return;
  }
  size_t colon = e.rfind(':');
  // More than one colon means a bare IPv6 address, which has no port part.
  if (colon != std::string_view::npos && e.find(':') == colon) {
    *host = std::string(e.substr(0, colon));
    *port = std::string(e.substr(colon + 1));
  } else {
    *host = std::string(e);
  }
}

bool NoProxyMatches(std::string_view list, const std::string& host, const std::string& port) {
  const std::optional<Ip> host_ip = ParseIp(host);
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string entry = Lower(TrimSpace(list.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      auto net = ParseIp(entry.substr(0, slash));
      // Stays -1 when no number follows the slash, and InRange then refuses the entry.
      int bits = -1;
      std::from_chars(entry.data() + slash + 1, entry.data() + entry.size(), bits);
      if (net && host_ip && InRange(*host_ip, *net, bits)) return true;
      continue;
    }
    if (auto ip = ParseIp(entry)) {
      if (host_ip && host_ip->len == ip->len && host_ip->b == ip->b) return true;
      continue;
    }
    std::string name, entry_port;
    SplitEntry(entry, &name, &entry_port);
    // An entry with a port applies to that port alone; one without applies to all ports.
    if (!entry_port.empty() && entry_port != port) continue;
    if (auto ip = ParseIp(name)) {
      if (host_ip && host_ip->len == ip->len && host_ip->b == ip->b) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com", which matches a.example.com but not example.com
    // itself.
    if (name.starts_with("*.")) name.erase(0, 1);
    if (name.starts_with('.')) {
      if (host.size() > name.size() && host.ends_with(name)) return true;
      continue;
    }
    // The added dot keeps example.com from matching badexample.com, while a.example.com and
    // example.com both match.
    if (host == name || (host.size() > name.size() && host.ends_with("." + name))) return true;
  }
  return false;
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
  return ProxyEnv{Env("HTTP_PROXY", "http_proxy"), Env("HTTPS_PROXY", "https_proxy"),
                  Env("NO_PROXY", "no_proxy")};
}

std::string ProxyFor(const ProxyEnv& env, std::string_view url) {
  const std::optional<UrlParts> u = SplitUrl(url);
  if (!u) return "";
  std::string_view raw;
  if (u->scheme == "https") raw = env.https_proxy;
  if (u->scheme == "http") raw = env.http_proxy;
  // Stays empty for a scheme other than http and https, which then goes direct.
  std::string proxy(TrimSpace(raw));
  if (proxy.empty() || Loopback(u->host) || NoProxyMatches(env.no_proxy, u->host, u->port)) {
    return "";
  }
  // A bare proxy:3128 is taken as an HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace vellbrim::httpc
