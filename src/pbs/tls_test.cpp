/*
 * Checks the fingerprint text form and the certificate check against a running fake server with a
 * self-signed certificate. The refusal tests go through both a REST call and a session upgrade,
 * because the two open their connections by different code yet must refuse the same server. They
 * finish by looking at the handler's recorded requests, which must be empty: a refused handshake
 * means no request was sent.
 */
#include "pbs/tls.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "httpc/net_error.h"
#include "pbs/api.h"
#include "pbs/h2_session.h"
#include "pbs/test_server_test.h"
#include "pbs/upgrade.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::pbs {
namespace {

using testing::ServerTest;

TEST(FingerprintTextTest, ParsesLenientlyAndRefusesWrongLengths) {
  const std::string canonical =
      "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:"
      "ee:ff";
  std::string bare;
  for (char c : canonical) {
    if (c != ':') bare += c;
  }
  std::string upper = canonical;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The last input has its colons in odd places: "0:011" holds the digits 0011, the same four that
  // substr(4) cuts off, so dropping the colons gives the canonical value again.
  for (const std::string& in : {canonical, bare, upper, " \t" + upper + "\n", "0:011" + bare.substr(4)}) {
    auto fp = parseFingerprint(in);
    ASSERT_TRUE(fp.has_value()) << in;
    EXPECT_EQ(formatFingerprint(*fp), canonical) << in;
    EXPECT_EQ(formatFingerprint(*fp).size(), 95u);
  }
  // In turn: 62 digits, 66 digits, the right length of 64 but ending in two characters that are
  // not hex, and nothing at all.
  for (const std::string& in : {bare.substr(2), bare + "00", bare.substr(2) + "zz", std::string()}) {
    auto fp = parseFingerprint(in);
    ASSERT_FALSE(fp.has_value()) << in;
    EXPECT_EQ(fp.error().Message(), "pbs: invalid fingerprint \"" + in + "\"");
  }
}

class TlsTest : public ServerTest {};

// An independent reading of the fingerprint by the openssl command, which must be on the path. The
// result is lower-cased to match formatFingerprint, and is empty when the command cannot run or
// prints no "=".
std::string OpensslFingerprint(const std::string& pem) {
  testsupport::TempDir tmp;
  std::string path = tmp.Write("cert.pem", pem);
  std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in '" + path + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    pclose(p);
  }
  // "sha256 Fingerprint=AB:CD:..." in the tool's own case.
  size_t eq = out.find('=');
  std::string fp = eq == std::string::npos ? "" : out.substr(eq + 1);
  while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) fp.pop_back();
  for (char& c : fp) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fp;
}

TEST_F(TlsTest, FetchFingerprintMatchesOpenssl) {
  auto got = FetchFingerprint(server_->address());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->fingerprint, OpensslFingerprint(server_->certificate_pem()));
  // The fake's own fingerprint is compared too, since the other tests pin by it.
  EXPECT_EQ(got->fingerprint, server_->fingerprint());
  EXPECT_EQ(got->certificate.pem, server_->certificate_pem());
  EXPECT_EQ(got->certificate.subject, "CN=localhost");
  EXPECT_GT(got->certificate.not_after, Clock::now());
}

TEST_F(TlsTest, WrongPinIsRefusedWithThePresentedFingerprint) {
  Config cfg = MakeConfig();
  cfg.Fingerprint = std::string(95, '0');
  // Puts a colon at 2, 5 and so on up to 92, which makes 31 colons between 32 pairs: a well-formed
  // pin that NewClient accepts, so the refusal comes from the handshake.
  for (size_t i = 2; i < cfg.Fingerprint.size(); i += 3) cfg.Fingerprint[i] = ':';
  auto c = NewClient(cfg);
  ASSERT_TRUE(c.has_value());
  std::string want = "pbs: certificate fingerprint mismatch (got " + server_->fingerprint() +
                     ", pinned " + cfg.Fingerprint + "); \"vellbrim fingerprint " + cfg.Server +
                     "\" prints the server's";
  Error rest = c->API(Context::Background(), "GET", "/version", {}, nullptr);
  EXPECT_EQ(rest.Message(), want);
  auto session = c->upgrade(Context::Background(), "reader", kReaderProtocol, {});
  ASSERT_FALSE(session.has_value());
  // The same text as for REST, with no prefix added by the upgrade path.
  EXPECT_EQ(session.error().Message(), want);
  EXPECT_TRUE(handler_->requests().empty());
}

TEST_F(TlsTest, UnpinnedSelfSignedCertificateIsRefused) {
  Config cfg = MakeConfig();
  // No pin selects the ordinary chain check, which a self-signed certificate fails.
  cfg.Fingerprint.clear();
  auto c = NewClient(cfg);
  ASSERT_TRUE(c.has_value());
  // The library's own words first, then what to do about it.
  const std::string remedy = " (to trust this server, pin its certificate with pbs.fingerprint; "
                             "\"vellbrim fingerprint " + cfg.Server + "\" prints it)";
  Error rest = c->API(Context::Background(), "GET", "/version", {}, nullptr);
  // Just the end is compared, as the start depends on how the REST call wraps its error.
  EXPECT_TRUE(rest.Message().ends_with("SSL certificate problem: self-signed certificate" + remedy))
      << rest.Message();
  auto session = c->upgrade(Context::Background(), "reader", kReaderProtocol, {});
  ASSERT_FALSE(session.has_value());
  EXPECT_TRUE(session.error().Message().starts_with("tls: handshake with "))
      << session.error().Message();
  EXPECT_TRUE(session.error().Message().ends_with("(self-signed certificate)" + remedy))
      << session.error().Message();
  // The added advice must not hide the error's type from callers that look for a network error.
  EXPECT_NE(As<httpc::NetError>(session.error()), nullptr);
  EXPECT_TRUE(handler_->requests().empty());
}

}  // namespace
}  // namespace vellbrim::pbs
