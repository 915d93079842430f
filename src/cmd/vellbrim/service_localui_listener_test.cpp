// The local UI's listener as a raw client meets it: bytes that no browser
// sends, against the open health route of a running UI.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/vellbrim/http_raw_test.h"
#include "cmd/vellbrim/service_fixture_test.h"
#include "cmd/vellbrim/service_localui.h"

namespace vellbrim::cli {
namespace {

using rawhttp::Body;
using rawhttp::Exchange;
using rawhttp::ManyRanges;

class LocalUIListenerTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The access key file goes to the data folder: keep it in the test's volume.
    SetEnv("ProgramData", "E:\\ProgramData");
    config::Config cfg;
    cfg.LocalUI = "127.0.0.1:0";
    SaveConfig(cfg);
    ui_ = startLocalUI(ctx_, cfg_path_, Logger(std::make_shared<CaptureHandler>()), [] {});
    ASSERT_NE(ui_, nullptr);
    host_ = ui_->Addr();
    port_ = std::stoi(host_.substr(host_.rfind(':') + 1));
  }
  void TearDown() override {
    cancel_(Error());
    ui_.reset();
    ServiceTest::TearDown();
  }
  // The status code and body of the answer to request.
  std::string Answer(const std::string& request) {
    const std::string got = Exchange(port_, request);
    return got.size() < 12 ? "no answer" : got.substr(9, 3) + " " + Body(got);
  }
  // The same for a GET of /healthz with the header lines given.
  std::string Health(const std::string& headers) {
    return Answer("GET /healthz HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n");
  }

  std::pair<Context, CancelFunc> root_ = WithCancel(Context::Background());
  Context ctx_ = root_.first;
  CancelFunc cancel_ = root_.second;
  std::unique_ptr<localUIServer> ui_;
  std::string host_;
  int port_ = 0;
};

TEST_F(LocalUIListenerTest, OddHeads) {
  // Opened first: answered once the request deadline has passed.
  const int unfinished = rawhttp::Connect(port_);
  ASSERT_GE(unfinished, 0);
  rawhttp::Send(unfinished, "GET /healthz HTTP/1.1\r\nHost: " + host_ + "\r\n");

  const std::string control = "400 the request head holds a control character\n";
  const std::string host = "Host: " + host_ + "\r\n";
  EXPECT_EQ(Health(host), "200 ok\n");
  EXPECT_EQ(Health(host + "Range: " + ManyRanges() + "\r\n"), "200 ok\n");
  EXPECT_EQ(Health(std::string("Host: 127.0.0.1\0", 16) + host_.substr(9) + "\r\n"), control);
  EXPECT_EQ(Health(host + std::string("Origin: http://127.0.0.1\0.evil.example\r\n", 41)), control);
  EXPECT_EQ(Health(host + "X: \x1b[2J\r\n"), control);
  // An escape is not the character it stands for.
  const std::string escaped = Health("Host: 127.0.0.1%3a" + std::to_string(port_) + "\r\n");
  EXPECT_TRUE(escaped.starts_with("4")) << escaped;
  EXPECT_EQ(Answer("GET /healthz HTTP/1.1\r" + host),
            "400 the request head has a CR that does not end a line\n");

  const std::string timed_out = rawhttp::Receive(unfinished, std::chrono::seconds(60));
  close(unfinished);
  EXPECT_TRUE(timed_out.starts_with("HTTP/1.1 408 ")) << timed_out;
  EXPECT_EQ(Body(timed_out), "the request was not complete within 10s\n");
}

}  // namespace
}  // namespace vellbrim::cli
