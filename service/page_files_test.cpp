#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "service/test_client.h"
#include "service/test_server.h"

namespace tamber::service {
namespace {

using testing::TestServer;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string script_hash_source(std::string text) {
  std::string normalised;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalised += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalised += text[i];
    }
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(normalised.data()), normalised.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

class PageFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TAMBER_SERVICE_HAS_PAGE) GTEST_SKIP() << "built without the embedded page";
  }
  TestServer server;
};

TEST_F(PageFilesTest, DocumentCarriesTheBrowserPolicyWithTheScriptHash) {
  auto script = testing::call(server.port(), "GET", "/app.js");
  ASSERT_EQ(script.status, 200);
  for (const char* path : {"/", "/index.html", "/?x=1"}) {
    auto page = testing::call(server.port(), "GET", path);
    ASSERT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.body, read_file(std::string(TAMBER_WEB_SOURCE_DIR) + "/index.html")) << path;
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    std::string policy = page.header("content-security-policy");
    EXPECT_NE(policy.find("connect-src 'self';"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("127.0.0.1"), std::string::npos) << policy;
    EXPECT_NE(policy.find("script-src 'self' " + script_hash_source(script.body)), std::string::npos)
        << policy;
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << policy;
    EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(page.header("cache-control"), "no-cache");
  }
}

TEST_F(PageFilesTest, ScriptStyleAndIconHaveTheirTypes) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const auto& c : std::vector<Case>{{"/app.js", "text/javascript; charset=utf-8"},
                                         {"/style.css", "text/css; charset=utf-8"},
                                         {"/icon.png", "image/png"}}) {
    auto reply = testing::call(server.port(), "GET", c.path);
    ASSERT_EQ(reply.status, 200) << c.path;
    EXPECT_EQ(reply.header("content-type"), c.type) << c.path;
    EXPECT_EQ(reply.header("content-security-policy"), "") << c.path;
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << c.path;
  }
  EXPECT_EQ(testing::call(server.port(), "GET", "/icon.png").body,
            read_file(std::string(TAMBER_WEB_SOURCE_DIR) + "/icon.png"));
  // The browser page talks to its own origin, whatever the build's default is.
  auto script = testing::call(server.port(), "GET", "/app.js").body;
  EXPECT_EQ(script.find("@TAMBER_DEFAULT_API_BASE@"), std::string::npos);
}

TEST_F(PageFilesTest, OtherPathsAreNotFound) {
  // The shell falls back to the document; the service answers 404 instead.
  for (const char* path : {"/index", "/nothing/here.png", "/%61pp.js", "/app.js/", "/web/app.js"}) {
    auto reply = testing::call(server.port(), "GET", path);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.error(), "not_found") << path;
  }
}

TEST(Download, ServesTheConfiguredInstallerAsAnAttachment) {
  testing::TempDir dir;
  std::string installer = dir.path() + "/setup.exe";
  std::string bytes = "MZ" + std::string(100000, '\x90');
  std::ofstream(installer, std::ios::binary) << bytes;
  auto options = TestServer::quiet_options();
  options.installer = installer;
  TestServer server(options);
  auto reply = testing::call(server.port(), "GET", "/download/tamber-setup.exe");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, bytes);
  EXPECT_EQ(reply.header("content-disposition"), "attachment; filename=\"tamber-setup.exe\"");
  EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(testing::call(server.port(), "GET", "/healthz").json(),
            (nlohmann::json{{"ok", true}, {"download", true}}));
}

TEST(Download, WithoutAnInstallerThereIsNothingToDownload) {
  TestServer server;
  auto reply = testing::call(server.port(), "GET", "/download/tamber-setup.exe");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.error(), "not_found");
  EXPECT_EQ(testing::call(server.port(), "GET", "/healthz").json(),
            (nlohmann::json{{"ok", true}, {"download", false}}));
}

TEST(Download, AMissingInstallerStopsTheStart) {
  testing::FakeClock clock;
  auto options = TestServer::quiet_options();
  testing::TempDir dir;
  options.db_path = dir.path() + "/rooms.db";
  options.installer = dir.path() + "/missing.exe";
  auto service = Service::open(options, clock);
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error(), "installer " + dir.path() + "/missing.exe is not a readable file");
}

}  // namespace
}  // namespace tamber::service
