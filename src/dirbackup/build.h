// The build driver: all roots of a directory job turned into a pack and the
// catalogue rows that describe it, in one full or resumed build that runs
// blocking on the caller's task.
//
// The driver fixes the order of every step that changes the pack or the
// catalogue. Up to the build-incomplete marker nothing of the pack, the
// file rows or the marker changes; from the marker on, every way out
// leaves a marked build whose committed prefix still matches the pack, so
// the next build resumes it or starts again; the marker goes only after
// the rows and the meta keys are written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "dirbackup/catalog.h"
#include "dirbackup/dest.h"
#include "dirbackup/exclude.h"
#include "dirbackup/resume.h"
#include "dirbackup/roots.h"
#include "dirbackup/skips.h"
#include "dirbackup/writer.h"

namespace vellbrim::dirbackup {

// A zero field means none or the default.
struct BuildOptions {
  // Each root's walk uses the filter derived for the root's path.
  dirbackup::Exclusions Exclusions{};
  // 0 or less asks for format 1; a catalogue that describes a pack keeps
  // its recorded format.
  int PackFormat = 0;
  // Called by the writers every 1000 files handled, and once at the end of
  // a successful build with both values equal to Stats.Files.
  ProgressFunc Progress{};
  // Called before each file is read, with the path it is read from.
  OnFileFunc OnFile{};
  // Resume settings; Resume.Dir also names the folder for incomplete
  // restore points, empty for none. The pack set is opened for planning
  // through Resume.Dest, or through Dest when that is null.
  ResumeOptions Resume{};
  // The seal size of pack segments; 0 or less for the default.
  int64_t SealBytes = 0;
  // The file operations of the pack's folder; null for this host.
  const dirbackup::Dest* Dest = nullptr;
};

// One root's share of a build, for reports: its RootBuild with the skips.
struct RootContribution : RootBuild {
  Skips Skipped;
};

// A build's result with its error; on failure the result holds what the
// build reached.
struct BuildOutcome {
  BuildResult result;
  Error err;
};

// Builds all roots (with their stable indices, in any order) into the pack
// whose tail is pack_path, described by the open catalogue cat.
BuildOutcome BuildRootsWith(const Context& ctx, Catalog& cat, const std::string& pack_path,
                            const std::vector<Root>& roots, const BuildOptions& opts);

// One per entry of res.Roots, in order; the first carries the whole build's
// skips, the others none.
std::vector<RootContribution> Contributions(const BuildResult& res);

// The pack bytes this build appended, over all roots.
int64_t AppendedBytes(const BuildResult& res);

struct FormatOutcome {
  dirbackup::Stats stats;
  Error err;
};

// Builds the single directory root into the pack at pack_path with the
// catalogue at catalogue (created with its folder when missing), asking for
// format. Nothing cancels it.
FormatOutcome BuildFormat(const std::string& root, const std::string& pack_path,
                          const std::string& catalogue, int format, const ProgressFunc& progress);

}  // namespace vellbrim::dirbackup
