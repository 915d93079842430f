#include "report/config.h"

#include <fmt/format.h>

#include "core/gotext.h"
#include "core/text.h"
#include "httpc/url.h"

namespace vellbrim::report {

bool Config::Active() const { return Enabled.value_or(true) && !TrimSpace(URL).empty(); }

void Config::ApplyDefaults() {
  if (Path.empty()) Path = kDefaultPath;
  if (TimeoutSeconds <= 0) TimeoutSeconds = kDefaultTimeoutSeconds;
  if (Attempts <= 0) Attempts = kDefaultAttempts;
}

Result<std::string> Config::Endpoint() const {
  const std::string shown = Quote(httpc::Redacted(URL));
  const std::string_view trimmed = TrimSpace(URL);
  auto u = httpc::ParseUrl(trimmed);
  if (!u) {
    return Fail(u.error().Wrap(
        fmt::format("report: bad url {}: parse {}", shown, Quote(httpc::Redacted(trimmed)))));
  }
  if (u->scheme != "http" && u->scheme != "https") {
    return Fail(Errorf("report: url {} must be http or https", shown));
  }
  if (u->host.empty()) return Fail(Errorf("report: url {} has no host", shown));
  if (!u->port.empty() && (u->port.size() > 5 || std::stoi(u->port) < 1 || std::stoi(u->port) > 65535)) {
    return Fail(Errorf("report: url {}: port {} is out of range (1-65535)", shown, u->port));
  }
  std::string path = Path.empty() ? kDefaultPath : Path;
  if (!path.starts_with('/')) path.insert(0, "/");
  std::string base = u->path;
  if (base.ends_with('/')) base.pop_back();
  return u->scheme + "://" + u->authority + httpc::EscapePath(base + path) + u->rest;
}

}  // namespace vellbrim::report
