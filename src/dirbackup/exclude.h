// A job's exclusions: whole directories left out of its roots. Each rule is
// validated, attached to every root that strictly contains it, or set apart
// as ignored when it lies inside none. A Filter is the policy of one root,
// which walks, reconciles and change lists consult for every path. Matching
// is by whole path elements, without regard to case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vellbrim::dirbackup {

// One rule as it applies to one root.
struct ExcludeRule {
  // The root in CleanRoot form.
  std::string Root;
  // The directory below the root, '/'-separated and lower-cased; never
  // empty or ".".
  std::string Rel;
  // The rule as the job gave it, validated and cleaned.
  std::string Path;

  bool operator==(const ExcludeRule&) const = default;
};

// The policy of one root. The zero value excludes nothing.
class Filter {
 public:
  bool Empty() const { return rel_.empty(); }
  std::vector<std::string> RelRules() const { return rel_; }
  // rel is relative to the root; the root itself ("", ".") is never
  // excluded.
  bool ExcludesRel(std::string_view rel) const;
  // abs is absolute; a path outside the root is not excluded.
  bool ExcludesPath(std::string_view abs) const;

 private:
  friend class Exclusions;
  std::string root_;
  std::vector<std::string> rel_;  // distinct, in byte order
};

// A compiled policy, made only by CompileExclusions; the zero value is the
// empty policy.
class Exclusions {
 public:
  // No rule applies to any root (ignored rules do not count).
  bool Empty() const { return rules_.empty(); }
  std::vector<ExcludeRule> Rules() const { return rules_; }
  std::vector<std::string> Ignored() const { return ignored_; }
  // The distinct Path values of the rules, sorted.
  std::vector<std::string> Paths() const;
  // "nothing excluded", the one path, or "<first> and <n> more".
  std::string String() const;
  // The root's recorded form: its filter's rels joined by line feeds.
  std::string Canonical(std::string_view root) const;
  dirbackup::Filter Filter(std::string_view root) const;

 private:
  friend Result<Exclusions> CompileExclusions(const std::vector<std::string>& paths,
                                              const std::vector<std::string>& roots);
  std::vector<ExcludeRule> rules_;  // by Root, then Path, then Rel
  std::vector<std::string> ignored_;
};

// Validates every non-blank exclusion text and attaches the rules to the
// roots; the first bad rule fails the whole policy.
Result<Exclusions> CompileExclusions(const std::vector<std::string>& paths,
                                     const std::vector<std::string>& roots);

// One exclusion text checked and cleaned; asks the file system (through the
// volume map) whether an existing path is a directory.
Result<std::string> cleanExcludeRule(std::string_view raw);
// p is trimmed and '/'-separated: a share with a server and something after
// it, a rooted path longer than "/", or a drive letter, ':' and '/' with more
// after them.
bool isAbsoluteRule(std::string_view p);
// p (cleaned) names a whole volume or share.
bool isBareRoot(std::string_view p);
// CleanRoot without one trailing '/', lower-cased.
std::string foldAbs(std::string_view p);

// "exclude_root_<idx>".
std::string ExclusionMetaKey(int64_t idx);

}  // namespace vellbrim::dirbackup
