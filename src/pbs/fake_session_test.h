// A fake PBS server on 127.0.0.1 for the session tests, with a client pinned
// to its certificate, and a record of the session calls it served.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "core/block_image.h"
#include "pbs/client.h"
#include "pbs/restore_image.h"
#include "pbs/upload_image.h"
#include "testing/pbs_fake/verify.h"
#include "testing/support/fake_pbs.h"

namespace vellbrim::pbs::testing {

struct CallRecord {
  std::string path;  // "/fixed_chunk", "/chunk", ...
  std::vector<std::pair<std::string, std::string>> query;
  int status = 0;
  std::string method;
  size_t entries = 0;  // index appends: the digests sent

  // Gives the first value under key; an absent key and one with an empty value both yield "".
  std::string Param(std::string_view key) const {
    for (const auto& [k, v] : query) {
      if (k == key) return v;
    }
    return "";
  }
};

// Passes everything to the fake's handler and notes each session call.
class RecordingHandler : public pbsfake::Handler {
 public:
  explicit RecordingHandler(std::shared_ptr<pbsfake::PbsHandler> inner)
      : inner_(std::move(inner)) {}

  pbsfake::Response Rest(const pbsfake::Request& req) override { return inner_->Rest(req); }
  std::unique_ptr<pbsfake::Session> Upgrade(const pbsfake::Request& req,
                                            pbsfake::Response* refusal) override {
    {
      // Noted before the inner handler decides, so Upgrades() counts refused attempts too, and
      // status stays 0.
      std::lock_guard lock(mu_);
      upgrades_.push_back(CallRecord{req.path, req.query, 0, req.method, 0});
    }
    auto s = inner_->Upgrade(req, refusal);
    // A refusal returns here and leaves upgrade_delay_ armed for the next accepted upgrade.
    if (!s) return nullptr;
    std::chrono::milliseconds hold{0};
    {
      std::lock_guard lock(mu_);
      // The swap takes the delay and resets it to zero in one step, so it holds back a single
      // upgrade. The sleep comes after the lock is released, or other calls and the setters below
      // would wait with it.
      std::swap(hold, upgrade_delay_);
    }
    // The session (and its group's lock) exists; only the 101 reply waits.
    std::this_thread::sleep_for(hold);
    return std::make_unique<Recording>(this, std::move(s));
  }

  // The reply to the next session call on path is held back for delay, or
  // its connection dropped after the call took effect.
  void DelayNext(std::string path, std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delay_path_ = std::move(path);
    delay_ = delay;
  }
  // The next accepted upgrade is answered only after delay.
  void DelayNextUpgrade(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    upgrade_delay_ = delay;
  }
  void DropReplyOfNext(std::string path) {
    std::lock_guard lock(mu_);
    drop_path_ = std::move(path);
  }

  std::vector<CallRecord> Calls(std::string_view path) const {
    std::lock_guard lock(mu_);
    std::vector<CallRecord> out;
    for (const CallRecord& c : calls_) {
      if (c.path == path) out.push_back(c);
    }
    return out;
  }
  size_t Upgrades() const {
    std::lock_guard lock(mu_);
    return upgrades_.size();
  }
  void Clear() {
    // Drops the records but not an armed delay or drop, which still hits the next matching call.
    std::lock_guard lock(mu_);
    calls_.clear();
    upgrades_.clear();
  }

 private:
  class Recording : public pbsfake::Session {
   public:
    // Keeps a plain pointer back to the handler, which must outlive the sessions it hands out.
    Recording(RecordingHandler* h, std::unique_ptr<pbsfake::Session> s) : h_(h), s_(std::move(s)) {}
    pbsfake::Response Call(const pbsfake::Request& req) override {
      // The inner call runs before the lock is taken, so a slow call doesn't hold up the others
      // here. Records therefore stand in the order they were noted after the calls, which may
      // differ from the order of arrival.
      pbsfake::Response r = s_->Call(req);
      std::lock_guard lock(h_->mu_);
      CallRecord rec{req.path, req.query, r.status, req.method, 0};
      // Only PUT bodies are read as JSON; an object without "digest-list" counts as 0 entries.
      if (req.method == "PUT") {
        rec.entries = nlohmann::json::parse(req.body, nullptr, false)
                          .value("digest-list", nlohmann::json::array())
                          .size();
      }
      h_->calls_.push_back(std::move(rec));
      // Clearing the path makes the delay hit one call. Delay and drop are matched separately, so
      // both may mark the same reply.
      if (req.path == h_->delay_path_) {
        r.delay = h_->delay_;
        h_->delay_path_.clear();
      }
      if (req.path == h_->drop_path_) {
        r.drop_connection = true;
        h_->drop_path_.clear();
      }
      return r;
    }
    void Closed() override { s_->Closed(); }

   private:
    RecordingHandler* h_;
    std::unique_ptr<pbsfake::Session> s_;
  };

  std::shared_ptr<pbsfake::PbsHandler> inner_;
  mutable std::mutex mu_;
  std::vector<CallRecord> calls_;
  std::vector<CallRecord> upgrades_;
  std::string delay_path_;
  std::chrono::milliseconds delay_{0};
  std::string drop_path_;
  std::chrono::milliseconds upgrade_delay_{0};
};

// The fake server over a temporary datastore, its calls recorded.
class FakePbs {
 public:
  static constexpr char kToken[] = "vb@pbs!test";
  static constexpr char kSecret[] = "top-secret";

  FakePbs() {
    pbsfake::FakeOptions opts;
    opts.tokens = {{kToken, kSecret}};
    opts.auth_failure_delay = std::chrono::milliseconds(5);
    // The hook puts the recorder in front of the fake's own handler and keeps a second reference
    // in handler_, through which calls() reaches it. calls() therefore needs the hook to have run.
    opts.wrap_handler = [this](std::shared_ptr<pbsfake::PbsHandler> inner) {
      handler_ = std::make_shared<RecordingHandler>(std::move(inner));
      return handler_;
    };
    fake_ = testsupport::StartFake(std::move(opts));
  }

  Client NewTestClient(std::string secret = kSecret, std::string ns = "") const {
    Config cfg = fake_->ClientConfig(ns);
    // Replaces the secret from the fake's own settings, so a test can try a wrong one.
    cfg.Secret = std::move(secret);
    auto c = NewClient(cfg);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  Error Verify(std::string_view id, int64_t time) {
    return pbsfake::Verify(datastore(), pbsfake::SnapshotKey{{"", "vm", std::string(id)}, time});
  }
  bool Finished(std::string_view id, int64_t time) {
    return datastore().IsFinished(pbsfake::SnapshotKey{{"", "vm", std::string(id)}, time});
  }

  pbsfake::Faults& faults() { return fake_->faults(); }
  RecordingHandler& calls() { return *handler_; }
  pbsfake::Datastore& datastore() { return fake_->datastore(); }

 private:
  // Declared before fake_ and so destroyed after it: this reference keeps the recorder alive while
  // the fake is torn down.
  std::shared_ptr<RecordingHandler> handler_;
  std::unique_ptr<pbsfake::Fake> fake_;
};

// An image in memory.
class MemImage : public ImageSource, public WriterAt {
 public:
  explicit MemImage(std::string data) : data_(std::move(data)) {}
  // A read that crosses the end returns the bytes there are together with ErrEndOfData: with 10
  // bytes held, 4 asked for at offset 8 give {2, ErrEndOfData}. A read that stops exactly at the
  // end carries no error.
  ReadAtResult ReadAt(std::span<uint8_t> buf, uint64_t offset) override {
    if (offset >= data_.size()) return {0, ErrEndOfData};
    const size_t n = std::min<size_t>(buf.size(), data_.size() - offset);
    std::memcpy(buf.data(), data_.data() + offset, n);
    return {n, n < buf.size() ? ErrEndOfData : Error()};
  }
  Error WriteAt(std::span<const uint8_t> data, uint64_t offset) override {
    std::lock_guard lock(mu_);
    // A write past the end grows the image, and a gap before it is filled with zero bytes. The
    // lock covers the resize, which may move the buffer under another writer.
    if (offset + data.size() > data_.size()) data_.resize(offset + data.size());
    std::memcpy(data_.data() + offset, data.data(), data.size());
    return {};
  }
  const std::string& data() const { return data_; }

 private:
  std::mutex mu_;
  std::string data_;
};

// The chunk size, and the backup time the session tests write at.
inline constexpr size_t kBlock = FixedChunkSize;
inline constexpr int64_t kTime = 1700000000;

inline Clock::time_point At(int64_t t) { return Clock::time_point(std::chrono::seconds(t)); }

}  // namespace vellbrim::pbs::testing
