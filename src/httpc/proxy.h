// Which proxy a request goes through, by the environment's proxy variables.
#pragma once

#include <string>
#include <string_view>

namespace vellbrim::httpc {

struct ProxyEnv {
  std::string http_proxy;   // for "http" URLs
  std::string https_proxy;  // for "https" URLs
  std::string no_proxy;     // comma-separated hosts, domains, addresses and CIDR ranges

  // HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each falling back to its
  // lower-case spelling.
  static ProxyEnv FromEnvironment();
};

// The proxy URL for a request to url, empty for a direct connection. A
// loopback host ("localhost", 127.0.0.0/8, ::1) is never proxied. A NO_PROXY
// entry matches its host, an entry with a leading "." or "*." only names
// below it, a bare domain the domain and names below it, an address or CIDR
// range the hosts in it, and an entry with ":port" only that port; "*"
// matches every host. A proxy given without a scheme is taken as "http://".
std::string ProxyFor(const ProxyEnv& env, std::string_view url);

}  // namespace vellbrim::httpc
