// The read-ahead of a format-2 build: a reader thread opens and reads the
// files the build is about to store, in the order it stores them, and
// worker threads hash and compress their blocks, each with a compressor of
// its own. The block writer takes the blocks back in order and only looks
// them up, appends and records them, so the pack and the catalogue come
// out as they do without the read-ahead.
//
// Memory: at most 2 x workers + 2 blocks are in flight, each with a 1 MiB
// read buffer and a frame buffer of the compressor's bound (about 2 MiB a
// block, touched only as far as a block fills it), plus one compressor per
// worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/hash.h"

namespace vellbrim::dirbackup {

// Worker threads of the read-ahead: the machine's cores, at most 8; tests
// set it.
extern int v2Workers;

// One block of a planned file: read, hashed and, when that saves enough,
// compressed.
struct preparedBlock {
  size_t file = 0;  // the file's place in the plan
  std::unique_ptr<uint8_t[]> raw;
  size_t n = 0;  // bytes read into raw; 0 for a file that ended at once
  Sha256Digest hash{};
  std::unique_ptr<uint8_t[]> frame;
  size_t frameLen = 0;  // 0: the block is stored raw
  bool last = false;    // the file's last block
  Error err;            // on the last block: why the read stopped early
  std::string sha256;   // on the last block without err: the whole file's hash
  bool ready = false;   // hashed and compressed

  std::span<const uint8_t> Raw() const { return {raw.get(), n}; }
  std::span<const uint8_t> Frame() const { return {frame.get(), frameLen}; }
};

class blockPipeline {
 public:
  // Starts reading paths in order; workers is at least 1.
  static Result<std::unique_ptr<blockPipeline>> Start(const Context& ctx,
                                                      std::vector<std::string> paths, int workers);
  ~blockPipeline();
  blockPipeline(const blockPipeline&) = delete;
  blockPipeline& operator=(const blockPipeline&) = delete;

  // Makes path's blocks the next that Next returns, dropping those of the
  // files planned before it; false when path is not among the files still
  // ahead, and the caller reads it itself.
  bool Select(const std::string& path);
  // The selected file's next block, once it is ready; given back with
  // Release. After its last block the file is done.
  preparedBlock* Next();
  void Release(preparedBlock* b);
  // Drops what is left of the selected file.
  void Skip();

 private:
  blockPipeline(const Context& ctx, std::vector<std::string> paths)
      : ctx_(ctx), paths_(std::move(paths)) {}
  void readAll();
  void readFile(size_t i);
  preparedBlock* takeFree();
  void publish(preparedBlock* b);
  void work(void* cctx);

  Context ctx_;
  std::vector<std::string> paths_;
  std::mutex mu_;
  std::condition_variable freed_;  // the reader waits for a slot
  std::condition_variable read_;   // workers wait for a block to hash
  std::condition_variable ready_;  // the writer waits for the next block
  bool stop_ = false;
  // The first file the writer still wants; the reader skips those before.
  std::atomic<size_t> cursor_{0};
  std::vector<std::unique_ptr<preparedBlock>> slots_;
  std::vector<preparedBlock*> free_;
  std::deque<preparedBlock*> order_;  // read, in plan order
  std::deque<preparedBlock*> work_;   // read, not yet hashed
  std::vector<void*> cctxs_;
  std::vector<std::thread> threads_;
};

}  // namespace vellbrim::dirbackup
