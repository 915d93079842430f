// A fake PBS server on 127.0.0.1 for the session tests, with a client pinned
// to its certificate, and a record of the session calls it served.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "pbs/client.h"
#include "pbs/restore_image.h"
#include "pbs/upload_image.h"
#include "testing/pbs_fake/pbs_handler.h"
#include "testing/pbs_fake/server.h"
#include "testing/pbs_fake/verify.h"

namespace vellbrim::pbs::testing {

struct CallRecord {
  std::string path;  // "/fixed_chunk", "/chunk", ...
  std::vector<std::pair<std::string, std::string>> query;
  int status = 0;
  std::string method;
  size_t entries = 0;  // index appends: the digests sent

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
      std::lock_guard lock(mu_);
      upgrades_.push_back(CallRecord{req.path, req.query, 0, req.method, 0});
    }
    auto s = inner_->Upgrade(req, refusal);
    if (!s) return nullptr;
    std::chrono::milliseconds hold{0};
    {
      std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
    calls_.clear();
    upgrades_.clear();
  }

 private:
  class Recording : public pbsfake::Session {
   public:
    Recording(RecordingHandler* h, std::unique_ptr<pbsfake::Session> s) : h_(h), s_(std::move(s)) {}
    pbsfake::Response Call(const pbsfake::Request& req) override {
      pbsfake::Response r = s_->Call(req);
      std::lock_guard lock(h_->mu_);
      CallRecord rec{req.path, req.query, r.status, req.method, 0};
      if (req.method == "PUT") {
        rec.entries = nlohmann::json::parse(req.body, nullptr, false)
                          .value("digest-list", nlohmann::json::array())
                          .size();
      }
      h_->calls_.push_back(std::move(rec));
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

class FakePbs {
 public:
  static constexpr char kToken[] = "vb@pbs!test";
  static constexpr char kSecret[] = "top-secret";

  FakePbs() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vb-pbs-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto ds = pbsfake::Datastore::Open(dir_ + "/store", "store1");
    EXPECT_TRUE(ds.has_value());
    ds_ = std::shared_ptr<pbsfake::Datastore>(std::move(*ds));
    faults_ = std::make_shared<pbsfake::Faults>();
    pbsfake::HandlerOptions opts;
    opts.tokens = {{kToken, kSecret}};
    opts.auth_failure_delay = std::chrono::milliseconds(5);
    handler_ = std::make_shared<RecordingHandler>(
        std::make_shared<pbsfake::PbsHandler>(ds_, faults_, opts));
    auto server = pbsfake::Server::Start(handler_);
    EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().Message());
    server_ = std::move(*server);
  }
  ~FakePbs() {
    server_->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Client NewTestClient(std::string secret = kSecret, std::string ns = "") const {
    Config cfg;
    cfg.Server = server_->address();
    cfg.Datastore = "store1";
    cfg.Namespace = std::move(ns);
    cfg.AuthID = kToken;
    cfg.Secret = std::move(secret);
    cfg.Fingerprint = server_->fingerprint();
    auto c = NewClient(cfg);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  Error Verify(std::string_view id, int64_t time) {
    return pbsfake::Verify(*ds_, pbsfake::SnapshotKey{{"", "vm", std::string(id)}, time});
  }
  bool Finished(std::string_view id, int64_t time) {
    return ds_->IsFinished(pbsfake::SnapshotKey{{"", "vm", std::string(id)}, time});
  }

  pbsfake::Faults& faults() { return *faults_; }
  RecordingHandler& calls() { return *handler_; }
  pbsfake::Datastore& datastore() { return *ds_; }

 private:
  std::string dir_;
  std::shared_ptr<pbsfake::Datastore> ds_;
  std::shared_ptr<pbsfake::Faults> faults_;
  std::shared_ptr<RecordingHandler> handler_;
  std::unique_ptr<pbsfake::Server> server_;
};

// An image in memory.
class MemImage : public ImageSource, public WriterAt {
 public:
  explicit MemImage(std::string data) : data_(std::move(data)) {}
  ReadAtResult ReadAt(std::span<uint8_t> buf, uint64_t offset) override {
    if (offset >= data_.size()) return {0, ErrEndOfData};
    const size_t n = std::min<size_t>(buf.size(), data_.size() - offset);
    std::memcpy(buf.data(), data_.data() + offset, n);
    return {n, n < buf.size() ? ErrEndOfData : Error()};
  }
  Error WriteAt(std::span<const uint8_t> data, uint64_t offset) override {
    std::lock_guard lock(mu_);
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

inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (size_t i = n - n % 8; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

}  // namespace vellbrim::pbs::testing
