// The settings of one PBS connection: the "pbs" section of the configuration.
#pragma once

#include <string>

namespace vellbrim::pbs {

struct Config {
  std::string Server;       // host or address, optionally ":port"
  std::string Datastore;
  std::string Namespace;    // levels separated by "/"; empty is the root
  std::string AuthID;       // the API token's id
  std::string Secret;       // the API token's secret, clear text in memory only
  std::string Fingerprint;  // optional pinned SHA-256 of the server certificate
};

}  // namespace vellbrim::pbs
