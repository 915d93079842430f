/*
 * Opens an existing catalogue for reading and returns it with two flags that tell which later
 * schema parts the file has. Failures up to the open share one wording that names the path. The
 * probes run on the connection that was first made query-only, and the catalogue takes it over
 * once the checks have passed.
 */
#include "dirbackup/catalog_read.h"

#include <memory>
#include <utility>

#include "dirbackup/sqlite.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {

Result<Catalog> OpenCatalogRead(const std::string& path) {
  auto open_failed = [&](const Error& e) {
    return Fail(e.Wrapf("open the catalogue {} for reading", path));
  };
  // Code that takes C strings would stop at the NUL and open a file with a shorter name.
  if (path.find('\0') != std::string::npos) {
    return open_failed(Error::New("the path holds a NUL character"));
  }
  Result<std::string> host = platform::HostFile(path);
  if (!host) return open_failed(host.error());
  Result<std::unique_ptr<Db>> db = Db::OpenExisting(*host);
  if (!db) return open_failed(db.error());
  // The first statements read the file's header: a file that is no
  // database fails here.
  for (const char* sql : {"PRAGMA query_only=1", "SELECT COUNT(*) FROM sqlite_master"}) {
    if (Result<int64_t> r = (*db)->Exec(sql); !r) {
      return Fail(r.error().Wrapf("{} is not a readable catalogue", path));
    }
  }
  Result<bool> sd = tableHasColumn(**db, "files", "sd");
  if (!sd) return Fail(sd.error());
  Result<bool> descriptors = tableExists(**db, "descriptors");
  if (!descriptors) return Fail(descriptors.error());
  Catalog c;
  c.db = std::move(*db);
  c.path = path;
  c.sdColumn = *sd;
  c.descriptorTable = *descriptors;
  return c;
}

}  // namespace vellbrim::dirbackup
