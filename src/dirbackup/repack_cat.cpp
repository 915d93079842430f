// The repack's catalogue step: every restore point and the working
// catalogue copied into a private local scratch folder, rewritten for the
// new segment boundaries and checked there, then written into the staging
// folder and read back through the destination. SQLite opens only the
// local copies and the working catalogue, never a file on the destination.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "core/block_image.h"
#include "core/encoding.h"
#include "core/hash.h"
#include "core/syserror.h"
#include "dirbackup/appender.h"
#include "dirbackup/repack_run.h"
#include "platform/fileops.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

constexpr size_t kBufferBytes = size_t{1} << 20;

// Reads exactly size bytes of f from offset 0 into sink, or fewer at its
// end; the count with the first error that is not the end.
template <class Sink>
IOResult ReadInto(PackFile& f, int64_t size, std::vector<uint8_t>& buf, Sink sink) {
  // res.n is both the count so far and the offset of the next read, so a short read simply
  // continues where it stopped.
  IOResult res;
  while (static_cast<int64_t>(res.n) < size) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(size - static_cast<int64_t>(res.n), buf.size()));
    IOResult r = f.ReadAt(std::span<uint8_t>(buf.data(), want), static_cast<int64_t>(res.n));
    // The bytes go to the sink before the error is looked at, because one read may deliver the
    // last bytes together with the end of the data.
    if (r.n > 0) {
      if (Error err = sink(std::span<const uint8_t>(buf.data(), r.n))) {
        res.err = err;
        return res;
      }
      res.n += r.n;
    }
    if (r.err) {
      // The end of the data is not reported as an error; callers notice a short file by comparing
      // the count with the size they asked for.
      if (!Is(r.err, ErrEndOfData)) res.err = r.err;
      return res;
    }
    // A read that gives neither bytes nor an error ends the loop, which would otherwise spin for
    // ever.
    if (r.n == 0) return res;
  }
  return res;
}

Error WriteAll(int fd, std::span<const uint8_t> p, const std::string& path) {
  // write may take fewer bytes than offered, so the span is cut by what was accepted until nothing
  // is left.
  while (!p.empty()) {
    const ssize_t n = ::write(fd, p.data(), p.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written; the same bytes are offered
      // again.
      if (errno == EINTR) continue;
      return ErrnoError(errno, "write", path);
    }
    p = p.subspan(static_cast<size_t>(n));
  }
  return {};
}

void RemoveLocal(const std::string& path) {
  if (Result<std::string> host = platform::HostFile(path); host) {
    // The error_code overload does not report a failed removal by throwing, which matters because
    // this runs from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(*host, ec);
  }
}

}  // namespace

// Each catalogue passes through the same steps: copy to scratch, rewrite, restore a file through
// it, write to staging, read back. The order matters, as a copy that fails a local check never
// reaches the staging folder. The first error ends the work and is returned in out.err, with
// out.count telling how many restore points were completed.
repackState::CataloguesWritten repackState::writeCatalogues(const std::string& stage,
                                                            RepackStats& st) {
  CataloguesWritten out;
  Result<std::string> scratch = makeScratch();
  if (!scratch) {
    out.err = scratch.error();
    return out;
  }
  // Declared before the pack set, so it runs after the set is closed. It removes the scratch
  // folder on every path out, with any copy a failed step left in it.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { RemoveLocal(dir); }
  } cleanup{*scratch};

  const Clock::time_point sealedAt = now();
  std::vector<SegmentRow> rows;
  // Segments are numbered from 1, so a plan of 3 gives rows 1, 2 and 3. Each row gets the full
  // seal length, the last included; the total size goes to rewriteAndCheck separately.
  for (int i = 1; i <= plan.Segments; ++i) {
    SegmentRow r;
    r.Index = i;
    r.Length = plan.SealBytes;
    r.SealedAt = sealedAt;
    rows.push_back(r);
  }
  Result<std::unique_ptr<PackSet>> opened =
      openPackSet(dest, platform::JoinPath(stage, "tree.pack"), false);
  if (!opened) {
    out.err = opened.error().Wrap("open the staged set to check the catalogues against it");
    return out;
  }
  std::unique_ptr<PackSet> set = std::move(*opened);
  struct CloseSet {
    PackSet& s;
    ~CloseSet() { (void)s.Close(); }
  } closeSet{*set};

  const std::string stagedCatalog = platform::JoinPath(stage, "catalog");
  // Without restore points there is no catalogue folder in the staging area; the working copy
  // further down is written all the same.
  if (!plan.Catalogues.empty()) {
    if (Error err = mkdirAll(dest, stagedCatalog, kDirPerm)) {
      out.err = err.Wrap("create the staging catalogue folder");
      return out;
    }
  }
  const std::string jobCatalog = platform::JoinPath(plan.JobDir, "catalog");
  const int total = static_cast<int>(plan.Catalogues.size());
  for (const RepackCatalogue& c : plan.Catalogues) {
    // Cancelling takes effect between restore points: a copy already begun is carried through its
    // checks first.
    if (ctx.Done()) {
      out.err = Error::WithCause(fmt::format("{}: stopped before copying {}: {}",
                                             ErrRepackCancelled.Message(), c.Name,
                                             ctx.Err().Message()),
                                 ErrRepackCancelled);
      return out;
    }
    const std::string local = platform::JoinPath(*scratch, "copy-" + c.Name);
    // c.Bytes is the size the plan holds for this file, and a copy that comes out shorter is
    // refused.
    if (Error err = copyToLocal(platform::JoinPath(jobCatalog, c.Name), local, c.Bytes)) {
      out.err = err.Wrapf("read the restore point {}", c.Name);
      return out;
    }
    if (Error err = rewriteAndCheck(local, rows, plan.Total)) {
      out.err = err.Wrapf("prepare the restore point {}", c.Name);
      return out;
    }
    // Has to follow the rewrite: the copy must describe the new segment boundaries before a file
    // can be found in the new set through it.
    if (Error err = spotRestore(*set, local, *scratch)) {
      out.err = err.Wrapf("restore a file out of the new set through the copy {}", c.Name);
      return out;
    }
    const std::string staged = platform::JoinPath(stagedCatalog, c.Name);
    Result<StagedCopy> written = copyToStage(local, staged);
    if (!written) {
      out.err = written.error().Wrapf("write the restore point {}", c.Name);
      return out;
    }
    // Compared with the size and hash taken while writing, so what is tested is the destination's
    // storage and not the local copy.
    if (Error err = verifyStagedCatalogue(staged, written->bytes, written->sha256)) {
      out.err = err.Wrapf("the restore point {} as the destination stored it", c.Name);
      return out;
    }
    crashPoint("repack-restore-point-staged");
    // Counted only once the staged copy has been read back, so neither counter includes a restore
    // point that failed its check.
    st.Catalogues = ++out.count;
    log.Info("copied a restore point into the new set",
             {{"catalogue", c.Name}, {"bytes", written->bytes}, {"partial", c.Partial}});
    // Removing each copy at once keeps the scratch folder from gathering one catalogue per restore
    // point. A failure here stops the run instead of letting the space fill up.
    if (Result<std::string> host = platform::HostFile(local); !host || ::unlink(host->c_str()) != 0) {
      out.err = host ? ErrnoError(errno, "remove", local) : host.error();
      return out;
    }
    progress("catalogue", out.count, total, c.Name);
  }

  if (Error err = mkdirAll(dest, platform::JoinPath(stage, "working"), kDirPerm)) {
    out.err = err.Wrap("create the staging working folder");
    return out;
  }
  const std::string snapshot = platform::JoinPath(*scratch, "working.db");
  // Taken after the restore points are done. The snapshot is what gets rewritten below, so the
  // working catalogue keeps its present segment rows.
  if (Error err = snapshotWorkingCatalogue(snapshot)) {
    out.err = err;
    return out;
  }
  if (Error err = rewriteAndCheck(snapshot, rows, plan.Total)) {
    out.err = err.Wrap("prepare the working catalogue snapshot");
    return out;
  }
  if (Error err = spotRestore(*set, snapshot, *scratch)) {
    out.err = err.Wrap("restore a file out of the new set through the working catalogue snapshot");
    return out;
  }
  const std::string staged = platform::JoinPath(stage, kRepackWorkingCopy);
  Result<StagedCopy> written = copyToStage(snapshot, staged);
  if (!written) {
    out.err = written.error().Wrap("write the working catalogue snapshot");
    return out;
  }
  if (Error err = verifyStagedCatalogue(staged, written->bytes, written->sha256)) {
    out.err = err.Wrap("the working catalogue snapshot as the destination stored it");
    return out;
  }
  crashPoint("repack-working-staged");
  // The size of the snapshot as written, after the rewrite, which need not be that of the working
  // catalogue.
  st.Plan.WorkingCatalogueBytes = written->bytes;
  log.Info("wrote the working catalogue snapshot into the new set",
           {{"path", kRepackWorkingCopy}, {"bytes", written->bytes}});
  return out;
}

Result<std::string> repackState::makeScratch() {
  std::string parent = opt.ScratchDir;
  auto failed = [&](const Error& err) {
    return Fail(err.Wrapf("create a snapshot directory under {}", opt.ScratchDir));
  };
  if (parent.empty()) {
    Result<std::string> tmp = systemTempDir();
    if (!tmp) return failed(tmp.error());
    parent = *tmp;
  }
  Result<std::string> host = platform::HostFile(parent);
  if (!host) return failed(host.error());
  // mkdtemp replaces the six X in place, so the pattern must be a writable string; its last
  // element is then the folder's real name.
  std::string pattern = platform::CleanPath(*host) + "/vellbrim-repack-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return failed(ErrnoError(errno, "mkdtemp", parent));
  // Returned below parent in the caller's spelling, not as the host path, since later steps pass
  // these paths through HostFile themselves.
  return platform::JoinPath(parent, std::filesystem::path(pattern).filename().string());
}

Error repackState::snapshotWorkingCatalogue(const std::string& local) {
  Result<std::string> host = platform::HostFile(local);
  if (!host) return host.error();
  // VACUUM INTO refuses a target that already has content, so a leftover is removed first; a file
  // that is not there is no error.
  if (::unlink(host->c_str()) != 0 && errno != ENOENT) return ErrnoError(errno, "remove", local);
  // query_only refuses VACUUM INTO as well; the connection is opened
  // read-only, so lifting it for this one statement still writes nothing
  // but the snapshot.
  Result<int64_t> r = cat->Exec("PRAGMA query_only=0");
  // SQLite opens the target itself and therefore needs the host path.
  if (r) r = cat->Exec("VACUUM INTO ?", {std::string_view(*host)});
  // Runs whether or not the snapshot worked, and before either result is examined, so that no
  // error path leaves query_only lifted.
  Result<int64_t> back = cat->Exec("PRAGMA query_only=1");
  if (!r) return r.error().Wrapf("snapshot the working catalogue {}", opt.Catalogue);
  if (!back) return back.error().Wrapf("snapshot the working catalogue {}", opt.Catalogue);
  return {};
}

Error repackState::copyToLocal(const std::string& src, const std::string& local, int64_t size) {
  Result<std::unique_ptr<PackFile>> in = openFile(dest, src, kOpenReadOnly, 0);
  if (!in) return in.error();
  struct CloseIn {
    PackFile& f;
    ~CloseIn() { (void)f.Close(); }
  } closeIn{**in};
  Result<std::string> host = platform::HostFile(local);
  if (!host) return host.error();
  // O_EXCL makes an existing file an error, so a copy never overwrites an earlier one, and mode
  // 0600 keeps it to the current user.
  const int fd = ::open(host->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError(errno, "open", local);
  std::vector<uint8_t> buf(kBufferBytes);
  IOResult r = ReadInto(**in, size, buf, [&](std::span<const uint8_t> p) { return WriteAll(fd, p, local); });
  Error err = r.err;
  // Flushed only after a complete copy, but closed in every case. The first error is the one kept,
  // so a failing close cannot hide the reason for a failed write.
  if (!err) err = platform::Flush(fd, local);
  if (::close(fd) != 0 && !err) err = ErrnoError(errno, "close", local);
  if (err) return err;
  // ReadInto stops quietly at the end of the data, so a file that has shrunk since it was listed
  // shows up only here.
  if (static_cast<int64_t>(r.n) < size) {
    return Errorf("it is {} bytes and the directory listing said {}: the file changed while it was "
                  "being copied",
                  r.n, size);
  }
  return {};
}

Result<repackState::StagedCopy> repackState::copyToStage(const std::string& local,
                                                         const std::string& staged) {
  // No destination is passed, because the source is the local copy.
  Result<std::unique_ptr<PackFile>> in = openFile(nullptr, local, kOpenReadOnly, 0);
  if (!in) return Fail(in.error());
  struct CloseIn {
    PackFile& f;
    ~CloseIn() { (void)f.Close(); }
  } closeIn{**in};
  Result<FileInfo> fi = (*in)->Stat();
  if (!fi) return Fail(fi.error());
  // Exclusive creation: a file already staged under this name is an error and is not written over.
  Result<std::unique_ptr<PackFile>> out =
      openFile(dest, staged, kOpenReadWrite | kOpenCreate | kOpenExclusive, kPackFilePerm);
  if (!out) return Fail(out.error());
  Sha256Hasher hash;
  std::vector<uint8_t> buf(kBufferBytes);
  IOResult r = ReadInto(**in, fi->Size, buf, [&](std::span<const uint8_t> p) -> Error {
    IOResult w = (*out)->Write(p);
    if (w.err) return w.err;
    if (w.n != p.size()) return Error::New("short write");
    // Hashed only after the write took the whole block, so the digest covers exactly the bytes the
    // destination accepted.
    hash.Update(p);
    return {};
  });
  Error err = r.err;
  // Synced before the close, and the error of the close counts too, since a destination may report
  // a failed write only then.
  if (!err) err = packSync(**out);
  if (Error closed = (*out)->Close(); closed && !err) err = closed;
  if (err) return Fail(err);
  if (static_cast<int64_t>(r.n) < fi->Size) {
    return Fail(Errorf("wrote {} bytes of the local file's {}", r.n, fi->Size));
  }
  return StagedCopy{.bytes = fi->Size, .sha256 = HexEncode(hash.Finish())};
}

Error repackState::verifyStagedCatalogue(const std::string& staged, int64_t size,
                                         const std::string& digest) {
  const std::string name = platform::Base(staged);
  // Opened afresh by path, so the check also shows that the staged file can be found under its
  // name.
  Result<std::unique_ptr<PackFile>> f = openFile(dest, staged, kOpenReadOnly, 0);
  if (!f) return f.error().Wrapf("read the staged catalogue {} back", name);
  struct CloseF {
    PackFile& f;
    ~CloseF() { (void)f.Close(); }
  } closeF{**f};
  Result<FileInfo> fi = (*f)->Stat();
  if (!fi) return fi.error().Wrapf("measure the staged catalogue {}", name);
  auto differs = [&](int64_t stored) {
    return Errorf("the staged catalogue {} holds {} bytes and {} were written: the destination did "
                  "not store what it accepted, so nothing is published",
                  name, stored, size);
  };
  // The cheap test comes first; a wrong length is reported without reading the file.
  if (fi->Size != size) return differs(fi->Size);
  Sha256Hasher hash;
  std::vector<uint8_t> buf(kBufferBytes);
  IOResult r = ReadInto(**f, size, buf, [&](std::span<const uint8_t> p) -> Error {
    hash.Update(p);
    return {};
  });
  if (r.err) return r.err.Wrapf("read the staged catalogue {} back", name);
  // The size reported by Stat may match while the data ends early, so the bytes actually read are
  // counted as well.
  if (static_cast<int64_t>(r.n) < size) return differs(static_cast<int64_t>(r.n));
  const std::string back = HexEncode(hash.Finish());
  // Equal length does not prove equal content: one changed byte passes the tests above and is
  // caught only by the hash.
  if (back != digest) {
    return Errorf("the staged catalogue {} hashes to {} and the file that was written to {}: the "
                  "destination did not store what it accepted, so nothing is published",
                  name, back, digest);
  }
  return {};
}

}  // namespace vellbrim::dirbackup
