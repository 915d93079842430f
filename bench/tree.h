// The generated tree the directory benchmarks back up: small files of 1 to
// 16 KiB, a hundred to a folder, and eight large files, every other one
// text that compresses about 3:1 and the rest random bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace vellbrim::bench {

// n bytes of random data, or of text made of words and numbers.
std::string TreeContent(size_t n, bool text, uint64_t seed);
// n small files below dir.
[[nodiscard]] Error MakeSmallFiles(const std::string& dir, int n, uint64_t seed);
// Eight files of mib MiB below dir.
[[nodiscard]] Error MakeLargeFiles(const std::string& dir, int64_t mib);
// The regular files below dir, depth first in byte order of names.
void TreeFiles(const std::filesystem::path& dir, std::vector<std::string>& out);

// A tree benchmark's program path and the tree's size from its arguments
// "[small files (100000)] [large file MiB (256)]"; the temporary folder
// moves to $VB_BENCH_DIR when that is set.
struct TreeBench {
  std::string self;
  int small = 100000;
  int64_t large_mib = 256;
};
Result<TreeBench> TreeBenchArgs(int argc, char** argv);

// Runs self "--child" args with the volume map map_file and standard error
// going to log: the first line it printed, once it ended with code 0; an
// error that carries the log otherwise.
Result<std::string> ChildLine(const std::string& self, const std::vector<std::string>& args,
                              const std::string& map_file, const std::string& log);

// The main of a tree benchmark: "--child <words...>" runs child with the
// words; anything else runs run with the parsed arguments.
int TreeBenchMain(int argc, char** argv, const std::function<int(const std::vector<std::string>&)>& child,
                  const std::function<int(const TreeBench&)>& run);

}  // namespace vellbrim::bench
