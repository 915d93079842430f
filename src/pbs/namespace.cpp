/*
 * Normalises and checks namespace paths, and asks the server which ones exist or creates them.
 * Client::EnsureNamespace strips the outer slashes, validates the path, fetches one listing and
 * then posts each missing level from the top down. NamespaceExists uses the same listing, which
 * listNamespaces turns into a set of full paths so that both can look a path up directly. The
 * checks run before any request, so a malformed path costs no traffic.
 */
#include "pbs/namespace.h"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/gotext.h"
#include "pbs/client.h"

namespace vellbrim::pbs {

// Slashes go from the two ends alone: "//a/b/" becomes "a/b" and "/" becomes empty, which stands
// for the root. An inner "a//b" is left as it is for ValidateNamespace to refuse.
std::string normalizeNamespace(std::string_view ns) {
  while (ns.starts_with('/')) ns.remove_prefix(1);
  while (ns.ends_with('/')) ns.remove_suffix(1);
  return std::string(ns);
}

namespace {

// The server's limits on a namespace: its levels are names of this length
// and alphabet, and there are at most this many of them.
constexpr size_t kMaxLevelLength = 32;
constexpr size_t kMaxDepth = 7;

bool IsNameChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
    return true;
  }
  // Barring "." and "-" from the first place also rules out "." and ".." as levels. Bytes outside
  // ASCII match no range above and fail here.
  return !first && (c == '.' || c == '-');
}

bool IsLevelName(std::string_view level) {
  // The length is counted in bytes: 32 pass, 33 do not.
  if (level.empty() || level.size() > kMaxLevelLength) return false;
  for (size_t i = 0; i < level.size(); i++) {
    if (!IsNameChar(level[i], i == 0)) return false;
  }
  return true;
}

}  // namespace

Error ValidateNamespace(std::string_view ns) {
  std::vector<std::string_view> levels;
  size_t start = 0;
  for (;;) {
    size_t slash = ns.find('/', start);
    // When start equals ns.size(), substr is still valid and yields an empty part. That is how
    // "a/" fails at its second level and "" at its first.
    std::string_view part = ns.substr(start, slash == std::string_view::npos ? ns.npos : slash - start);
    if (part.empty()) {
      return Errorf(
          "pbs.namespace {}: use the form client/host, without leading, trailing or double slashes",
          Quote(ns));
    }
    levels.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The server would refuse these only level by level, after creating the
  // levels above; they are refused here before any request.
  for (std::string_view level : levels) {
    if (!IsLevelName(level)) {
      return Errorf(
          "pbs.namespace {}: level {} is not a valid name: use 1 to {} letters, digits, \"_\", "
          "\"-\" or \".\", starting with a letter, a digit or \"_\"",
          Quote(ns), Quote(level), kMaxLevelLength);
    }
  }
  // Depth comes after the names, so a path that is too deep and also holds a bad level is reported
  // for the level.
  if (levels.size() > kMaxDepth) {
    return Errorf("pbs.namespace {}: {} levels, the server allows at most {}", Quote(ns),
                  levels.size(), kMaxDepth);
  }
  return {};
}

Error CheckWritableNamespace(std::string_view ns, bool allow_root, std::string_view host) {
  // A non-empty path is held to the rules even when the root is allowed, and it is not normalised
  // first, so "/a" is refused here.
  if (!ns.empty()) return ValidateNamespace(ns);
  if (allow_root) return {};
  return Errorf(
      "pbs.namespace is empty: refusing to back up into the datastore root, where VM names from "
      "different clients and hosts collide. Set a namespace per host (e.g. \"<client>/{}\", create "
      "it with 'vellbrim create-namespace'), or set allow_root_namespace: true",
      host.empty() ? std::string_view("this-host") : host);
}

Result<std::set<std::string>> Client::listNamespaces(const Context& ctx) const {
  nlohmann::json rows;
  std::string path = "/admin/datastore/" + httpc::EscapePathSegment(cfg().Datastore) + "/namespace";
  if (Error err = API(ctx, "GET", path, {}, &rows)) return Fail(err);
  std::set<std::string> known;
  if (!rows.is_array()) {
    // A null listing counts as no namespaces; any other type that is not an array is an error.
    if (rows.is_null()) return known;
    return Fail(Errorf("json: cannot unmarshal {} into the namespace list", rows.type_name()));
  }
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    // A missing or non-string member reads as empty, so one odd row does not fail the whole
    // listing.
    auto text = [&row](const char* key) -> std::string {
      auto it = row.find(key);
      return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string key = normalizeNamespace(text("ns"));
    // The root is listed with an empty name and needs no entry, since callers deal with the empty
    // path before they look.
    if (key.empty()) continue;
    known.insert(key);
    std::string parent = normalizeNamespace(text("parent"));
    // A row may give its last level and parent apart: "b" with parent "a" adds "a/b". A name that
    // already holds a "/" is taken as a full path.
    if (!parent.empty() && key.find('/') == std::string::npos) known.insert(parent + "/" + key);
  }
  return known;
}

// On failure, levels still holds what was created before the error, so a caller can report a
// partly built path.
CreatedNamespaces Client::EnsureNamespace(const Context& ctx, std::string_view ns) const {
  CreatedNamespaces out;
  std::string path_ns = normalizeNamespace(ns);
  if (path_ns.empty()) {
    out.err = Error::New("namespace is empty");
    return out;
  }
  if (Error err = ValidateNamespace(path_ns)) {
    out.err = err;
    return out;
  }
  auto known = listNamespaces(ctx);
  if (!known) {
    out.err = known.error();
    return out;
  }
  std::string api_path = "/admin/datastore/" + httpc::EscapePathSegment(cfg().Datastore) + "/namespace";
  std::string so_far;
  size_t start = 0;
  for (;;) {
    size_t slash = path_ns.find('/', start);
    std::string level = path_ns.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    std::string parent = so_far;
    // For "a/b/c" with "a" known, so_far runs through "a", "a/b" and "a/b/c". The first is
    // skipped, then "b" is posted with parent "a" and "c" with parent "a/b".
    so_far = parent.empty() ? level : parent + "/" + level;
    if (!known->contains(so_far)) {
      Query form{{"name", {level}}};
      // A top level has no parent, and the field is left out rather than sent empty.
      if (!parent.empty()) form["parent"] = {parent};
      if (Error err = API(ctx, "POST", api_path, form, nullptr)) {
        out.err = err;
        return out;
      }
      // Recorded after the server accepted the level, so a refused one is not listed.
      out.levels.push_back(so_far);
      known->insert(so_far);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

Result<bool> Client::NamespaceExists(const Context& ctx) const {
  std::string ns = normalizeNamespace(cfg().Namespace);
  // The root needs no lookup and answers true without a request.
  if (ns.empty()) return true;
  auto known = listNamespaces(ctx);
  if (!known) return Fail(known.error());
  return known->contains(ns);
}

}  // namespace vellbrim::pbs
