// A run observer that writes every call as one JSON line, in call order,
// safe to call from several tasks at once. Durations are left out so that
// recordings compare exactly.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/observer.h"

namespace vellbrim::recordingobserver {

class Recorder : public agent::Observer {
 public:
  Recorder() = default;
  // Also appends each line to the file at path as it is recorded, so that a
  // process killed mid-run leaves what it was told.
  explicit Recorder(std::string path) : path_(std::move(path)) {}

  void DiskProgress(const std::string& unit, const std::string& archive, uint64_t done,
                    uint64_t total, uint64_t sent) override;
  void Phase(const std::string& unit, const std::string& phase) override;
  void RunFinished(const Error& err) override;
  void RunStarted(const std::string& command, const std::vector<std::string>& units) override;
  void SetFileProgress(std::unique_ptr<progress::FileProgress> p) override;
  void VMFinished(const std::string& unit, vmresult::VMResult result) override;
  void VMStarted(const std::string& unit) override;

  // The lines recorded so far.
  std::vector<std::string> Lines() const;
  // The lines whose "call" is the given name.
  std::vector<std::string> Lines(const std::string& call) const;

 private:
  void Add(const std::string& call, std::string line);

  std::string path_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> lines_;  // call, line
};

}  // namespace vellbrim::recordingobserver
