/*
 * Creates a folder after its missing parents by recursion: "/a/b/" first makes "/a", trailing
 * slashes being skipped.
 */
#include "cmd/vellbrim/make_dirs.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/syserror.h"

namespace vellbrim::cli {

Error makeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoError(ENOTDIR, "mkdir " + path);
  }
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};
  size_t cut = path.find_last_of('/', end);
  if (cut != std::string::npos && cut > 0) {
    if (Error err = makeDirs(path.substr(0, cut), mode)) return err;
  }
  // Another process may make the folder after the stat above, so EEXIST counts as success.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return ErrnoError(errno, "mkdir " + path);
  }
  return {};
}

}  // namespace vellbrim::cli
