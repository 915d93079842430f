/*
 * Builds the names under which a job's files lie at its destination, and reads the time back out
 * of catalogue copy names. Stamp and ParseStamp are the two halves of one format and have to
 * change together. SafeName makes a folder name from any text, and LocalDestination reduces a list
 * of destinations to a single one.
 */
#include "dirbackup/layout.h"

#include <chrono>

#include <fmt/format.h>

#include "core/gotext.h"
#include "core/text.h"
#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

constexpr std::string_view kCopyPrefix = "tree-";
constexpr std::string_view kCopySuffix = ".db";
// Ends in ".db" as well, so a partial name passes CatalogueTime's prefix and suffix tests; it is
// refused because the 24 characters left between them are not a 16-character stamp.
constexpr std::string_view kPartialSuffix = ".partial.db";
constexpr size_t kStampSize = 16;  // 20260105T031500Z

bool IsSafe(char32_t r) {
  return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') ||
         r == '-' || r == '_';
}

std::string Stamp(Clock::time_point t) {
  using namespace std::chrono;
  // Fractions of a second are cut off, so two times within one second give the same name.
  const sys_seconds s = floor<seconds>(t);
  const sys_days day = floor<days>(s);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(s - day);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::optional<int> Digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<Clock::time_point> ParseStamp(std::string_view s) {
  using namespace std::chrono;
  // The length is tested first, which makes the fixed positions and substrings below valid.
  if (s.size() != kStampSize || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  auto y = Digits(s.substr(0, 4)), mo = Digits(s.substr(4, 2)), d = Digits(s.substr(6, 2));
  auto h = Digits(s.substr(9, 2)), mi = Digits(s.substr(11, 2)), se = Digits(s.substr(13, 2));
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  const year_month_day ymd{year(*y), month(unsigned(*mo)), day(unsigned(*d))};
  // Impossible dates such as 20260230 fail ok(); a leap second of 60 is refused too.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  return time_point_cast<Clock::duration>(sys_days(ymd) + hours(*h) + minutes(*mi) +
                                          seconds(*se));
}

std::optional<Clock::time_point> TimeBetween(std::string_view name, std::string_view suffix) {
  if (!name.starts_with(kCopyPrefix) || !name.ends_with(suffix)) return std::nullopt;
  // Keeps the unsigned subtraction below from wrapping.
  if (name.size() < kCopyPrefix.size() + suffix.size()) return std::nullopt;
  return ParseStamp(
      name.substr(kCopyPrefix.size(), name.size() - kCopyPrefix.size() - suffix.size()));
}

}  // namespace

std::string SafeName(std::string_view s) {
  if (s.empty()) return "files";
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    // One '-' replaces each character, not each byte: "Zoë 1" becomes "Zo--1". Different texts can
    // therefore share a name, as "a b" and "a/b" do.
    out += r.size == 1 && IsSafe(r.rune) ? static_cast<char>(r.rune) : '-';
    s.remove_prefix(size_t(r.size));
  }
  return out;
}

std::string JobDir(std::string_view root, std::string_view id) {
  return platform::Join({root, kDirJobsFolder, SafeName(id)});
}

std::string PackPath(std::string_view job_dir) {
  return platform::Join({job_dir, kPackFileName});
}

std::string CatalogueDir(std::string_view job_dir) {
  return platform::Join({job_dir, kCatalogueCopyFolder});
}

std::string CatalogueName(Clock::time_point t) {
  return std::string(kCopyPrefix) + Stamp(t) + std::string(kCopySuffix);
}

std::string PartialCatalogueName(Clock::time_point t) {
  return std::string(kCopyPrefix) + Stamp(t) + std::string(kPartialSuffix);
}

std::optional<Clock::time_point> CatalogueTime(std::string_view name) {
  return TimeBetween(name, kCopySuffix);
}

std::optional<Clock::time_point> PartialCatalogueTime(std::string_view name) {
  return TimeBetween(name, kPartialSuffix);
}

Result<std::string> LocalDestination(const std::vector<std::string>& dests) {
  std::string first;
  for (const std::string& raw : dests) {
    std::string_view d = TrimSpace(raw);
    if (d.empty()) continue;
    if (first.empty()) {
      first = std::string(d);
    } else if (!platform::EqualFold(first, d)) {
      return Fail(Errorf("a file job can put its pack on one destination, and this one names {} "
                         "and {}",
                         Quote(first), Quote(d)));
    }
  }
  return first;
}

}  // namespace vellbrim::dirbackup
