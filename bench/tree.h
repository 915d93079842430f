// The generated tree the directory benchmarks back up: small files of 1 to
// 16 KiB, a hundred to a folder, and eight large files, every other one
// text that compresses about 3:1 and the rest random bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

}  // namespace vellbrim::bench
