/*
 * Validates request parameters and words the errors for bad ones. Parse turns the ordered query
 * list into a map and refuses unknown or repeated names, so the getters can rely on one value per
 * name. The typed getters build on String, which makes the parameter required, while Bool and
 * OptionalInteger accept its absence. ParseNamespace works on a bare string and applies the same
 * ID rule to each level.
 */
#include "testing/pbs_fake/params.h"

#include <charconv>

namespace vellbrim::pbsfake {

namespace {

constexpr size_t kMaxNamespaceDepth = 7;
constexpr size_t kMaxNamespaceLength = 256;

bool IsIDStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// The first character must be a letter, digit or underscore; '.' and '-' are allowed only after
// it. So "vm-100.a" passes, while "", "..", "-x" and "a/b" fail.
bool IsSafeID(std::string_view s) {
  if (s.empty() || !IsIDStart(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!IsIDStart(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// Lower case only, so a digest has a single accepted spelling.
bool IsDigestHex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error ParamError(std::string_view name, std::string_view msg) {
  return Errorf("parameter verification failed - '{}': {}", name, msg);
}

Result<Params> Params::Parse(const std::vector<std::pair<std::string, std::string>>& query,
                             const std::vector<std::string_view>& allowed) {
  Params p;
  for (const auto& [k, v] : query) {
    bool known = false;
    for (std::string_view a : allowed) known = known || a == k;
    if (!known) return Fail(ParamError(k, "schema does not allow additional properties."));
    // emplace does not overwrite, so a repeated name shows up as a failed insert, even when both
    // values are equal.
    if (!p.values_.emplace(k, v).second) return Fail(ParamError(k, "expected a single value."));
  }
  return p;
}

std::optional<std::string> Params::Get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Result<std::string> Params::String(const std::string& name) const {
  auto v = Get(name);
  if (!v) return Fail(ParamError(name, "property is missing and it is not optional."));
  return *v;
}

Result<std::string> Params::SafeID(const std::string& name, size_t min_len,
                                   size_t max_len) const {
  auto v = String(name);
  if (!v) return v;
  // Both limits are inclusive and count bytes.
  if (v->size() < min_len) {
    return Fail(ParamError(name, fmt::format("value must be at least {} characters long", min_len)));
  }
  if (v->size() > max_len) {
    return Fail(ParamError(name, fmt::format("value may only be {} characters long", max_len)));
  }
  if (!IsSafeID(*v)) return Fail(ParamError(name, "value does not match the regex pattern"));
  return v;
}

Result<std::string> Params::DigestHex(const std::string& name) const {
  auto v = String(name);
  if (!v) return v;
  if (!IsDigestHex(*v)) return Fail(ParamError(name, "value does not match the regex pattern"));
  return v;
}

Result<int64_t> Params::Integer(const std::string& name, int64_t min, int64_t max) const {
  auto v = String(name);
  if (!v) return Fail(v.error());
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole value must be used up: "12x" stops early and " 12" or "+12" does not parse. A number
  // too large for int64_t sets ec and gets the same message.
  if (v->empty() || ec != std::errc() || end != v->data() + v->size()) {
    return Fail(ParamError(name, "Expected integer value."));
  }
  if (n < min) {
    return Fail(ParamError(name, fmt::format("value must have a minimum value of {} (got {})", min, n)));
  }
  if (n > max) {
    return Fail(ParamError(name, fmt::format("value must have a maximum value of {} (got {})", max, n)));
  }
  return n;
}

// An empty optional means that the parameter is absent; a Result holding an error means that it
// was sent but is bad. Callers have to check both layers.
std::optional<Result<int64_t>> Params::OptionalInteger(const std::string& name, int64_t min,
                                                       int64_t max) const {
  if (!Get(name)) return std::nullopt;
  return Integer(name, min, max);
}

Result<bool> Params::Bool(const std::string& name) const {
  auto v = Get(name);
  // An absent flag counts as false. The accepted words are case-sensitive, so "True" is an error.
  if (!v) return false;
  if (*v == "true" || *v == "1" || *v == "yes" || *v == "on") return true;
  if (*v == "false" || *v == "0" || *v == "no" || *v == "off") return false;
  return Fail(ParamError(name, "Expected boolean value."));
}

Result<std::string> ParseNamespace(std::string_view ns) {
  // The empty string is valid and stands for the root namespace.
  if (ns.empty()) return std::string();
  if (ns.size() > kMaxNamespaceLength) {
    return Fail(ParamError("ns", fmt::format("namespace length exceeded ({} > {})", ns.size(),
                                             kMaxNamespaceLength)));
  }
  if (ns.front() == '/' || ns.back() == '/') {
    return Fail(ParamError("ns", "namespace must not begin or end with '/'"));
  }
  size_t depth = 0;
  size_t start = 0;
  // For "a/b" the levels are [0,1) and [2,3); start then becomes 4, past the size of 3, and the
  // loop ends. "a//b" yields an empty level and is refused.
  while (start <= ns.size()) {
    size_t end = ns.find('/', start);
    if (end == std::string_view::npos) end = ns.size();
    std::string_view level = ns.substr(start, end - start);
    if (level.empty() || level.size() > 32 || !IsSafeID(level)) {
      return Fail(ParamError("ns", fmt::format("not a valid namespace level: '{}'", level)));
    }
    // Seven levels pass and the eighth fails. At 32 bytes a level, the longest valid namespace has
    // 7 * 32 + 6 = 230 bytes, below the length limit.
    if (++depth > kMaxNamespaceDepth) {
      return Fail(ParamError("ns", fmt::format("namespace too deep (> {})", kMaxNamespaceDepth)));
    }
    start = end + 1;
  }
  return std::string(ns);
}

}  // namespace vellbrim::pbsfake
