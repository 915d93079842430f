/*
 * Handles paths by their text form, so that a Windows path gets the same treatment on any host.
 * IsWindowsForm makes the choice the other functions branch on: Windows paths are joined and cut
 * as plain text, while other paths go through std::filesystem or stay as they are.
 */
#include "agent/config_path.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "platform/volumes.h"

namespace vellbrim::agent {
namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool IsWindowsForm(std::string_view path) {
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    return true;
  }
  return path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
}

std::string JoinPath(std::string_view base, std::string_view name) {
  while (base.size() > 1 && IsSep(base.back())) base.remove_suffix(1);
  if (base.empty()) return std::string(name);
  std::string out(base);
  // Trimming leaves a lone separator, so "/" and "x" give "/x"; "C:\" is cut to "C:" and gets its
  // backslash back here.
  if (!IsSep(out.back())) out += IsWindowsForm(base) ? '\\' : '/';
  return out + std::string(name);
}

std::string AbsoluteFolder(std::string_view path) {
  if (IsWindowsForm(path)) {
    size_t cut = path.find_last_of("\\/");
    // "C:\x" keeps "C:\"; "C:x" has no folder part beyond the drive.
    if (cut == std::string_view::npos) return std::string(path.substr(0, 2)) + ".";
    if (cut == 2) return std::string(path.substr(0, 3));
    return std::string(path.substr(0, cut));
  }
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) p = std::filesystem::path(path);
  std::filesystem::path dir = p.lexically_normal().parent_path();
  // A bare file name that could not be made absolute has no parent.
  return dir.empty() ? std::string(".") : dir.string();
}

Result<std::string> HostFile(const std::string& path) {
  if (!IsWindowsForm(path)) return path;
  return platform::HostPath(path);
}

}  // namespace vellbrim::agent
