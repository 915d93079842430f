// Image upload and restore speed against the fake PBS server on 127.0.0.1,
// next to the bounds that limit them: SHA-256 with N workers, and the bytes
// one TLS + HTTP/2 session moves without hashing. The client runs in a child
// process so that its peak memory is its own.
//
//   bench_upload [image MiB (1024)] [workers (4)]
//
// The fake's datastore goes to $VB_BENCH_DIR, else /dev/shm, else the
// temporary folder.

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/block_image.h"
#include "core/hash.h"
#include "pbs/backup_reader.h"
#include "pbs/backup_writer.h"
#include "pbs/client.h"
#include "pbs/h2_session.h"
#include "pbs/upgrade.h"
#include "platform/memory.h"
#include "testing/pbs_fake/pbs_handler.h"
#include "testing/pbs_fake/server.h"

extern char** environ;

namespace vellbrim::bench {
namespace {

constexpr char kToken[] = "bench@pbs!bench";
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kBlock = pbs::FixedChunkSize;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Print(const char* what, uint64_t bytes, double secs) {
  std::printf("%-44s %9.1f MiB/s  (%.2f s)\n", what, static_cast<double>(bytes) / kMiB / secs,
              secs);
}

// Writes n bytes of src (or zeros when src is null) to dst with streaming
// stores where it can, so that filling a block does not first pull the
// block's old contents into this core's cache: like a disk read by DMA, the
// image source then costs the reader little besides memory bandwidth.
void Fill(uint8_t* dst, const uint8_t* src, size_t n) {
#ifdef __SSE2__
  if (reinterpret_cast<uintptr_t>(dst) % 16 == 0) {
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      __m128i v = src ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)) : zero;
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), v);
    }
    _mm_sfence();
    dst += i;
    if (src) src += i;
    n -= i;
  }
#endif
  if (src) {
    std::memcpy(dst, src, n);
  } else {
    std::memset(dst, 0, n);
  }
}

// Pseudo-random blocks cut from one pool of a block and a little more, made
// before any timing, so that reading the image costs a copy, as reading a
// cached disk does, and the image never sits in memory. Each block starts at
// its own place in the pool and carries its index and the seed in its first
// bytes, so no two blocks of an image, nor of images with different seeds,
// are alike; no block holds a repeat, so none compresses.
class GeneratedImage : public ImageSource {
 public:
  static constexpr size_t kPool = kBlock + 64 * 1024;

  GeneratedImage(uint64_t size, uint64_t seed) : size_(size), seed_(seed) {
    if (seed_ == 0) return;
    pool_.resize(kPool);
    uint64_t x = seed_ * 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i + 8 <= kPool; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(pool_.data() + i, &x, 8);
    }
  }
  ReadAtResult ReadAt(std::span<uint8_t> buf, uint64_t offset) override {
    const size_t n = std::min<uint64_t>(buf.size(), size_ - offset);
    if (seed_ == 0) {
      Fill(buf.data(), nullptr, n);
    } else {
      // Reads come block by block, at block offsets.
      const uint64_t block = offset / kBlock;
      const size_t start = static_cast<size_t>((block * 8) % (kPool - kBlock));
      Fill(buf.data(), pool_.data() + start, n);
      const uint64_t stamp[2] = {block, seed_};
      std::memcpy(buf.data(), stamp, std::min(n, sizeof(stamp)));
    }
    return {n, n < buf.size() ? ErrEndOfData : Error()};
  }

 private:
  uint64_t size_;
  uint64_t seed_;
  std::vector<uint8_t> pool_;
};

class Discard : public WriterAt {
 public:
  Error WriteAt(std::span<const uint8_t>, uint64_t) override { return {}; }
};

// Answers every session call at once: POST bodies are dropped, GET returns
// one block of bytes. Measures the transport alone.
class SinkHandler : public pbsfake::Handler {
 public:
  SinkHandler() : block_(kBlock, 'x') {}
  pbsfake::Response Rest(const pbsfake::Request&) override { return {}; }
  std::unique_ptr<pbsfake::Session> Upgrade(const pbsfake::Request&, pbsfake::Response*) override {
    return std::make_unique<Sink>(&block_);
  }

 private:
  class Sink : public pbsfake::Session {
   public:
    explicit Sink(const std::string* block) : block_(block) {}
    pbsfake::Response Call(const pbsfake::Request& req) override {
      pbsfake::Response r;
      r.content_type = "application/octet-stream";
      if (req.method == "GET") r.body = *block_;
      return r;
    }
    void Closed() override {}

   private:
    const std::string* block_;
  };
  std::string block_;
};

// The process's peak memory since the last call (or its start), in KiB;
// the largest of all of them is kept in `overall_peak_kib`.
uint64_t overall_peak_kib = 0;
uint64_t PhasePeakKiB() {
  uint64_t kib = 0;
  {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) == 0) kib = std::stoull(line.substr(6));
    }
  }
  overall_peak_kib = std::max(overall_peak_kib, kib);
  std::ofstream("/proc/self/clear_refs") << "5";
  return kib;
}

Result<pbs::Client> Connect(const std::string& address, const std::string& fingerprint) {
  pbs::Config cfg;
  cfg.Server = address;
  cfg.Datastore = "bench";
  cfg.AuthID = kToken;
  cfg.Secret = std::getenv("VB_BENCH_SECRET") ? std::getenv("VB_BENCH_SECRET") : "";
  cfg.Fingerprint = fingerprint;
  return pbs::NewClient(cfg);
}

int Fail(const char* step, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", step, err.Message().c_str());
  return 1;
}

// Runs n tasks, each sharing out blocks of total bytes.
template <class F>
void Spread(int n, uint64_t total, F&& fn) {
  std::atomic<uint64_t> next{0};
  std::vector<std::jthread> tasks;
  for (int i = 0; i < n; ++i) {
    tasks.emplace_back([&] {
      while (next.fetch_add(kBlock) < total) fn();
    });
  }
}

int RunClient(const std::string& pbs_addr, const std::string& sink_addr,
              const std::string& fingerprint, const std::string& sink_fingerprint, uint64_t size,
              int workers) {
  const Context bg = Context::Background();
  auto c = Connect(pbs_addr, fingerprint);
  if (!c) return Fail("client", c.error());
  std::printf("image %llu MiB, %d workers\n", static_cast<unsigned long long>(size / kMiB),
              workers);

  // Bounds first: hashing alone, then the session alone.
  {
    std::string block(kBlock, 'h');
    auto t0 = std::chrono::steady_clock::now();
    Spread(workers, size, [&] { (void)Sha256(block); });
    Print("bound: SHA-256 with N workers", size, Seconds(t0));
  }
  {
    auto sink = Connect(sink_addr, sink_fingerprint);
    if (!sink) return Fail("sink client", sink.error());
    auto s = sink->upgrade(bg, "backup", pbs::kBackupProtocol, {});
    if (!s) return Fail("sink session", s.error());
    const std::string block(kBlock, 's');
    std::atomic<bool> failed{false};
    auto t0 = std::chrono::steady_clock::now();
    Spread(workers, size, [&] {
      if ((*s)->call(bg, "POST", "sink", {}, std::string_view(block), "application/octet-stream",
                     nullptr)) {
        failed = true;
      }
    });
    Print("bound: send over one TLS + HTTP/2 session", size, Seconds(t0));
    t0 = std::chrono::steady_clock::now();
    Spread(workers, size, [&] {
      if (!(*s)->download(bg, "source", {})) failed = true;
    });
    Print("bound: receive over one TLS + HTTP/2 session", size, Seconds(t0));
    (*s)->close();
    if (failed) std::fprintf(stderr, "some transport calls failed\n");
  }

  pbs::ImageOptions opts;
  opts.Workers = workers;
  int64_t t = 1700000000;
  struct Phase {
    const char* what;
    uint64_t seed;
  };
  for (const Phase& p :
       {Phase{"upload: new random data", 7}, Phase{"upload: same image, previous index", 7},
        Phase{"upload: all zeros", 0}}) {
    auto w = pbs::StartBackup(*c, bg, "vm", p.seed ? "random" : "zeros",
                              Clock::time_point(std::chrono::seconds(t++)));
    if (!w) return Fail(p.what, w.error());
    GeneratedImage src(size, p.seed);
    PhasePeakKiB();
    auto t0 = std::chrono::steady_clock::now();
    auto st = (*w)->UploadImage(bg, "disk.img.fidx", src, size, opts);
    if (!st) return Fail(p.what, st.error());
    const double secs = Seconds(t0);
    const uint64_t peak = PhasePeakKiB();
    t0 = std::chrono::steady_clock::now();
    if (Error err = (*w)->Finish(bg)) return Fail(p.what, err);
    Print(p.what, size, secs);
    std::printf(
        "    uploaded %llu chunks, reused %llu, sent %.1f MiB; peak memory %.1f MiB;"
        " finish %.2f s\n",
        static_cast<unsigned long long>(st->UploadedChunks),
        static_cast<unsigned long long>(st->ReusedChunks),
        static_cast<double>(st->UploadedBytes) / kMiB, static_cast<double>(peak) / 1024,
        Seconds(t0));
  }

  auto r = pbs::StartRead(*c, bg, pbs::SnapshotRef{"vm", "random", 1700000000});
  if (!r) return Fail("restore", r.error());
  Discard out;
  PhasePeakKiB();
  auto t0 = std::chrono::steady_clock::now();
  if (Error err = (*r)->RestoreImage(bg, "disk.img.fidx", out, false, workers))
    return Fail("restore", err);
  Print("restore: random data", size, Seconds(t0));
  std::printf("    peak memory %.1f MiB\n", static_cast<double>(PhasePeakKiB()) / 1024);
  std::printf("client peak memory (VmHWM): %.1f MiB\n",
              static_cast<double>(overall_peak_kib) / 1024);
  return 0;
}

int RunServers(const char* self, uint64_t size_mib, int workers) {
  std::string secret = fmt::format("{:016x}", std::random_device{}() * 0x100000001ull);
  // The fake's datastore lives in memory where it can, so that the figures
  // measure the client and the fake rather than this machine's disk.
  std::error_code shm_err;
  std::filesystem::path base = std::filesystem::temp_directory_path();
  if (const char* dir = std::getenv("VB_BENCH_DIR")) {
    base = dir;
  } else if (std::filesystem::is_directory("/dev/shm", shm_err)) {
    base = "/dev/shm";
  }
  std::string tmpl = (base / "vb-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  int rc = 1;
  {
    auto ds = pbsfake::Datastore::Open(dir + "/store", "bench");
    if (!ds) return Fail("datastore", ds.error());
    pbsfake::HandlerOptions opts;
    opts.tokens = {{kToken, secret}};
    auto handler =
        std::make_shared<pbsfake::PbsHandler>(std::shared_ptr<pbsfake::Datastore>(std::move(*ds)),
                                              std::make_shared<pbsfake::Faults>(), opts);
    auto pbs_server = pbsfake::Server::Start(handler);
    if (!pbs_server) return Fail("fake server", pbs_server.error());
    auto sink_server = pbsfake::Server::Start(std::make_shared<SinkHandler>());
    if (!sink_server) return Fail("sink server", sink_server.error());

    const std::string size_arg = std::to_string(size_mib);
    const std::string workers_arg = std::to_string(workers);
    const std::string pbs_addr = (*pbs_server)->address();
    const std::string sink_addr = (*sink_server)->address();
    std::vector<char*> argv = {const_cast<char*>(self),
                               const_cast<char*>("--client"),
                               const_cast<char*>(pbs_addr.c_str()),
                               const_cast<char*>(sink_addr.c_str()),
                               const_cast<char*>((*pbs_server)->fingerprint().c_str()),
                               const_cast<char*>((*sink_server)->fingerprint().c_str()),
                               const_cast<char*>(size_arg.c_str()),
                               const_cast<char*>(workers_arg.c_str()),
                               nullptr};
    // The secret reaches the child through its environment, not its
    // command line.
    ::setenv("VB_BENCH_SECRET", secret.c_str(), 1);
    pid_t pid;
    if (posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    } else {
      std::perror("posix_spawn");
    }
    ::unsetenv("VB_BENCH_SECRET");
    (*pbs_server)->Stop();
    (*sink_server)->Stop();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}

}  // namespace
}  // namespace vellbrim::bench

int main(int argc, char** argv) {
  using namespace vellbrim::bench;
  if (argc == 8 && std::string(argv[1]) == "--client") {
    // Measured under the same memory settings as the agent itself.
    vellbrim::platform::ReturnLargeBuffersToSystem();
    return RunClient(argv[2], argv[3], argv[4], argv[5], std::stoull(argv[6]) * kMiB,
                     std::stoi(argv[7]));
  }
  const uint64_t size_mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const int workers = argc > 2 ? std::stoi(argv[2]) : 4;
  return RunServers("/proc/self/exe", size_mib, workers);
}
