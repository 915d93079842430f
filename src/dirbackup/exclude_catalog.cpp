// The exclusion policy as the catalogue's meta table records it per root,
// so that a later run sees which roots' policies changed.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dirbackup/catalog.h"

namespace vellbrim::dirbackup {

// A root with no recorded row reads as an empty list, the same as one recorded without rules.
// Other read errors are passed on with the root's index.
Result<std::vector<std::string>> Catalog::RecordedExclusions(int64_t idx) {
  Result<std::string> v = Meta(ExclusionMetaKey(idx));
  if (!v) {
    if (Is(v.error(), ErrNoRows)) return std::vector<std::string>();
    return Fail(v.error().Wrapf("read the exclusion policy for root {}", idx));
  }
  std::vector<std::string> rels;
  // Without this return the loop would turn the empty text into one empty rel.
  if (v->empty()) return rels;
  size_t start = 0;
  while (true) {
    size_t nl = v->find('\n', start);
    // For the last piece nl is npos, and substr cuts the oversized count at the end of the text.
    rels.push_back(v->substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return rels;
}

Result<std::vector<Root>> Catalog::ExclusionsChanged(const Exclusions& policy,
                                                     const std::vector<Root>& roots) {
  std::vector<Root> changed;
  for (const Root& r : roots) {
    Result<std::vector<std::string>> recorded = RecordedExclusions(r.Index);
    if (!recorded) return Fail(recorded.error());
    // Both sides are in Canonical form, so a reordered or differently cased policy counts as
    // unchanged.
    if (fmt::format("{}", fmt::join(*recorded, "\n")) != policy.Canonical(r.Path)) {
      changed.push_back(r);
    }
  }
  return changed;
}

Error Catalog::RecordExclusions(const Exclusions& policy, const std::vector<Root>& roots) {
  for (const Root& r : roots) {
    // A root without rules is written too, as empty text, which replaces what an earlier policy
    // left there.
    if (Error e = setMeta(ExclusionMetaKey(r.Index), policy.Canonical(r.Path))) {
      return e.Wrapf("record the exclusion policy for {}", r.Path);
    }
  }
  if (Error e = setMeta(kMetaExcludePaths, fmt::format("{}", fmt::join(policy.Paths(), "\n")))) {
    return e.Wrap("record the job's exclusions");
  }
  return {};
}

}  // namespace vellbrim::dirbackup
