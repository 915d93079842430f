// Request parameters checked the way the server's API schema checks them:
// every parameter must be declared, appear once and fit its type.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vellbrim::pbsfake {

// "^[A-Za-z0-9_][A-Za-z0-9._-]*$": archive names, backup ids, namespace
// levels and datastore names.
bool IsSafeID(std::string_view s);
// "^[a-f0-9]{64}$"
bool IsDigestHex(std::string_view s);

class Params {
 public:
  // Refuses parameters not in allowed and parameters given more than once.
  static Result<Params> Parse(const std::vector<std::pair<std::string, std::string>>& query,
                              const std::vector<std::string_view>& allowed);

  std::optional<std::string> Get(const std::string& name) const;
  Result<std::string> String(const std::string& name) const;
  // A safe id of min_len..max_len characters.
  Result<std::string> SafeID(const std::string& name, size_t min_len, size_t max_len) const;
  Result<std::string> DigestHex(const std::string& name) const;
  Result<int64_t> Integer(const std::string& name, int64_t min, int64_t max) const;
  std::optional<Result<int64_t>> OptionalInteger(const std::string& name, int64_t min,
                                                 int64_t max) const;
  // "true"/"false"/"1"/"0"/"yes"/"no"/"on"/"off"; absent is false.
  Result<bool> Bool(const std::string& name) const;

 private:
  std::map<std::string, std::string> values_;
};

// "parameter verification failed - '<name>': <msg>"
Error ParamError(std::string_view name, std::string_view msg);

// Parses a namespace parameter: "" is the root; levels are safe ids of 1-32
// characters, at most 7 of them, the whole at most 256 characters.
Result<std::string> ParseNamespace(std::string_view ns);

}  // namespace vellbrim::pbsfake
