/*
 * Collects what two listings of one folder found and renders the comparison as JSON. The setters
 * each replace one side whole, with either totals or an error message, so they may run in either
 * order. Compare then merges the two path-sorted lists into Differences and derives Identical from
 * the counts and from both Error strings, so the sides have to be set before it runs. JSON reads
 * the finished state and changes nothing.
 */
#include "ntfs/report.h"

#include <algorithm>
#include <limits>

#include "core/json_writer.h"

namespace vellbrim::ntfs {

// Keeps the order of files, so the result meets the sort rule of Compare when files comes sorted
// by RelPath, as Volume::Files returns it.
std::vector<Observation> Observations(const std::vector<File>& files) {
  std::vector<Observation> out;
  out.reserve(files.size());
  for (const File& f : files) out.push_back(Observation{f.RelPath, f.Size, f.ModTime});
  return out;
}

Report NewReport(std::string root, std::string device) {
  Report r;
  r.Root = std::move(root);
  r.Device = std::move(device);
  return r;
}

namespace {

// The sum of the sizes, held at the int64 limit when sizes a damaged volume
// claims would pass it.
template <class T>
int64_t sumSizes(const std::vector<T>& items) {
  int64_t sum = 0;
  for (const T& f : items) {
    // Two numbers overflow together only when their signs agree, so the sign of f.Size tells which
    // limit was passed. The builtin leaves a wrapped value in sum, hence the return at once.
    if (__builtin_add_overflow(sum, f.Size, &sum)) {
      return f.Size < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
  }
  return sum;
}

}  // namespace

int64_t totalSize(const std::vector<File>& files) { return sumSizes(files); }

// The cast comes before the division to keep the fraction: 1'500'000 ns gives 1.5.
double ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1'000'000; }

StatsView View(const Stats& s) {
  // Filled by position, and the first six fields share a type, so a changed order in StatsView
  // would swap numbers without a compile error.
  return StatsView{s.Records, s.InUse, s.Torn, s.Orphans, s.HardLinks, s.ReparseSkipped, ms(s.Elapsed)};
}

void Report::SetVolume(const std::vector<File>& files, const Stats& stats, std::chrono::nanoseconds elapsed) {
  MFT = Side{static_cast<int64_t>(files.size()), totalSize(files), ms(elapsed), View(stats), ""};
}

void Report::SetVolumeError(const vellbrim::Error& err, std::chrono::nanoseconds elapsed) {
  // With no stats the JSON leaves out that object, and a non-empty message keeps Compare from
  // reporting the sides as identical.
  MFT = Side{0, 0, ms(elapsed), std::nullopt, err.Message()};
}

void Report::SetWalk(const std::vector<Observation>& obs, std::chrono::nanoseconds elapsed) {
  Walk = Side{static_cast<int64_t>(obs.size()), sumSizes(obs), ms(elapsed), std::nullopt, ""};
}

void Report::SetWalkError(const vellbrim::Error& err, std::chrono::nanoseconds elapsed) {
  Walk = Side{0, 0, ms(elapsed), std::nullopt, err.Message()};
}

// Walks both lists with one index each, always consuming the smaller path. For mft a, c and walk
// a, b the a entries pair up, b is only in walk, and c is left for mft. A path listed twice on one
// side pairs once and its second entry counts as one-sided.
bool Report::Compare(const std::vector<Observation>& mft, const std::vector<Observation>& walk, int limit) {
  // A negative limit becomes 0; cast directly to size_t it would turn into a huge cap.
  const size_t cap = static_cast<size_t>(std::max(limit, 0));
  auto record = [&](Class& c, Example e) {
    // Counted before the cap is looked at, so Count stays exact when examples are cut off.
    ++c.Count;
    if (c.Examples.size() < cap) c.Examples.push_back(std::move(e));
  };
  size_t i = 0, j = 0;
  while (i < mft.size() || j < walk.size()) {
    // The end-of-list tests come first so that neither list is indexed past its end.
    if (j >= walk.size() || (i < mft.size() && mft[i].Path < walk[j].Path)) {
      record(Differences.OnlyInMFT, {mft[i].Path, std::to_string(mft[i].Size), ""});
      ++i;
    } else if (i >= mft.size() || walk[j].Path < mft[i].Path) {
      record(Differences.OnlyInWalk, {walk[j].Path, "", std::to_string(walk[j].Size)});
      ++j;
    } else {
      const Observation& a = mft[i];
      const Observation& b = walk[j];
      // Size and time are tested separately, so one file can count in both classes.
      if (a.Size != b.Size) {
        record(Differences.SizeMismatch, {a.Path, std::to_string(a.Size), std::to_string(b.Size)});
      }
      if (a.ModTime != b.ModTime) {
        record(Differences.ModTimeMismatch, {a.Path, formatTime(a.ModTime), formatTime(b.ModTime)});
      }
      ++i;
      ++j;
    }
  }
  // The member Differences hides the type of the same name here, hence the qualified name.
  const ntfs::Differences& d = Differences;
  // The Error tests matter when a listing failed: two empty lists differ in nothing, yet say
  // nothing about the folder.
  Identical = d.OnlyInMFT.Count == 0 && d.OnlyInWalk.Count == 0 && d.SizeMismatch.Count == 0 &&
              d.ModTimeMismatch.Count == 0 && MFT.Error.empty() && Walk.Error.empty();
  return Identical;
}

namespace {

void writeSide(JsonWriter& w, const Side& s) {
  w.BeginObject();
  w.Key("files").Int(s.Files);
  w.Key("bytes").Int(s.Bytes);
  w.Key("elapsed_ms").Float(s.ElapsedMS);
  if (s.Stats) {
    const StatsView& v = *s.Stats;
    w.Key("stats").BeginObject();
    w.Key("records").Int(v.Records);
    w.Key("in_use").Int(v.InUse);
    w.Key("torn").Int(v.Torn);
    w.Key("orphans").Int(v.Orphans);
    w.Key("hard_links").Int(v.HardLinks);
    w.Key("reparse_skipped").Int(v.ReparseSkipped);
    w.Key("elapsed_ms").Float(v.ElapsedMS);
    w.EndObject();
  }
  if (!s.Error.empty()) w.Key("error").String(s.Error);
  w.EndObject();
}

void writeClass(JsonWriter& w, const Class& c) {
  w.BeginObject();
  w.Key("count").Int(c.Count);
  if (!c.Examples.empty()) {
    w.Key("examples").BeginArray();
    for (const Example& e : c.Examples) {
      w.BeginObject();
      w.Key("path").String(e.Path);
      // An empty string marks the side that lacks the file. A size of 0 arrives as "0" and is
      // still written.
      if (!e.MFT.empty()) w.Key("mft").String(e.MFT);
      if (!e.Walk.empty()) w.Key("walk").String(e.Walk);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

// Keys appear in the order of the calls below, and the tests compare the text exactly, so moving a
// call changes the document.
Result<std::string> Report::JSON() const {
  JsonWriter w(true);
  w.BeginObject();
  w.Key("root").String(Root);
  if (!Device.empty()) w.Key("device").String(Device);
  w.Key("mft");
  writeSide(w, MFT);
  w.Key("walk");
  writeSide(w, Walk);
  w.Key("identical").Bool(Identical);
  w.Key("differences").BeginObject();
  w.Key("only_in_mft");
  writeClass(w, Differences.OnlyInMFT);
  w.Key("only_in_walk");
  writeClass(w, Differences.OnlyInWalk);
  w.Key("size_mismatch");
  writeClass(w, Differences.SizeMismatch);
  w.Key("modtime_mismatch");
  writeClass(w, Differences.ModTimeMismatch);
  w.EndObject();
  w.EndObject();
  return w.str() + "\n";
}

}  // namespace vellbrim::ntfs
