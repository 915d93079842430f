/*
 * Answers questions about the host from files, system calls and environment settings. The
 * os-release getters share one reader that turns the file into a map and pick their key from it;
 * nothing is cached, so each call reads its source again. The names of the two tool programs come
 * from settings, and the hint functions add the setting's name to a not-found error.
 */
#include "platform/machine.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string_view>

#include "core/gotext.h"
#include "core/syserror.h"
#include "core/text.h"

namespace vellbrim::platform {
namespace {

// Reads until end of file without asking for the size, which also suits files that report size 0.
// The step opens every error text, so callers need not wrap the error again.
Result<std::string> ReadSmallFile(const std::string& path, std::string_view step) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno, fmt::format("{}: open {}", step, path)));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError(e, fmt::format("{}: read {}", step, path)));
    }
  }
  ::close(fd);
  return out;
}

// A value of the os-release format: shell-like, optionally in double quotes
// (with backslash escapes) or single quotes.
std::string Unquote(std::string_view v) {
  // Single quotes keep backslashes as they are. The size check stops a lone quote character from
  // counting as both the opening and the closing one.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  v = v.substr(1, v.size() - 2);
  for (size_t i = 0; i < v.size(); ++i) {
    // Skips the backslash and keeps the character after it, so \" becomes a plain quote. A
    // backslash at the very end has nothing to escape and is kept.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

// The unquoted values of the os-release file's keys.
Result<std::map<std::string, std::string, std::less<>>> ReadOSRelease(const std::string& path,
                                                                       std::string_view step) {
  Result<std::string> text = ReadSmallFile(path, step);
  if (!text) return Fail(text.error());
  std::map<std::string, std::string, std::less<>> values;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::string_view l = TrimSpace(line);
    if (l.empty() || l.front() == '#') continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the first equals sign splits the line, so a value may contain more of them. A key given
    // twice keeps its last value, and a key with nothing after the sign is stored as an empty
    // string.
    values[std::string(l.substr(0, eq))] = Unquote(l.substr(eq + 1));
  }
  return values;
}

}  // namespace

Result<std::string> MachineID(const std::string& path) {
  Result<std::string> text = ReadSmallFile(path, "read machine id");
  if (!text) return text;
  std::string id(TrimSpace(*text));
  if (id.empty()) return Fail(Errorf("read machine id: {} is empty", path));
  return id;
}

Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte of the zeroed buffer is never offered to the call, so the name stays terminated
  // even if it is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(ErrnoError(errno, "read host name"));
  return std::string(buf);
}

Result<std::string> ProductName(const std::string& path) {
  auto values = ReadOSRelease(path, "read product name");
  if (!values) return Fail(values.error());
  // The order is the preference; an empty PRETTY_NAME is passed over like a missing one.
  for (std::string_view key : {"PRETTY_NAME", "NAME"}) {
    auto it = values->find(key);
    if (it != values->end() && !it->second.empty()) return it->second;
  }
  return Fail(Errorf("read product name: {} has neither PRETTY_NAME nor NAME", path));
}

Result<std::string> DisplayVersion(const std::string& path) {
  auto values = ReadOSRelease(path, "read display version");
  if (!values) return Fail(values.error());
  auto it = values->find("VERSION_ID");
  if (it == values->end() || it->second.empty()) {
    return Fail(Errorf("read display version: {} has no VERSION_ID", path));
  }
  return it->second;
}

Result<std::string> BuildNumber() {
  struct utsname u;
  if (::uname(&u) != 0) return Fail(ErrnoError(errno, "read build number"));
  return std::string(u.release);
}

Result<std::string> ProductType() {
  const char* v = std::getenv(kProductTypeSetting);
  if (v == nullptr) return std::string("ServerNT");
  if (*v == '\0') return Fail(Errorf("read product type: {} is empty", kProductTypeSetting));
  return std::string(v);
}

std::string PowerShellProgram() {
  const char* v = std::getenv(kPowerShellSetting);
  // An empty setting counts as unset here, unlike in ProductType, where it is an error.
  if (v != nullptr && *v != '\0') return v;
  return "powershell.exe";
}

namespace {

// err, when it says that program was not found, with the setting that
// names the program of that role.
Error withProgramHint(const Error& err, const std::string& program, std::string_view setting,
                      std::string_view role) {
  // Any other failure passes through untouched, since the setting would not explain it. In the
  // extended error err stays attached as the cause.
  if (!Is(err, ErrNotExist)) return err;
  return Error::WithCause(fmt::format("{} (no program {} found; {} names the {} program to run)",
                                      err.Message(), Quote(program), setting, role),
                          err);
}

}  // namespace

Error WithPowerShellHint(const Error& err) {
  return withProgramHint(err, PowerShellProgram(), kPowerShellSetting, "PowerShell");
}

std::string SchtasksProgram() {
  const char* v = std::getenv(kSchtasksSetting);
  if (v != nullptr && *v != '\0') return v;
  return "schtasks.exe";
}

Error WithSchtasksHint(const Error& err) {
  return withProgramHint(err, SchtasksProgram(), kSchtasksSetting, "Task Scheduler");
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Fail(ErrnoError(errno, "find the path of this executable"));
  // readlink cuts a long path without an error, so a completely filled buffer cannot be told from
  // a cut one and is refused.
  if (static_cast<size_t>(n) == sizeof buf) {
    return Fail(Error::New("find the path of this executable: the path is too long"));
  }
  // The length is passed because readlink writes no terminating zero.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace vellbrim::platform
