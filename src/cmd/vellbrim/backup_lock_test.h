// Test helpers of the backup lock: a second process that tries the lock on
// request, and one that holds it until it goes away.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cmd/vellbrim/backup_lock.h"
#include "testing/support/child.h"

namespace vellbrim::cli {

// The refusal of a lock that another process holds.
inline constexpr const char* kOtherProcess =
    "another backup is already running on this host (manual run or the vellbrim service)";

// A second process, forked while this one holds no lock, that tries the
// lock on request and answers with the error text ("" when it got it and
// released it again).
class OtherProcess {
 public:
  explicit OtherProcess(std::string dir) {
    int ask[2], answer[2];
    EXPECT_EQ(::pipe(ask), 0);
    EXPECT_EQ(::pipe(answer), 0);
    auto child = testsupport::Child::Fork([&] {
      ::close(ask[1]);
      ::close(answer[0]);
      char c;
      while (::read(ask[0], &c, 1) == 1) {
        auto unlock = lockBackupAt(dir);
        std::string msg = unlock ? "" : unlock.error().Message();
        if (unlock) (*unlock)();
        msg += '\n';
        if (::write(answer[1], msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return 1;
      }
      return 0;
    });
    EXPECT_TRUE(child) << child.error().Message();
    if (child) child_ = std::move(*child);
    ::close(ask[0]);
    ::close(answer[1]);
    ask_ = ask[1];
    answer_ = answer[0];
  }
  ~OtherProcess() {
    ::close(ask_);
    ::close(answer_);
    if (!child_) return;
    auto st = child_->Wait();
    EXPECT_TRUE(st && st->code == 0);
  }
  std::string TryLock() {
    EXPECT_EQ(::write(ask_, "x", 1), 1);
    std::string out;
    char c;
    while (::read(answer_, &c, 1) == 1 && c != '\n') out += c;
    return out;
  }

 private:
  std::unique_ptr<testsupport::Child> child_;
  int ask_;
  int answer_;
};

// A second process that holds the lock of dir from its start until it goes
// away.
class LockHolder {
 public:
  explicit LockHolder(const std::string& dir) {
    int held[2], done[2];
    EXPECT_EQ(::pipe(held), 0);
    EXPECT_EQ(::pipe(done), 0);
    auto child = testsupport::Child::Fork([&] {
      ::close(held[0]);
      ::close(done[1]);
      auto unlock = lockBackupAt(dir);
      if (!unlock || ::write(held[1], "x", 1) != 1) return 1;
      char c;
      while (::read(done[0], &c, 1) == 1) {
      }
      (*unlock)();
      return 0;
    });
    EXPECT_TRUE(child) << child.error().Message();
    if (child) child_ = std::move(*child);
    ::close(held[1]);
    ::close(done[0]);
    char c;
    EXPECT_EQ(::read(held[0], &c, 1), 1) << "the lock holder did not take the lock";
    ::close(held[0]);
    done_ = done[1];
  }
  ~LockHolder() {
    ::close(done_);
    if (child_) child_->Wait();
  }

 private:
  std::unique_ptr<testsupport::Child> child_;
  int done_ = -1;
};

}  // namespace vellbrim::cli
