// The directory-job commands as a user runs them: the built vellbrim
// executable on one generated tree, timed from start to exit.
//   F1, F2  dir-backup full build in format 1 and format 2
//   I1, I2  dir-backup -incremental of the unchanged tree
//   C1, C2  dir-backup -reconcile of the unchanged tree
//   R1, R2  dir-restore of 1,000 sampled files, one process each
//   S       one process start (dir-cat of an empty catalogue), the fixed
//           cost each command adds
//
//   bench_dirbackup [files (20000)] [MiB (2048)]
//
// The tree lies on a journalled test volume B: in $VB_BENCH_DIR, else the
// temporary folder; a tenth of the files hold most of the bytes.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "testing/support/data.h"
#include "testing/volume_fake/fake_volume.h"

using namespace vellbrim;

namespace {

constexpr double kMiB = 1 << 20;

struct Tree {
  std::vector<std::string> keys;
  int64_t bytes = 0;
};

int Fail(const std::string& what) {
  std::fprintf(stderr, "dirbackup: %s\n", what.c_str());
  return 1;
}

// files files below root in folders of 100, 200 levels of nesting deep at
// most; the large tenth share mib MiB with the small rest.
Tree MakeTree(const std::string& root, int files, int64_t mib) {
  Tree t;
  const int large = std::max(1, files / 10);
  const int64_t large_size = std::max<int64_t>(1, mib * (1 << 20) * 9 / 10 / large);
  const int64_t small_size = std::max<int64_t>(1, mib * (1 << 20) / 10 / std::max(1, files - large));
  const std::string pool = testsupport::RandomBytes(static_cast<size_t>(large_size) + 4096, 1);
  for (int i = 0; i < files; i++) {
    const std::string dir = fmt::format("d{:03}/e{:02}", i / 100 % 1000, i / 10 % 10);
    std::filesystem::create_directories(root + "/" + dir);
    const std::string key = fmt::format("{}/file {:06}.bin", dir, i);
    const int64_t size = i % 10 == 0 ? large_size : small_size + i % 97;
    // Each file its own bytes: a different window of the pool, stamped.
    const size_t from = static_cast<size_t>(i) % 4096;
    std::string content = pool.substr(from, static_cast<size_t>(std::min<int64_t>(
                                                size, static_cast<int64_t>(pool.size() - from))));
    content.resize(static_cast<size_t>(size), 'x');
    std::memcpy(content.data(), &i, std::min(content.size(), sizeof i));
    std::ofstream(root + "/" + key, std::ios::binary) << content;
    t.keys.push_back(key);
    t.bytes += size;
  }
  return t;
}

struct Row {
  const char* id;
  std::string what;
  double seconds = 0;
  int64_t bytes = 0;
  int64_t files = 0;
};

class Runner {
 public:
  explicit Runner(std::string map_file) : map_file_(std::move(map_file)) {}

  // Runs vellbrim once; false when it failed, with its output on stderr.
  bool Run(const std::vector<std::string>& args) {
    platform::ProcessOptions opts;
    opts.program = VB_VELLBRIM_EXE;
    opts.args = args;
    opts.env = {{"VELLBRIM_VOLUMES", map_file_}};
    Result<platform::ProcessResult> r = platform::RunProcess(Context::Background(), opts);
    if (!r) return Fail(r.error().Message()) == 0;
    if (r->exit_code != 0) {
      std::fprintf(stderr, "vellbrim %s failed (%d):\n%s%s", args.front().c_str(), r->exit_code,
                   r->out.c_str(), r->err.c_str());
      return false;
    }
    last_out_ = r->out;
    return true;
  }
  const std::string& last_out() const { return last_out_; }

 private:
  std::string map_file_;
  std::string last_out_;
};

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int64_t mib = argc > 2 ? std::atoll(argv[2]) : 2048;
  if (files < 1 || mib < 1) return Fail("usage: bench_dirbackup [files] [MiB]");
  if (const char* dir = std::getenv("VB_BENCH_DIR")) ::setenv("TMPDIR", dir, 1);

  volume_fake::FakeVolume vol("B:");
  if (Error err = vol.EnableJournal(0xBE7C)) return Fail(err.Message());
  std::fprintf(stderr, "making %d files of %lld MiB in %s\n", files, static_cast<long long>(mib),
               vol.Root().c_str());
  const Tree tree = MakeTree(vol.HostPath("tree"), files, mib);
  Runner run(vol.MapFile());
  std::vector<Row> rows;
  auto timed = [&](const char* id, std::string what, const std::vector<std::string>& args,
                   int64_t bytes, int64_t n) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!run.Run(args)) return false;
    rows.push_back({id, std::move(what), Since(t0), bytes, n});
    return true;
  };

  std::mt19937 rng(31);
  std::vector<std::string> sample;
  for (int i = 0; i < 1000; i++) sample.push_back(tree.keys[rng() % tree.keys.size()]);

  for (int format : {1, 2}) {
    const std::string job = fmt::format("B:\\job{}", format);
    const std::vector<std::string> base = {"dir-backup", "-root", "B:\\tree", "-pack",
                                           job + "\\tree.pack", "-catalog", job + "\\tree.db"};
    auto with = [&](std::vector<std::string> extra) {
      std::vector<std::string> a = base;
      a.insert(a.end(), extra.begin(), extra.end());
      return a;
    };
    const std::string f = std::to_string(format);
    if (!timed(format == 1 ? "F1" : "F2", "dir-backup -format " + f + ", full build",
               with({"-format", f}), tree.bytes, files) ||
        !timed(format == 1 ? "I1" : "I2", "dir-backup -incremental, unchanged (format " + f + ")",
               with({"-incremental"}), 0, files) ||
        !timed(format == 1 ? "C1" : "C2", "dir-backup -reconcile, unchanged (format " + f + ")",
               with({"-reconcile"}), tree.bytes, files)) {
      return 1;
    }
    int64_t restored = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < sample.size(); i++) {
      const std::string out = vol.HostPath(fmt::format("out{}/{}", format, i));
      if (!run.Run({"dir-restore", "-pack", job + "\\tree.pack", "-catalog", job + "\\tree.db",
                    "-path", sample[i], "-out", out})) {
        return 1;
      }
      restored += static_cast<int64_t>(std::filesystem::file_size(out));
    }
    rows.push_back({format == 1 ? "R1" : "R2", "dir-restore of 1,000 sampled files (format " + f + ")",
                    Since(t0), restored, static_cast<int64_t>(sample.size())});
  }
  if (!timed("S", "process start: dir-cat of an empty catalogue",
             {"dir-cat", "-catalog", vol.HostPath("empty.db")}, 0, 1)) {
    return 1;
  }

  std::printf("%d files, %.0f MiB\n", files, static_cast<double>(tree.bytes) / kMiB);
  std::printf("%-3s %-52s %9s %10s %10s\n", "", "row", "seconds", "MiB/s", "files/s");
  for (const Row& r : rows) {
    std::printf("%-3s %-52s %9.3f %10.1f %10.0f\n", r.id, r.what.c_str(), r.seconds,
                static_cast<double>(r.bytes) / kMiB / r.seconds,
                static_cast<double>(r.files) / r.seconds);
  }
  return 0;
}
