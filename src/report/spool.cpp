/*
 * Keeps undelivered report bodies as files and sends them later. Save writes a file whose name
 * begins with the UTC time and then trims; Flush lists the files, posts them in name order and
 * deletes, keeps or sets aside each according to the answer. The folder is the only queue state:
 * pending and set-aside reports differ just in their suffix, and each operation works on its own
 * listing, so files may come or go while it runs.
 */
#include "report/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "core/encoding.h"
#include "core/files.h"
#include "core/syserror.h"
#include "core/text.h"
#include "platform/fileops.h"
#include "platform/winpath.h"
#include "report/post.h"
#include "report/send.h"

namespace vellbrim::report {
namespace {

std::string Stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(Now());
  // Fixed-width fields make byte order equal time order, which the listing relies on; within one
  // second the random part decides.
  return fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(now));
}

}  // namespace

std::string DefaultSpoolDir(const std::string& data_dir) {
  return platform::JoinPath(data_dir, "report-spool");
}

std::string randomHex(int n) {
  std::vector<uint8_t> b(static_cast<size_t>(n));
  if (RAND_bytes(b.data(), n) == 1) return HexEncode(b);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("{:0{}x}", static_cast<uint64_t>(ns), 2 * n);
}

Result<std::string> Spool::hostDir() const {
  return platform::HostFile(std::string(TrimSpace(Dir)));
}

Result<std::vector<std::string>> Spool::listSuffix(const std::string& suffix) const {
  auto dir = hostDir();
  if (!dir) return Fail(dir.error().Wrap("report: read spool dir"));
  DIR* d = ::opendir(dir->c_str());
  if (!d) {
    const int e = errno;
    // A folder not yet created is an empty queue; Save makes it when the first report is kept.
    if (e == ENOENT) return std::vector<std::string>{};
    return Fail(ErrnoError(e, "open", *dir).Wrap("report: read spool dir"));
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    // ".json" passes over both ".json.rejected" and ".tmp-" names, so neither is counted, posted
    // or trimmed as pending.
    if (!name.ends_with(suffix)) continue;
    struct stat st {};
    // The entry itself is examined, not a link's target; one that vanished since readdir is
    // skipped like a folder.
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

int Spool::Len() const {
  auto names = list();
  return names ? static_cast<int>(names->size()) : 0;
}

Error Spool::Save(const std::string& body) const {
  if (TrimSpace(Dir).empty()) return Error::New("report: no spool directory configured");
  auto dir = hostDir();
  if (!dir) return dir.error().Wrap("report: create spool dir");
  if (Error err = MakeDirs(*dir, 0700)) return err.Wrap("report: create spool dir");
  const std::string final_path = *dir + "/" + Stamp() + "-" + randomHex(4) + ".json";
  // Flushed before the rename that publishes it, and the folder after it,
  // so that a report once saved survives a power cut. A crash may leave
  // the temporary file behind, which no listing counts; a failure removes it.
  const AtomicWriteOptions opts{.mode = 0600, .flush = true, .temp = *dir + "/.tmp-" + randomHex(4)};
  if (Error err = WriteFileAtomic(final_path, body, opts)) return err.Wrap("report: write spool file");
  trim();
  return {};
}

void Spool::trim() const {
  auto names = list();
  auto dir = hostDir();
  if (!names || !dir) return;
  // With 21 names and a bound of 20, i = 0 drops the oldest and i = 1 ends the loop. The bound is
  // at least 1, so the unsigned difference stops there and can't wrap. A failed unlink still
  // advances i, leaving the extra file for a later save to trim.
  for (size_t i = 0; names->size() - i > static_cast<size_t>(max()); ++i) {
    const std::string& name = (*names)[i];
    if (::unlink((*dir + "/" + name).c_str()) != 0) {
      Log.Warn("could not drop spooled report",
               {{"file", name}, {"err", ErrnoError(errno, "remove", name)}});
    } else {
      Log.Warn("report spool full, dropped oldest", {{"file", name}});
    }
  }
}

Error Spool::reject(const std::string& name) const {
  auto dir = hostDir();
  if (!dir) return dir.error().Wrap("report: set spooled report aside");
  const std::string path = *dir + "/" + name;
  if (::rename(path.c_str(), (path + ".rejected").c_str()) != 0) {
    return ErrnoError(errno, "rename", path).Wrap("report: set spooled report aside");
  }
  auto set_aside = listSuffix(".json.rejected");
  if (!set_aside) return set_aside.error();
  // Age goes by name, not by when a file was set aside, so a report older than a full set is
  // itself the one dropped.
  for (size_t i = 0; set_aside->size() - i > static_cast<size_t>(max()); ++i) {
    const std::string& old = (*set_aside)[i];
    if (::unlink((*dir + "/" + old).c_str()) == 0) {
      Log.Warn("report spool rejected set full, dropped oldest", {{"file", old}});
    }
  }
  return {};
}

FlushResult Spool::Flush(const Context& ctx, Config cfg, const Logger& log) const {
  if (TrimSpace(Dir).empty()) return {};
  auto names = list();
  if (!names) return {0, 0, names.error()};
  if (names->empty()) return {};
  // Nothing is posted before the loop, so the early returns below give the whole listing as
  // remaining.
  const int listed = static_cast<int>(names->size());
  cfg.ApplyDefaults();
  auto endpoint = cfg.Endpoint();
  if (!endpoint) return {0, listed, endpoint.error()};
  auto client = httpClient(cfg);
  if (!client) return {0, listed, client.error().Wrap("report")};
  auto dir = hostDir();
  if (!dir) return {0, listed, dir.error()};

  FlushResult r;
  for (const std::string& name : *names) {
    if (ctx.Done()) {
      r.err = ctx.Err();
      break;
    }
    const std::string path = *dir + "/" + name;
    auto body = ReadFile(path);
    if (!body) {
      r.err = body.error().Wrap("report: read spooled file");
      break;
    }
    const PostResult p = post(ctx, *client, *endpoint, cfg.Token, *body);
    if (!p.err) {
      // A delivered file that can't be removed would be posted again, so the pass ends with an
      // error and the report isn't counted.
      if (::unlink(path.c_str()) != 0) {
        r.err = ErrnoError(errno, "remove", path).Wrap("report: remove delivered spool file");
        break;
      }
      log.Info("spooled report delivered",
               {{"file", name}, {"bytes", static_cast<int64_t>(body->size())}});
      ++r.delivered;
      continue;
    }
    const statusError* se = As<statusError>(p.err);
    if (!se || se->Retryable) {
      log.Warn("spooled report not delivered, keeping the backlog",
               {{"file", name}, {"err", p.err}, {"retryable", p.transient}});
      r.err = p.err;
      break;
    }
    // Here the token is at fault rather than this report; the others would be sent with the same
    // one, so they stay.
    if (se->Code == 401 || se->Code == 403) {
      log.Warn("spooled report refused, keeping the backlog",
               {{"file", name}, {"status", se->Code}});
      r.err = p.err;
      break;
    }
    if (Error err = reject(name)) {
      r.err = err;
      break;
    }
    log.Warn("spooled report rejected by the manager", {{"file", name}, {"status", se->Code}});
  }
  // Counted afresh, so reports saved during the pass are included.
  r.remaining = Len();
  return r;
}

}  // namespace vellbrim::report
