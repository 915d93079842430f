// Windows paths taken apart into an anchor (drive, share, device prefix or
// bare root) and '/'-separated segments, compared without regard to case,
// and the catalogue keys built from them. Pure string work: no file access,
// no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vellbrim::dirbackup {

struct Anchored {
  // The part naming the volume or share ("C:", "//srv/share", "/", "//?/");
  // empty for a path that is not absolute.
  std::string anchor;
  // What follows the anchor, '/'-separated; empty or starting with '/'.
  std::string rest;
  bool absolute = false;
};

// p with every '\' turned into '/'.
std::string toSlashes(std::string_view p);
// p trimmed, with '/' separators, split into its anchor and the rest.
Anchored splitAnchor(std::string_view p);
// r is the text after the device prefix ("//?/" or "//./").
Anchored splitExtended(std::string_view r, std::string_view prefix);
// s is the text after the two leading slashes of a share path.
Anchored splitShare(std::string_view s);

struct Segments {
  std::vector<std::string> segments;
  bool ok = false;  // false when an element is ".."
};
// The non-empty elements of rest other than ".".
Segments pathSegments(std::string_view rest);

struct RelResult {
  std::string rel;
  bool ok = false;
};
// p's path below root, '/'-separated in p's own letter case; "." when p is
// root itself. Anchors and segments compare under simple case folding, and
// ".." is never resolved.
RelResult relInside(std::string_view root, std::string_view p);
// True for the top of a drive ("C:", "C:\", "\\?\C:\") or the bare root "\".
bool isVolumeRoot(std::string_view root);
// The key of p under root idx; not ok unless p lies strictly inside root.
RelResult catalogueKey(int64_t idx, std::string_view root, std::string_view p);

// p relative to root by the platform's rules (either separator, letters
// compared without case), '/'-separated; "." for root itself. A path that
// climbs out of root fails with "<p> is outside <root>"; a path on another
// volume fails as the platform's relative path does.
Result<std::string> relPath(std::string_view root, std::string_view p);

// The canonical form of a root or exclusion path: trimmed, cleaned
// lexically, written with '/'.
std::string CleanRoot(std::string_view p);
// CleanRoot without one trailing '/', lower-cased; two roots are the same
// root when their folded forms are byte-equal.
std::string foldRoot(std::string_view p);

// The key of rel under root idx ("3/Docs/a.txt"), rel alone when idx <= 0;
// empty when rel is empty, "." or holds a ".." element.
std::string Qualify(int64_t idx, std::string_view rel);

struct SplitKeyResult {
  int64_t idx = 0;
  std::string rel;
  bool ok = false;
};
// A key that begins with a positive decimal index and '/' gives the index
// and the rest; any other key gives 0, "", not ok.
SplitKeyResult SplitKey(std::string_view key);

}  // namespace vellbrim::dirbackup
