// vb-dirbackup-crash <job folder> <mode> <seal bytes> <batch bytes> <point> <k> <files>
// vb-dirbackup-crash <job folder> build <seal bytes> <batch bytes> <point> <k> <format>
//                    <source folder> <batch files>
//
// mode "append": writes <files> source files of 1 MiB + 4 KiB + i random
// bytes into <job folder>/src and stores each as "1/f<i>" through the block
// writer, committing whenever a batch is full, with the seal and batch
// sizes given. mode "v1": stores the same files through the format-1
// writer, which commits every <batch bytes> files. mode "open": only opens
// the pack for appending and closes it. mode "copy": writes a dated copy of
// <job folder>/tree.db into <job folder>/catalog, stamped <files> seconds
// after 1970. mode "apply": applies the change list of the live folder
// C:\Data (through the volume map VELLBRIM_VOLUMES names) since the cursor
// the catalogue records, committing format-2 batches every <batch bytes>.
// mode "build": builds <source folder> as root 1 into <job folder>/tree.pack
// with <job folder>/tree.db in <format>, a format-1 batch every <batch
// files> files. mode "split": splits <job folder>/tree.pack described by
// <job folder>/tree.db at a seal of <seal bytes> (also the lowest seal
// allowed), with a server copy hook that copies the range itself when
// <batch bytes> is 1. mode "scrub": scrubs the sealed segments of that pack
// in ranges of <seal bytes> within a budget of <batch bytes>. mode "plan":
// maps drive C: onto <job folder> and plans the repack of C:\job, described
// by C:\tree.db, into C:\job-new at a seal of <seal bytes> (also the lowest
// seal allowed), printing the plan's segments and tail. mode "repack": the
// same mapping, repacking C:\job into C:\job-new at that seal with the
// scratch folder C:\scratch. Each way the
// process raises SIGKILL the k-th time it reaches the crash point named
// <point>; it exits 0 when it never does, 1 on an error. With the point
// "count" a build, a split or a scrub runs through and prints each point it
// reached with the number of times, one a line.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "dirbackup/appender.h"
#include "dirbackup/apply.h"
#include "dirbackup/blockwriter.h"
#include "dirbackup/build.h"
#include "dirbackup/catalog.h"
#include "dirbackup/copies.h"
#include "dirbackup/dest.h"
#include "dirbackup/journal.h"
#include "dirbackup/prefix.h"
#include "dirbackup/repack_plan.h"
#include "dirbackup/repack_run.h"
#include "dirbackup/scrub.h"
#include "dirbackup/split.h"
#include "dirbackup/writer.h"
#include "platform/volumes.h"
#include "testing/support/data.h"

namespace vellbrim::dirbackup {
namespace {

int Failed(const Error& err) {
  std::fprintf(stderr, "vb-dirbackup-crash: %s\n", err.Message().c_str());
  return 1;
}

// Writes source file i; its path.
Result<std::string> Source(const std::string& dir, int i) {
  ::mkdir((dir + "/src").c_str(), 0755);
  const std::string src = dir + "/src/f" + std::to_string(i);
  const std::string content = testsupport::RandomBytes((1 << 20) + 4096 + i, i + 1);
  FILE* f = std::fopen(src.c_str(), "wb");
  if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size() ||
      std::fclose(f) != 0) {
    return Fail(Error::New("write the source " + src));
  }
  return src;
}

Error AppendV1(Catalog& cat, packAppender& app, const std::string& dir, int files) {
  walkedRoot root;
  root.root.Index = 1;
  root.root.Path = dir + "/src";
  for (int i = 0; i < files; ++i) {
    Result<std::string> src = Source(dir, i);
    if (!src) return src.error();
    Entry e;
    e.Path = "f" + std::to_string(i);
    e.Size = (1 << 20) + 4096 + i;
    e.Mode = 0666;
    e.FullPath = *src;
    root.entries.push_back(std::move(e));
  }
  prefixRecorder rec("crash", {}, {});
  BuildResult res;
  Result<int64_t> end = writeV1Pack(Context::Background(), cat, dir + "/tree.pack", app, {root},
                                    res, nullptr, 0, files, nullptr, app.Offset(), rec);
  return end ? Error() : end.error();
}

Error Append(Catalog& cat, packAppender& app, const std::string& dir, int files) {
  Result<std::unique_ptr<blockWriter>> w = openBlockWriter(cat, app, app.Offset());
  if (!w) return w.error();
  prefixRecorder rec("crash", {}, {});
  (*w)->rec = &rec;
  rec.startRoot(1);
  for (int i = 0; i < files; ++i) {
    Result<std::string> src_path = Source(dir, i);
    if (!src_path) return src_path.error();
    const std::string& src = *src_path;
    File row;
    row.Path = "1/f" + std::to_string(i);
    ReadCount r = (*w)->putFileFromPath(Context::Background(), row.Path, src, row);
    if (r.err) return r.err;
    rec.note(1, row.Path, (*w)->offset());
    if ((*w)->pending() >= (*w)->commitEvery) {
      if (Error err = (*w)->commit()) return err;
    }
  }
  rec.finishRoot(1);
  return (*w)->Close();
}

int Build(const std::string& dir, const std::string& source, int format) {
  Result<Catalog> cat = OpenCatalog(dir + "/tree.db");
  if (!cat) return Failed(cat.error());
  BuildOptions opts;
  opts.PackFormat = format;
  BuildOutcome b =
      BuildRootsWith(Context::Background(), *cat, dir + "/tree.pack", {Root{1, source, ""}}, opts);
  Error closed = cat->Close();
  if (b.err) return Failed(b.err);
  return closed ? Failed(closed) : 0;
}

// Stands in for a server-side copy: the range copied by positioned reads
// and writes, reported as used.
Result<bool> CopyHook(PackFile& dst, int64_t dst_off, PackFile& src, int64_t src_off, int64_t n) {
  std::vector<uint8_t> buf(1 << 20);
  for (int64_t done = 0; done < n;) {
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(n - done, buf.size()));
    std::span<uint8_t> p(buf.data(), chunk);
    IOResult r = src.ReadAt(p, src_off + done);
    if (r.n < chunk) return Fail(r.err ? r.err : Error::New("short read"));
    IOResult w = dst.WriteAt(p, dst_off + done);
    if (w.err) return Fail(w.err);
    done += static_cast<int64_t>(chunk);
  }
  return true;
}

int Split(const std::string& dir, int64_t seal, bool hook) {
  MinSealBytes = seal;
  splitFreeSpace = [](const std::string&) -> Result<FreeBytes> {
    return FreeBytes{uint64_t{1} << 50, "J:"};
  };
  SplitOptions opt;
  opt.SealBytes = seal;
  if (hook) opt.ServerCopy = CopyHook;
  SplitOutcome out = SplitPack(dir + "/tree.pack", dir + "/tree.db", opt);
  return out.err ? Failed(out.err) : 0;
}

int Scrub(const std::string& dir, int64_t range, int64_t budget) {
  ScrubRangeBytes = range;
  Result<Catalog> cat = OpenCatalog(dir + "/tree.db");
  if (!cat) return Failed(cat.error());
  ScrubOptions opt;
  opt.Budget = budget;
  ScrubOutcome out = ScrubPack(dir + "/tree.pack", *cat, opt);
  Error closed = cat->Close();
  if (out.err) return Failed(out.err);
  return closed ? Failed(closed) : 0;
}

// Drive C: on dir, seals down to seal, and room everywhere.
Result<platform::VolumeMap> MapRepack(const std::string& dir, int64_t seal) {
  platform::VolumeMap m;
  if (Error err = m.Put(platform::Volume{.volume = "C:", .path = dir, .filesystem = "NTFS", .serial = 1})) {
    return Fail(err);
  }
  MinSealBytes = seal;
  freeSpace = repackFreeSpace = [](const std::string& p) -> Result<FreeBytes> {
    return FreeBytes{.free = uint64_t{1} << 50, .where = p};
  };
  return m;
}

int Plan(const std::string& dir, int64_t seal) {
  Result<platform::VolumeMap> m = MapRepack(dir, seal);
  if (!m) return Failed(m.error());
  platform::ScopedVolumeMap scoped(std::move(*m));
  RepackOptions opt;
  opt.JobDir = "C:\\job";
  opt.Catalogue = "C:\\tree.db";
  opt.OutDir = "C:\\job-new";
  opt.SealBytes = seal;
  opt.ScratchDir = "C:\\";
  Result<RepackPlan> plan = RepackPlanOf(opt);
  if (!plan) return Failed(plan.error());
  std::printf("%d %lld\n", plan->Segments, static_cast<long long>(plan->TailBytes));
  return 0;
}

int Repack(const std::string& dir, int64_t seal) {
  Result<platform::VolumeMap> m = MapRepack(dir, seal);
  if (!m) return Failed(m.error());
  platform::ScopedVolumeMap scoped(std::move(*m));
  ::mkdir((dir + "/scratch").c_str(), 0755);
  RepackOptions opt;
  opt.JobDir = "C:\\job";
  opt.Catalogue = "C:\\tree.db";
  opt.OutDir = "C:\\job-new";
  opt.SealBytes = seal;
  opt.ScratchDir = "C:\\scratch";
  RepackOutcome out = RepackPack(opt);
  return out.err ? Failed(out.err) : 0;
}

int Main(int argc, char** argv) {
  const bool build = argc == 10 && std::string_view(argv[2]) == "build";
  if (argc != 8 && !build) {
    std::fprintf(stderr,
                 "usage: vb-dirbackup-crash <dir> <append|v1|open|copy|apply|split|scrub|plan|repack> <seal> <batch> "
                 "<point> <k> <files>\n"
                 "       vb-dirbackup-crash <dir> build <seal> <batch> <point> <k> <format> "
                 "<source> <batch files>\n");
    return 2;
  }
  const std::string dir = argv[1], mode = argv[2], point = argv[5];
  PackSealBytes = std::atoll(argv[3]);
  v2CommitBatchBytes = std::atoll(argv[4]);
  writerBatchFiles = std::atoi(argv[4]);
  const int k = std::atoi(argv[6]);
  const int files = std::atoi(argv[7]);
  std::map<std::string, int, std::less<>> hits;
  crashPoint = [&](std::string_view p) {
    if (++hits[std::string(p)] == k && p == point) ::raise(SIGKILL);
  };
  auto counted = [&](int rc) {
    if (point == "count") {
      for (const auto& [name, n] : hits) std::printf("%s %d\n", name.c_str(), n);
    }
    return rc;
  };
  if (build) {
    writerBatchFiles = std::atoi(argv[9]);
    return counted(Build(dir, argv[8], files));
  }
  if (mode == "split") return counted(Split(dir, std::atoll(argv[3]), std::atoi(argv[4]) == 1));
  if (mode == "plan") return counted(Plan(dir, std::atoll(argv[3])));
  if (mode == "repack") return counted(Repack(dir, std::atoll(argv[3])));
  if (mode == "scrub") return counted(Scrub(dir, std::atoll(argv[3]), std::atoll(argv[4])));
  if (mode == "copy") {
    Result<std::string> copy = WriteCatalogueCopyOn(nullptr, dir + "/catalog", dir + "/tree.db",
                                                    Clock::time_point(std::chrono::seconds(files)));
    return copy ? 0 : Failed(copy.error());
  }
  Result<Catalog> cat = OpenCatalog(dir + "/tree.db");
  if (!cat) return Failed(cat.error());
  if (mode == "apply") {
    Logger::SetDefault(Logger());
    // The job folder lies on no mapped volume.
    freeSpace = [](const std::string&) -> Result<FreeBytes> {
      return FreeBytes{uint64_t{1} << 50, "J:"};
    };
    Result<Changes> ch = JournalChanges(Context::Background(), "C:\\Data", *cat, nullptr);
    if (!ch) return Failed(ch.error());
    ApplyResult r = ApplyChanges("C:\\Data", dir + "/tree.pack", *cat, *ch, nullptr);
    if (r.err) return Failed(r.err);
    if (Error err = cat->Close()) return Failed(err);
    return 0;
  }
  Result<std::unique_ptr<packAppender>> app =
      setOpenAppender(nullptr, dir + "/tree.pack", &*cat, 0, false);
  if (!app) return Failed(app.error());
  if (mode == "append") {
    if (Error err = Append(*cat, **app, dir, files)) return Failed(err);
  } else if (mode == "v1") {
    if (Error err = AppendV1(*cat, **app, dir, files)) return Failed(err);
  }
  if (Error err = (*app)->Close()) return Failed(err);
  if (Error err = cat->Close()) return Failed(err);
  return 0;
}

}  // namespace
}  // namespace vellbrim::dirbackup

int main(int argc, char** argv) { return vellbrim::dirbackup::Main(argc, argv); }
