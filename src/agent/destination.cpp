/*
 * Turns a configured target into a destination that is ready for use, and routes work on it. For a
 * share, opening goes from text checks through the stored secret to the connection; for other
 * types it checks the volume. The credential kept on the way is what Within and the hooks of Dest
 * later pass to the share session. Lookup by path picks one target first and then opens it through
 * the same function.
 */
#include "agent/destination.h"

#include "core/gotext.h"
#include "core/text.h"
#include "local/secret.h"
#include "local/share_checks.h"
#include "local/share_connect.h"
#include "local/share_session.h"
#include "local/volume.h"
#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vellbrim::agent {
namespace {

// A target's root as destinations use it; "\", "/" and blanks give "".
std::string TrimRoot(std::string_view root) {
  std::string_view r = TrimSpace(root);
  while (!r.empty() && (r.back() == '\\' || r.back() == '/')) r.remove_suffix(1);
  return std::string(r);
}

}  // namespace

bool FileDestination::isShare() const { return platform::EqualFold(Type, "smb"); }

Error FileDestination::Within(const std::function<Error()>& op) const {
  if (!isShare()) return op();
  return local::RunInShareSession(Root, credential_, op);
}

std::shared_ptr<dirbackup::Dest> FileDestination::Dest() const {
  if (!isShare()) return nullptr;
  auto d = std::make_shared<dirbackup::Dest>();
  // Root and credential are captured by value, so the hooks stay valid after this FileDestination
  // is gone.
  d->In = [root = Root, cred = credential_](const dirbackup::DestOp& op) {
    return local::RunInShareSession(root, cred, op);
  };
  d->Lstat = [](const std::string& name) { return dirbackup::lstatPath(nullptr, name); };
  return d;
}

Result<dirbackup::FileInfo> FileDestination::StatOn(const std::string& path) const {
  return dirbackup::stat(Dest().get(), path);
}

Result<FileDestination> OpenFileDestination(const config::Config& cfg, std::string_view name) {
  std::optional<config::Target> t = cfg.Target(name);
  if (!t) return Fail(Errorf("this host has no destination called {}", Quote(name)));
  FileDestination d;
  d.Name = std::string(name);
  d.Root = TrimRoot(t->Root);
  if (d.Root.empty()) return Fail(Errorf("destination {} has no root", d.Name));
  d.Type = platform::ToLower(TrimSpace(t->Type));
  // Zero and negative counts both mean the default.
  d.Keep = t->Keep > 0 ? t->Keep : config::kDefaultTargetKeep;

  // isShare reads d.Type, so the type has to be set before this point.
  if (d.isShare()) {
    if (Error err = local::ShareLogonProblem(d.Name, d.Root, t->Username, !t->Secret.empty())) {
      return Fail(err);
    }
    // Unprotecting comes before connecting, so an unusable secret ends here without a call to the
    // share.
    Result<std::string> password = local::UnprotectSecret(t->Secret);
    if (!password) return Fail(password.error().Wrap(fmt::format("destination {}", d.Name)));
    d.credential_ = local::Credential{t->Username, std::move(*password)};
    if (auto described = local::ConnectAndDescribe(d.Root, d.credential_); !described) {
      return Fail(described.error().Wrap(fmt::format("destination {} is not reachable", d.Name)));
    }
    return d;
  }
  Result<local::VolumeInfo> volume = local::DescribeVolume(d.Root);
  if (!volume) {
    return Fail(volume.error().Wrap(fmt::format("destination {} is not reachable", d.Name)));
  }
  if (!volume->Supported) {
    return Fail(Errorf("destination {} is on {}; a pack and its catalogue need NTFS or ReFS", d.Name,
                       volume->FileSystem));
  }
  return d;
}

DestinationForPath OpenDestinationForPath(const config::Config* cfg, std::string_view path) {
  if (cfg == nullptr) return {};
  // Resolves ".." before the comparison; otherwise D:\backup\files\..\..\Windows would seem to lie
  // under D:\backup\files.
  const std::string clean = platform::Clean(path);
  const std::string* best = nullptr;
  size_t best_len = 0;
  // The map holds the targets in name order.
  for (const auto& [name, target] : cfg->Targets) {
    const std::string root = TrimRoot(target.Root);
    if (root.empty() || !local::PathUnder(clean, root)) continue;
    // The strict comparison keeps the earlier name when two matching roots have the same length.
    if (best == nullptr || root.size() > best_len) {
      best = &name;
      best_len = root.size();
    }
  }
  if (best == nullptr) return {};
  // Only the longest match is opened; if that fails, a shorter root that also holds the path is
  // not tried.
  Result<FileDestination> d = OpenFileDestination(*cfg, *best);
  if (!d) return {std::nullopt, d.error().Message()};
  return {std::move(*d), ""};
}

}  // namespace vellbrim::agent
