/*
 * Builds repeatable test trees, lists their files and gives tree benchmarks their common start-up.
 * All content comes from TreeContent, whose output depends only on its arguments, so equal seeds
 * and sizes give equal trees. TreeBenchMain is the entry point for both roles of the program: the
 * parent parses the tree's size and finds its own path, and ChildLine starts that path again with
 * "--child", which leads back into TreeBenchMain and on to the child callback.
 */
#include "bench/tree.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>

#include "platform/volumes.h"
#include "testing/support/child.h"

namespace vellbrim::bench {
namespace {

constexpr size_t kChunk = 1 << 20;

// One xorshift step, which updates the caller's state and returns it. Zero maps to zero, so a
// state must start non-zero to yield varied values.
uint64_t Next(uint64_t& x) {
  x ^= x << 13, x ^= x >> 7, x ^= x << 17;
  return x;
}

Error WriteHost(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return out ? Error() : Error::New("write " + path);
}

}  // namespace

std::string TreeContent(size_t n, bool text, uint64_t seed) {
  static const char* const kWords[] = {
      "backup", "volume", "catalogue", "segment", "journal", "restore", "block", "extent",
      "folder", "record", "the",       "of",      "and",     "a",       "to",    "in"};
  std::string s;
  // The longest text step is "catalogue 99999.\n" at 17 bytes, and it starts at size n - 1 at the
  // latest, so n + 16 bytes hold any overshoot without a reallocation.
  s.reserve(n + 16);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  if (!text) {
    while (s.size() < n) {
      const uint64_t v = Next(x);
      s.append(reinterpret_cast<const char*>(&v), 8);
    }
  } else {
    while (s.size() < n) {
      const uint64_t v = Next(x);
      s += kWords[v % 16];
      // Separate bits of v choose the word, whether a number ends the line, and the number. For v
      // = 0x70003 the word is 3, "segment"; 0x700 is divisible by 7, so the number 7 follows,
      // giving "segment 7.\n".
      s += (v >> 8) % 7 == 0 ? ' ' + std::to_string((v >> 16) % 100000) + ".\n" : " ";
    }
  }
  s.resize(n);
  return s;
}

Error MakeSmallFiles(const std::string& dir, int n, uint64_t seed) {
  uint64_t x = seed;
  for (int i = 0; i < n; ++i) {
    const std::string folder = dir + "/d" + std::to_string(i / 100);
    if (i % 100 == 0) std::filesystem::create_directories(folder);
    // The remainder runs from 0 to 15360, so sizes run from 1024 to 16384 bytes, both included.
    const size_t size = 1024 + Next(x) % (15 * 1024 + 1);
    const bool text = i % 2 == 1;
    // File 250 becomes d2/f250.bin. Adding i to the seed gives each file its own content.
    if (Error err = WriteHost(folder + "/f" + std::to_string(i) + (text ? ".txt" : ".bin"),
                              TreeContent(size, text, seed + static_cast<uint64_t>(i)))) {
      return err;
    }
  }
  return {};
}

Error MakeLargeFiles(const std::string& dir, int64_t mib) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 8; ++i) {
    const bool text = i % 2 == 1;
    const std::string path = dir + "/big" + std::to_string(i) + (text ? ".txt" : ".bin");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (int64_t m = 0; m < mib; ++m) {
      // Made a chunk at a time, so memory use does not grow with mib. Chunk 5 of file 3 has seed
      // 300005; seeds stay distinct between files while mib is at most 100000.
      const std::string chunk = TreeContent(kChunk, text, static_cast<uint64_t>(i * 100000 + m));
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    // A failed open or write leaves the stream in a failed state, so one test after the loop
    // covers them all.
    if (!out) return Error::New("write " + path);
  }
  return {};
}

void TreeFiles(const std::filesystem::path& dir, std::vector<std::string>& out) {
  std::vector<std::filesystem::directory_entry> entries{std::filesystem::directory_iterator(dir),
                                                        std::filesystem::directory_iterator()};
  // directory_iterator promises no order, so each folder is sorted by itself. A folder's files
  // take the place of its name: a/z comes before a.txt, although as whole strings a.txt sorts
  // first.
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    if (e.is_directory()) {
      TreeFiles(e.path(), out);
    } else if (e.is_regular_file()) {
      out.push_back(e.path().string());
    }
  }
}

Result<TreeBench> TreeBenchArgs(int argc, char** argv) {
  TreeBench b;
  if (argc > 1) b.small = std::atoi(argv[1]);
  if (argc > 2) b.large_mib = std::atoll(argv[2]);
  // atoi and atoll give 0 for text that is no number, so this test rejects that too.
  if (b.small < 1 || b.large_mib < 1) return Fail(Error::New("usage: [small files] [large file MiB]"));
  // temp_directory_path looks at TMPDIR first, so this must run before any temporary folder is
  // made.
  if (const char* dir = std::getenv("VB_BENCH_DIR")) setenv("TMPDIR", dir, 1);
  std::error_code ec;
  b.self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::New("find this program: " + ec.message()));
  return b;
}

Result<std::string> ChildLine(const std::string& self, const std::vector<std::string>& args,
                              const std::string& map_file, const std::string& log) {
  testsupport::ChildOptions opts;
  opts.program = self;
  opts.args = {"--child"};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.env = {{platform::kVolumesSetting, map_file}};
  opts.pipe_stdout = true;
  opts.stderr_file = log;
  Result<std::unique_ptr<testsupport::Child>> child = testsupport::Child::Start(opts);
  if (!child) return Fail(child.error().Wrapf("start {}", args[0]));
  Result<std::string> line = (*child)->ReadLine();
  std::optional<testsupport::ExitStatus> st = (*child)->Wait(std::chrono::hours(4));
  // A line alone is not success: the child must also have ended within four hours with code 0.
  // args must not be empty, since its first word names the run in errors.
  if (!line || !st || st->code != 0) {
    std::ifstream in(log, std::ios::binary);
    return Fail(Error::New(args[0] + " failed:\n" + std::string(std::istreambuf_iterator<char>(in), {})));
  }
  return line;
}

int TreeBenchMain(int argc, char** argv, const std::function<int(const std::vector<std::string>&)>& child,
                  const std::function<int(const TreeBench&)>& run) {
  // At least one word must follow: a bare "--child" goes on to TreeBenchArgs, reads as 0 and ends
  // with the usage message.
  if (argc > 2 && std::string(argv[1]) == "--child") return child(std::vector<std::string>(argv + 2, argv + argc));
  Result<TreeBench> args = TreeBenchArgs(argc, argv);
  if (!args) {
    std::fprintf(stderr, "%s\n", args.error().Message().c_str());
    return 1;
  }
  return run(*args);
}

}  // namespace vellbrim::bench
