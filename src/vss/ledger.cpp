#include "vss/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "core/files.h"
#include "core/gotext.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/syserror.h"
#include "platform/fileops.h"
#include "vss/errors.h"

namespace vellbrim::vss {
namespace {

std::string DirOf(const std::string& path) {
  std::filesystem::path p(path);
  return p.has_parent_path() ? p.parent_path().string() : ".";
}

Result<std::vector<Held>> DecodeLedger(std::string_view text) {
  Result<nlohmann::json> doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  std::vector<Held> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return Fail(Error::New("the ledger is not a JSON array"));
  for (const nlohmann::json& item : *doc) {
    Held h;
    if (item.is_null()) {
      out.push_back(h);
      continue;
    }
    if (!item.is_object()) return Fail(Error::New("a ledger entry is not a JSON object"));
    std::string created;
    for (Error e : {ReadMember(item, "id", h.ID), ReadMember(item, "volume", h.Volume),
                    ReadMember(item, "device", h.Device), ReadMember(item, "created", created),
                    ReadMember(item, "pid", h.PID)}) {
      if (e) return Fail(e);
    }
    if (const nlohmann::json* c = FindMember(item, "created"); c != nullptr && !c->is_null()) {
      Result<Clock::time_point> t = ParseRFC3339(created);
      if (!t) return Fail(t.error());
      h.Created = *t;
    }
    out.push_back(std::move(h));
  }
  return out;
}

// Whether another process with this id is running now: its copies are in
// use by that run, not left behind.
bool HeldByOtherLiveProcess(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX || pid == ::getpid()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

std::string LedgerPath(std::string_view dir) {
  std::string d(dir);
  if (d.empty()) return kLedgerFileName;
  if (!d.ends_with('/')) d += '/';
  return d + kLedgerFileName;
}

std::string EncodeLedger(const std::vector<Held>& entries) {
  JsonWriter w(true);
  w.BeginArray();
  for (const Held& h : entries) {
    w.BeginObject();
    w.Key("id").String(h.ID);
    w.Key("volume").String(h.Volume);
    w.Key("device").String(h.Device);
    w.Key("created").String(FormatRFC3339Nano(h.Created, false));
    w.Key("pid").Int(h.PID);
    w.EndObject();
  }
  w.EndArray();
  return w.str();
}

std::shared_ptr<Ledger> OpenLedger(std::string path, std::optional<Logger> log) {
  auto l = std::make_shared<Ledger>(std::move(path), log ? *log : Logger::Default());
  Result<std::string> text = ReadFile(l->path_);
  if (!text) {
    if (!Is(text.error(), ErrNotExist)) {
      l->log_.Warn("the shadow-copy ledger could not be read, so no snapshot is recorded as held",
                   {{"file", l->path_}, {"err", text.error()}});
    }
    return l;
  }
  if (text->empty()) return l;
  Result<std::vector<Held>> entries = DecodeLedger(*text);
  if (entries) {
    l->entries_ = std::move(*entries);
    return l;
  }
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  std::string moved = fmt::format("{}.corrupt-{}", l->path_, secs);
  if (::rename(l->path_.c_str(), moved.c_str()) == 0) {
    l->log_.Warn("the shadow-copy ledger is corrupt, so it has been put aside and no snapshot is "
                 "recorded as held",
                 {{"file", l->path_}, {"moved_to", moved}, {"err", entries.error()}});
  } else {
    l->log_.Warn("the shadow-copy ledger is corrupt and could not be put aside",
                 {{"file", l->path_}, {"err", ErrnoError(errno, "rename", l->path_)}});
  }
  return l;
}

Error Ledger::Add(const Held& h) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Held& e) { return e.ID == h.ID; });
  if (it != entries_.end()) {
    *it = h;
  } else {
    entries_.push_back(h);
  }
  return saveLocked();
}

Error Ledger::Remove(std::string_view id) {
  std::lock_guard lock(mu_);
  size_t n = std::erase_if(entries_, [&](const Held& e) { return e.ID == id; });
  if (n == 0) return {};
  return saveLocked();
}

Ledger::PruneResult Ledger::Prune(const std::function<Error(const std::string& id)>& del) {
  std::vector<Held> all = Entries();
  PruneResult r;
  for (const Held& h : all) {
    if (HeldByOtherLiveProcess(h.PID)) {
      r.kept.push_back(h);
      continue;
    }
    Error err = del(h.ID);
    if (!err || Is(err, ErrShadowGone)) {
      log_.Info("removed a snapshot left by an earlier run",
                {{"shadow_id", h.ID}, {"volume", h.Volume}, {"created", FormatRFC3339(h.Created, false)}});
      r.removed.push_back(h);
    } else {
      log_.Warn("a snapshot left by an earlier run could not be deleted, so it is still held",
                {{"shadow_id", h.ID}, {"volume", h.Volume}, {"err", err}});
      r.kept.push_back(h);
    }
  }
  if (r.removed.empty()) return r;
  std::lock_guard lock(mu_);
  entries_ = r.kept;
  if (Error err = saveLocked()) {
    log_.Warn("the shadow-copy ledger could not be rewritten after pruning it", {{"file", path_}, {"err", err}});
  }
  return r;
}

std::vector<Held> Ledger::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

// The file is always the old or the new whole content: the bytes reach the
// disk in the temporary file before the rename publishes them.
Error Ledger::saveLocked() {
  if (path_.empty()) return Error::New("the shadow-copy ledger has no path");
  const std::string dir = DirOf(path_);
  if (Error e = MakeDirs(dir, 0750)) return e.Wrapf("create {} for the shadow-copy ledger", dir);
  const std::string data = EncodeLedger(entries_);
  const std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return ErrnoError(errno, "open", tmp).Wrapf("write {}", tmp);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = ErrnoError(n < 0 ? errno : EIO, "write", tmp);
      ::close(fd);
      return e.Wrapf("write {}", tmp);
    }
    done += static_cast<size_t>(n);
  }
  if (Error e = platform::Flush(fd, tmp)) {
    ::close(fd);
    return e.Wrapf("flush {}", tmp);
  }
  if (::close(fd) != 0) return ErrnoError(errno, "close", tmp).Wrapf("close {}", tmp);
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    return ErrnoError(errno, "rename", tmp).Wrapf("put the shadow-copy ledger in place at {}", path_);
  }
  if (Error e = platform::FlushDir(dir)) return e.Wrapf("flush {}", dir);
  return {};
}

}  // namespace vellbrim::vss
