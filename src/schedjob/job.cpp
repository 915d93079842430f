/*
 * Checks and canonicalises scheduled jobs, compares them, and finds which of their sources are
 * missing. Normalise drives the first part: it sends each field through its own helper, stops at
 * the first refusal and returns a new job, leaving its input untouched. Same expects jobs that
 * have been through it. BrokenSources asks the caller's existence tests, and MissingSources words
 * its result. Keys and MissingCheck let a caller skip repeating that work while the job list is
 * unchanged and the last result is recent.
 */
#include "schedjob/job.h"

#include <fmt/ranges.h>
#include <re2/re2.h>

#include "config/schedule.h"
#include "core/gotext.h"
#include "core/text.h"
#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vellbrim::schedjob {
namespace {

// A drive, a colon and a separator, or a share: two backslashes, a server,
// a separator and a share name.
const RE2& PathShape() {
  // Built on the first call and kept for the life of the process. The leading ^ ties PartialMatch
  // to the start of the path, so "D:" without a separator and "//server/share" both fail.
  static const RE2* const re = new RE2(R"(^([A-Za-z]:[\\/]|\\\\[^\\/]+[\\/][^\\/]+))");
  return *re;
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string StripTrailingSeparators(std::string s) {
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

// Order counts: the same entries in another sequence are a different list.
bool EqualLists(const std::vector<std::string>& a, const std::vector<std::string>& b,
                bool ignore_case) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ignore_case ? platform::ToLower(a[i]) != platform::ToLower(b[i]) : a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

// Keeps the first spelling of entries equal ignoring case, in order.
void AddUnlessSeen(std::vector<std::string>& out, std::set<std::string>& seen, std::string s) {
  // The set holds the lower-cased form and the output the original spelling, so a lookup does not
  // have to scan the entries already kept.
  if (seen.insert(platform::ToLower(s)).second) out.push_back(std::move(s));
}

std::string QuoteList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += Quote(list[i]);
  }
  return out + "]";
}

}  // namespace

std::pair<std::string, bool> CleanPath(std::string_view p) {
  if (!RE2::PartialMatch(p, PathShape())) return {std::string(p), false};
  std::string out(p);
  // "D:\" has exactly three characters and is left alone; without its separator, "D:" would mean
  // the current directory on that drive, not its root.
  if (out.size() > 3) out = StripTrailingSeparators(std::move(out));
  return {out, true};
}

Result<std::vector<std::string>> Paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& entry : paths) {
    std::string p = Trimmed(entry);
    if (p.empty()) continue;
    auto [clean, ok] = CleanPath(p);
    if (!ok) {
      return Fail(Errorf(
          "{} is not an absolute path: it has to start with a drive letter, like D:\\data",
          Quote(p)));
    }
    AddUnlessSeen(out, seen, std::move(clean));
  }
  return out;
}

Result<std::vector<std::string>> Excludes(const std::vector<std::string>& excludes,
                                          const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  // A VM job has no roots, so an empty list must pass before they are looked at. A list holding
  // only blanks is not empty and still needs roots.
  if (excludes.empty()) return out;
  if (roots.empty()) {
    return Fail(Error::New("the job leaves directories out but names none to back up"));
  }
  std::set<std::string> seen;
  for (const std::string& entry : excludes) {
    std::string p = Trimmed(entry);
    if (p.empty()) continue;
    auto [clean, ok] = CleanPath(p);
    if (!ok) {
      return Fail(Errorf(
          "the excluded {} is not an absolute path: it has to start with a drive letter, like "
          "E:\\Shared\\Shared",
          Quote(p)));
    }
    bool inside = false;
    for (const std::string& root : roots) inside = inside || Overlaps(root, clean);
    if (!inside) {
      return Fail(Errorf(
          "the excluded {} is not inside any directory this job backs up ({}), so it would "
          "leave nothing out",
          Quote(clean), fmt::join(roots, ", ")));
    }
    AddUnlessSeen(out, seen, std::move(clean));
  }
  return out;
}

bool Overlaps(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  // Separators are stripped after cleaning so that a drive root becomes "d:". The character after
  // that prefix in "d:\data" is then the backslash that within looks for.
  const std::string x = StripTrailingSeparators(platform::ToLower(platform::Clean(a)));
  const std::string y = StripTrailingSeparators(platform::ToLower(platform::Clean(b)));
  if (x.empty() || y.empty()) return false;
  if (x == y) return true;
  // A common prefix is not enough: "d:\database" starts with "d:\data", but its character at index
  // 7 is "b", not a separator.
  auto within = [](const std::string& inner, const std::string& outer) {
    return inner.size() > outer.size() && inner.starts_with(outer) &&
           (inner[outer.size()] == '\\' || inner[outer.size()] == '/');
  };
  return within(y, x) || within(x, y);
}

Result<std::vector<std::string>> Times(const std::vector<std::string>& times) {
  std::vector<std::string> out;
  out.reserve(times.size());
  for (const std::string& entry : times) {
    std::string t = Trimmed(entry);
    if (!config::ParseTimeOfDay(t)) {
      // Quotes the entry as it was given, spaces included, although the trimmed text is what was
      // checked.
      return Fail(Errorf("{} is not a time of the form HH:MM", Quote(entry)));
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> Weekdays(const std::vector<std::string>& days) {
  std::vector<std::string> out;
  out.reserve(days.size());
  for (const std::string& d : days) out.push_back(platform::ToLower(TrimSpace(d)));
  return out;
}

std::vector<std::string> Destinations(const std::vector<std::string>& list,
                                      std::string_view single) {
  std::vector<std::string> in = list;
  // The single name counts only when the list is empty. A blank one becomes "", so the result has
  // at least one entry.
  if (in.empty()) in = {TrimSpace(single).empty() ? std::string() : std::string(single)};
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& entry : in) {
    std::string name = Trimmed(entry);
    // Names are compared with their case, unlike paths: "Store1" and "store1" both stay.
    if (seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

Result<std::string> Mode(std::string_view mode, bool file_job) {
  std::string m = platform::ToLower(TrimSpace(mode));
  // The mode of a VM job passes as any lower-cased word; the default and the check below apply to
  // file jobs alone.
  if (!file_job) return m;
  if (m.empty()) return std::string("incremental");
  if (m != "incremental" && m != "reconcile") {
    return Fail(Error::New("mode must be incremental or reconcile"));
  }
  return m;
}

Result<Job> Normalise(const Job& job) {
  Job out;
  out.Name = Trimmed(job.Name);
  out.PackFormat = job.PackFormat;
  out.SealGiB = job.SealGiB;
  auto times = Times(job.Times);
  if (!times) return Fail(times.error());
  out.Times = std::move(*times);
  out.Weekdays = Weekdays(job.Weekdays);
  auto paths = Paths(job.Paths);
  if (!paths) return Fail(paths.error());
  // Takes the cleaned paths, so Paths has to succeed first. They are moved into the result only at
  // the end, because this check and file_job still read them.
  auto excludes = Excludes(job.ExcludePaths, *paths);
  if (!excludes) return Fail(excludes.error());
  const bool file_job = !paths->empty();
  if (file_job && !job.VMs.empty()) {
    return Fail(Error::New("a job covers VMs or paths, not both"));
  }
  auto mode = Mode(job.Mode, file_job);
  if (!mode) return Fail(mode.error());
  for (const std::string& vm : job.VMs) {
    std::string name = Trimmed(vm);
    if (!name.empty()) out.VMs.push_back(std::move(name));
  }
  // Comes before the range check, so a VM job with format 3 is told that the setting does not
  // belong to it, not that the number is wrong.
  if (job.PackFormat != 0 && !file_job) {
    return Fail(
        Error::New("a pack format belongs to a file job, and this one backs up no directories"));
  }
  if (job.PackFormat < 0 || job.PackFormat > 2) {
    return Fail(Errorf("pack format must be 1 or 2, not {}", job.PackFormat));
  }
  if (job.SealGiB != 0) {
    if (!file_job) {
      return Fail(
          Error::New("a seal size belongs to a file job, and this one backs up no directories"));
    }
    if (job.SealGiB < 0) {
      return Fail(Errorf("seal size must be at least 1 GiB, not {}", job.SealGiB));
    }
  }
  out.Paths = std::move(*paths);
  out.ExcludePaths = std::move(*excludes);
  out.Mode = std::move(*mode);
  // Folds both destination forms into the list; out.Destination stays empty, so later code has to
  // read Destinations.
  out.Destinations = Destinations(job.Destinations, job.Destination);
  return out;
}

// Compares text, so "7:30" and "07:30" count as different times. Destination is left out because
// Normalise has already folded it into Destinations.
bool Same(const Job& a, const Job& b) {
  return EqualLists(a.Paths, b.Paths, true) && EqualLists(a.ExcludePaths, b.ExcludePaths, true) &&
         EqualLists(a.VMs, b.VMs, true) && EqualLists(a.Times, b.Times, false) &&
         EqualLists(a.Weekdays, b.Weekdays, false) &&
         EqualLists(a.Destinations, b.Destinations, false) && a.Mode == b.Mode &&
         a.PackFormat == b.PackFormat && a.SealGiB == b.SealGiB;
}

std::vector<Source> BrokenSources(const Job& job, const NameTest& dir_exists,
                                  const NameTest& vm_exists) {
  std::vector<Source> out;
  // The order of the result is fixed: folders, then excluded folders, then VMs, each in the job's
  // own order.
  for (const auto* list : {&job.Paths, &job.ExcludePaths}) {
    for (const std::string& p : *list) {
      if (!dir_exists(p)) out.push_back({SourceFolder, p});
    }
  }
  for (const std::string& vm : job.VMs) {
    if (!vm_exists(vm)) out.push_back({SourceVM, vm});
  }
  return out;
}

std::vector<std::string> MissingSources(const Job& job, const NameTest& dir_exists,
                                        const NameTest& vm_exists) {
  std::vector<std::string> out;
  for (const Source& s : BrokenSources(job, dir_exists, vm_exists)) {
    out.push_back(s.Kind == SourceVM ? "vm:" + s.Name : s.Name);
  }
  return out;
}

NameTest VMExistsFrom(std::set<std::string> names) {
  if (names.empty()) return [](const std::string&) { return true; };
  return [names = std::move(names)](const std::string& vm) {
    // Only the name asked for is lowered, so an entry stored as "Web" would never match.
    return names.contains(platform::ToLower(vm));
  };
}

std::string Keys(const std::vector<Job>& jobs) {
  std::string out;
  for (const Job& j : jobs) {
    // Quotes show where each text begins and ends, so a | inside a name cannot pass for a field
    // separator.
    out += fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}\n", Quote(j.Name), QuoteList(j.Times),
                       QuoteList(j.Weekdays), QuoteList(j.VMs), Quote(j.Destination),
                       QuoteList(j.Destinations), QuoteList(j.Paths), QuoteList(j.ExcludePaths),
                       Quote(j.Mode), j.PackFormat);
  }
  return out;
}

bool MissingCheck::Due(const std::string& k, Clock::time_point now, Duration period) {
  // The lower bound matters when the clock is set back: without it the answer would stay false
  // until the clock passed the old time plus the period. The upper bound is exclusive, so a call
  // exactly one period later is due. Returning false leaves the stored time alone, so frequent
  // calls do not put off the next check.
  if (k == key && now >= at && now < at + period) return false;
  key = k;
  at = now;
  return true;
}

}  // namespace vellbrim::schedjob
