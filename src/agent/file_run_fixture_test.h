// The fixture the file-run tests share: the file-job host with C:\data
// (two files) and D:\docs (one), a request for the job Docs onto the
// destination Offsite, a recording observer and a captured log.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/file_run.h"
#include "agent/observer.h"
#include "core/log.h"
#include "dirbackup/catalog.h"
#include "dirbackup/restore.h"
#include "testing/filejob_host/host.h"
#include "testing/recording_observer/recorder.h"
#include "testing/support/fake_pbs.h"
#include "vss/ledger.h"

namespace vellbrim::agent {

namespace fs = std::filesystem;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A recorder that also lets a test act when a phase is reported.
class PhaseHook : public recordingobserver::Recorder {
 public:
  std::function<void(const std::string& unit, const std::string& phase)> on_phase;
  void Phase(const std::string& unit, const std::string& phase) override {
    Recorder::Phase(unit, phase);
    if (on_phase) on_phase(unit, phase);
  }
};

class FileRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(host_.C().Mkdir("data"));
    ASSERT_FALSE(host_.C().Create("data\\a.txt", "alpha"));
    ASSERT_FALSE(host_.C().Mkdir("data\\sub"));
    ASSERT_FALSE(host_.C().Create("data\\sub\\b.txt", std::string(5000, 'b')));
    ASSERT_FALSE(host_.D().Mkdir("docs"));
    ASSERT_FALSE(host_.D().Create("docs\\d.txt", "delta"));
  }

  FileBackupRequest request(std::vector<std::string> paths) {
    FileBackupRequest req;
    req.Job = "Docs";
    req.ID = "docs";
    req.Paths = std::move(paths);
    req.Destinations = {"Offsite"};
    return req;
  }

  FileBackupOutcome run(FileBackupRequest req) {
    obs_ = std::make_shared<PhaseHook>();
    Context ctx = WithObserver(Context::Background(), obs_);
    log_ = std::make_shared<CaptureHandler>(Level::kInfo);
    return RunFileBackup(ctx, host_.Config(), host_.ConfigPath(), std::move(req), Logger(log_));
  }

  std::string logText() const { return log_->Text(); }
  std::string ledger() const { return slurp(host_.DataDir() + "/" + vss::kLedgerFileName); }
  int devices() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(host_.DevicesDir())) {
      if (e.path().filename().string().starts_with("Harddisk")) ++n;
    }
    return n;
  }
  int creates() {
    int n = 0;
    for (const auto& c : host_.PowerShell().Calls()) n += c.op == "CreateShadow";
    return n;
  }
  std::string jobDir(const std::string& id) const { return host_.ERoot() + "/packs/dirjobs/" + id; }

  // Every file of the live folder restores equal from the job's pack.
  void expectRestores(const std::string& id, const std::string& live_host, const std::string& root) {
    Result<dirbackup::Catalog> cat = dirbackup::OpenCatalog(host_.DataDir() + "/dirjobs/" + id + "/tree.db");
    ASSERT_TRUE(cat) << cat.error().Message();
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(live_host)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = e.path().lexically_relative(live_host).string();
      const std::string out = host_.DataDir() + "/restored";
      dirbackup::ReadCount rc = dirbackup::Restore(jobDir(id) + "/tree.pack", *cat, root + "/" + rel, out);
      EXPECT_FALSE(rc.err) << rel << ": " << rc.err.Message();
      EXPECT_EQ(slurp(out), slurp(e.path().string())) << rel;
      ++n;
    }
    EXPECT_GT(n, 0);
    (void)cat->Close();
  }

  // Starts the fake PBS server and points the configuration at it.
  void startPBS() {
    pbs_ = testsupport::StartFake();
    ASSERT_TRUE(pbs_);
    host_.Config().PBS = pbs_->ClientConfig();
  }
  // The backup times of the job's group at the fake, oldest first.
  std::vector<int64_t> snapshots(const std::string& id) {
    return pbs_->datastore().SnapshotTimes(pbsfake::GroupKey{.ns = "", .type = "host", .id = id});
  }

  filejobhost::Host host_;
  std::unique_ptr<pbsfake::Fake> pbs_;
  std::shared_ptr<PhaseHook> obs_;
  std::shared_ptr<CaptureHandler> log_;
};

}  // namespace vellbrim::agent
