#include "config/config_edit.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/winpath.h"

namespace vellbrim::config {

namespace {

// One lock per file, named by the file's normalised absolute host path. The
// few entries live as long as the process.
std::mutex& FileLock(const std::string& host_path) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(host_path, ec);
  std::string key = (ec ? std::filesystem::path(host_path) : p).lexically_normal().string();
  std::lock_guard guard(registry_mu);
  std::unique_ptr<std::mutex>& m = locks[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

Result<Config> EditConfig(const std::string& path, const std::function<Error(Config&)>& change) {
  auto host = platform::HostFile(path);
  if (!host) return Fail(host.error());
  std::lock_guard guard(FileLock(*host));
  auto cfg = LoadConfig(path);
  if (!cfg) return cfg;
  if (Error err = change(*cfg)) return Fail(err);
  if (Error err = SaveConfig(path, *cfg)) return Fail(err);
  return cfg;
}

}  // namespace vellbrim::config
