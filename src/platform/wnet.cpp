/*
 * Answers connection calls from the volume map and keeps the connected shares in memory. An added
 * name must first share its server with a mapped volume and then match its whole root. Adding and
 * cancelling both look names up through Norm, so a share may be cancelled under another case or
 * separator style.
 */
#include "platform/wnet.h"

#include <mutex>
#include <set>
#include <string>

#include "platform/unicode.h"
#include "platform/volumes.h"
#include "platform/winerror.h"
#include "platform/winpath.h"

namespace vellbrim::platform {
namespace {

// "\\srv" of a share root, lower-cased; empty for anything else.
std::string ServerOf(std::string_view path) {
  PathRoot r = SplitRoot(path);
  if (r.kind != RootKind::kShare) return {};
  std::string_view root = r.root;
  // Skips the eight characters of the long prefix, so "\\?\UNC\Srv\share" and "\\Srv\share" both
  // give "\\srv".
  if (root.size() > 2 && root[2] == '?') root.remove_prefix(8);  // "\\?\UNC\"
  else root.remove_prefix(2);
  return "\\\\" + ToLower(root.substr(0, root.find_first_of("\\/")));
}

// A share root in one spelling: cleaned, lower-cased, no trailing separator.
std::string Norm(std::string_view path) {
  std::string c = ToLower(Clean(path));
  while (c.size() > 2 && c.back() == '\\') c.pop_back();
  return c;
}

class StandIn : public WNetApi {
 public:
  uint32_t AddConnection(std::string_view remote_name, std::optional<std::string_view>,
                         std::optional<std::string_view>, uint32_t) override {
    std::string server = ServerOf(remote_name);
    if (server.empty()) return kErrorBadNetpath;
    Result<std::vector<Volume>> all = MappedVolumes();
    if (!all) return kErrorBadNetpath;
    bool same_server = false;
    for (const Volume& v : *all) {
      if (ServerOf(v.volume) != server) continue;
      same_server = true;
      if (Norm(v.volume) == Norm(remote_name)) {
        // The lock covers only the set; the volume map has been read by then.
        std::lock_guard lock(mu_);
        connected_.insert(Norm(remote_name));
        return 0;
      }
    }
    return same_server ? kErrorBadNetName : kErrorBadNetpath;
  }

  uint32_t CancelConnection(std::string_view name, uint32_t, bool) override {
    std::lock_guard lock(mu_);
    // The set holds a name once, so one cancel ends repeated adds.
    return connected_.erase(Norm(name)) != 0 ? 0 : kErrorNotConnected;
  }

 private:
  std::mutex mu_;
  std::set<std::string> connected_;
};

}  // namespace

WNetApi& WNetStandIn() {
  static StandIn s;
  return s;
}

ApiSlot<WNetApi>& WNetApiSlot() {
  static ApiSlot<WNetApi> slot(WNetStandIn());
  return slot;
}

}  // namespace vellbrim::platform
