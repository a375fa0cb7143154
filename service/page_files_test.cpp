/*
 * Starts a TestServer and calls it over HTTP to check how the page files are served. It covers
 * each file's bytes and content type, the document's Content-Security-Policy, Brotli negotiation,
 * ETag revalidation, the install manifest and its icons, 404 for other paths, and the installer
 * download. The PageFilesTest fixture skips its tests when the build lacks the embedded page; the
 * Download tests run either way. Expected bodies are read from TAMBER_WEB_SOURCE_DIR, and Brotli
 * replies are decoded with the build's decoder so they can be compared with the plain ones.
 */
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "service/test_client.h"
#include "service/test_server.h"
#include "common/config.h"
#if TAMBER_SERVICE_HAS_PAGE
#include "common/asset_table.h"
#include "common/brotli_decode.h"
#endif

namespace tamber::service {
namespace {

using testing::TestServer;

// Reads the whole file as bytes, so it compares exactly with a served body.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Computes the CSP hash source a browser would match for a script. Each CR LF pair and each lone
// CR becomes LF before hashing, so "a\r\nb\rc" is hashed as "a\nb\nc". The 32-byte SHA-256 digest
// encodes to 44 base64 characters plus a terminator, which fits in 64. EVP_EncodeBlock's return
// value is the length without that terminator.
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
    // The server member is already running when this runs; skipping only stops the test body.
    if (!TAMBER_SERVICE_HAS_PAGE) GTEST_SKIP() << "built without the embedded page";
  }
  TestServer server;
};

TEST_F(PageFilesTest, DocumentCarriesTheBrowserPolicyWithTheScriptHash) {
  auto script = testing::call(server.port(), "GET", "/app.js");
  ASSERT_EQ(script.status, 200);
  // A query string does not change the file: "/?x=1" is the document, as are "/" and
  // "/index.html".
  for (const char* path : {"/", "/index.html", "/?x=1"}) {
    auto page = testing::call(server.port(), "GET", path);
    ASSERT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.body, read_file(std::string(TAMBER_WEB_SOURCE_DIR) + "/index.html")) << path;
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    std::string policy = page.header("content-security-policy");
    // "connect-src 'self'" followed by ';' shows that the shell's connect-src was replaced rather
    // than extended, and no loopback address from it survives.
    EXPECT_NE(policy.find("connect-src 'self';"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("127.0.0.1"), std::string::npos) << policy;
    // script-src must name 'self' and the hash of app.js exactly as served.
    EXPECT_NE(policy.find("script-src 'self' " + script_hash_source(script.body)), std::string::npos)
        << policy;
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << policy;
    // The closing ';' requires another directive after frame-ancestors in the served header.
    EXPECT_NE(policy.find("; frame-ancestors 'none';"), std::string::npos) << policy;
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
    // Only the document carries a policy; the script, style and icon answer with none.
    EXPECT_EQ(reply.header("content-security-policy"), "") << c.path;
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << c.path;
  }
  EXPECT_EQ(testing::call(server.port(), "GET", "/icon.png").body,
            read_file(std::string(TAMBER_WEB_SOURCE_DIR) + "/icon.png"));
  // The browser page talks to its own origin, whatever the build's default is.
  auto script = testing::call(server.port(), "GET", "/app.js").body;
  // The build's placeholder for the service base must not reach the browser.
  EXPECT_EQ(script.find("@TAMBER_DEFAULT_API_BASE@"), std::string::npos);
}

TEST_F(PageFilesTest, TheDesktopPolicyLeavesFramingToItsWindow) {
  // The program's own window is never framed by another site; its policy
  // stays as the program has always sent it.
  EXPECT_EQ(std::string(config::page_policy()).find("frame-ancestors"), std::string::npos);
}

// A decoding failure returns a text starting with "undecodable: ", so the comparison that uses it
// fails and shows why.
std::string brotli_decoded(const std::string& body) {
#if TAMBER_SERVICE_HAS_PAGE
  auto bytes = brotli_decompress(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!bytes) return "undecodable: " + bytes.error();
  return std::string(bytes->begin(), bytes->end());
#else
  return body;
#endif
}

struct Asked {
  const char* accept_encoding;
  bool brotli;
};
// Gives the expected outcome for each Accept-Encoding value: none sent gives plain bytes, "br;q=0"
// refuses Brotli even though it names it, and "*" takes it.
const Asked kAskedEncodings[] = {
    {nullptr, false},
    {"gzip, deflate, br, zstd", true},
    {"gzip, deflate", false},
    {"br;q=0, gzip", false},
    {"*", true},
};

TEST_F(PageFilesTest, TextFilesGoOutAsTheTableBrotliOnlyToClientsThatTakeIt) {
  // The build fills the service base into app.js, so the plain answer is
  // what the Brotli bytes must decode to; the document and the style sheet
  // are their source files.
  EXPECT_EQ(testing::call(server.port(), "GET", "/style.css").body,
            read_file(std::string(TAMBER_WEB_SOURCE_DIR) + "/style.css"));
  for (const char* name : {"index.html", "app.js", "style.css"}) {
    const std::string source = testing::call(server.port(), "GET", std::string("/") + name).body;
    // These files exceed 1000 bytes, and the loop asserts that their Brotli form is the smaller
    // one actually sent.
    ASSERT_GT(source.size(), 1000u) << name;
    std::set<std::string> tags;
    for (const Asked& asked : kAskedEncodings) {
      std::vector<std::pair<std::string, std::string>> headers;
      if (asked.accept_encoding) headers.emplace_back("Accept-Encoding", asked.accept_encoding);
      for (const char* method : {"GET", "HEAD"}) {
        SCOPED_TRACE(std::string(method) + " /" + name + " with " +
                     (asked.accept_encoding ? asked.accept_encoding : "no Accept-Encoding"));
        auto reply = testing::call(server.port(), method, std::string("/") + name, std::nullopt, headers);
        ASSERT_EQ(reply.status, 200);
        // The same Vary goes out whether or not Brotli was chosen, so a cache keeps the two forms
        // apart.
        EXPECT_EQ(reply.header("vary"), "Accept-Encoding, Origin");
        EXPECT_EQ(reply.header("cache-control"), "no-cache");
        EXPECT_EQ(reply.header("content-encoding"), asked.brotli ? "br" : "");
        // HEAD gets the same headers with no body and adds no tag to the set.
        if (std::string(method) == "HEAD") {
          EXPECT_EQ(reply.body, "");
          continue;
        }
        EXPECT_EQ(asked.brotli ? brotli_decoded(reply.body) : reply.body, source);
        if (asked.brotli) EXPECT_LT(reply.body.size(), source.size());
        EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
        tags.insert(reply.header("etag"));
      }
    }
    // One strong tag per representation: the plain bytes and the Brotli bytes.
    ASSERT_EQ(tags.size(), 2u) << name;
    for (const std::string& tag : tags) EXPECT_TRUE(std::regex_match(tag, std::regex("\"[0-9a-f.br]+\""))) << tag;
  }
  // Brotli goes out only where it is the smaller form.
  const std::string png = read_file(std::string(TAMBER_WEB_SOURCE_DIR) + "/icon.png");
  // Either outcome is accepted. Brotli must be the smaller form when sent; otherwise the icon has
  // no Brotli form and Vary holds only Origin.
  auto icon = testing::call(server.port(), "GET", "/icon.png", std::nullopt, {{"Accept-Encoding", "br"}});
  if (icon.header("content-encoding") == "br") {
    EXPECT_EQ(brotli_decoded(icon.body), png);
    EXPECT_LT(icon.body.size(), png.size());
  } else {
    EXPECT_EQ(icon.body, png);
    EXPECT_EQ(icon.header("vary"), "Origin");
  }
}

TEST_F(PageFilesTest, ARevalidationWithTheHeldTagIsAnsweredNotModified) {
  for (const char* path : {"/", "/app.js", "/style.css", "/icon.png"}) {
    for (const char* encoding : {"br", "identity"}) {
      SCOPED_TRACE(std::string(path) + " " + encoding);
      auto first = testing::call(server.port(), "GET", path, std::nullopt, {{"Accept-Encoding", encoding}});
      ASSERT_EQ(first.status, 200);
      const std::string tag = first.header("etag");
      ASSERT_FALSE(tag.empty());
      struct Case {
        std::string if_none_match;
        const char* method;
        int status;
      };
      // "W/" still matches because If-None-Match compares weakly, and a list containing the tag or
      // "*" matches too. An unrelated tag does not match, nor does the tag with its last character
      // before the quote replaced by x, so both get the full 200.
      const Case cases[] = {
          {tag, "GET", 304},
          {tag, "HEAD", 304},
          {"W/" + tag, "GET", 304},
          {"\"other\", " + tag, "GET", 304},
          {"*", "GET", 304},
          {"\"other\"", "GET", 200},
          {tag.substr(0, tag.size() - 2) + "x\"", "GET", 200},
      };
      for (const Case& c : cases) {
        auto reply = testing::call(server.port(), c.method, path, std::nullopt,
                                   {{"Accept-Encoding", encoding}, {"If-None-Match", c.if_none_match}});
        EXPECT_EQ(reply.status, c.status) << c.method << " If-None-Match: " << c.if_none_match;
        EXPECT_EQ(reply.header("etag"), tag);
        EXPECT_EQ(reply.header("cache-control"), "no-cache");
        EXPECT_EQ(reply.header("vary"), first.header("vary"));
        // A 304 keeps ETag, Cache-Control and Vary but has no body, length or encoding.
        if (c.status == 304) {
          EXPECT_EQ(reply.body, "");
          EXPECT_EQ(reply.header("content-length"), "");
          EXPECT_EQ(reply.header("content-encoding"), "");
        } else if (std::string(c.method) == "GET") {
          EXPECT_EQ(reply.body, first.body);
        }
      }
    }
  }
  // The tag of the other representation does not stand for this one.
  auto br = testing::call(server.port(), "GET", "/app.js", std::nullopt, {{"Accept-Encoding", "br"}});
  auto plain = testing::call(server.port(), "GET", "/app.js", std::nullopt,
                             {{"If-None-Match", br.header("etag")}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("content-encoding"), "");
  EXPECT_EQ(plain.body, brotli_decoded(br.body));
}

// Reads width and height from a PNG: bytes 1 to 3 must be "PNG", and the big-endian 32-bit words
// at offsets 16 and 20 hold the two sizes, so 00 00 00 C0 gives 192. Input shorter than 24 bytes
// or without that signature gives 0×0, which then fails the size comparison.
std::pair<unsigned, unsigned> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto word = [&](std::size_t at) {
    unsigned n = 0;
    for (std::size_t i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(bytes[at + i]);
    return n;
  };
  return {word(16), word(20)};
}

TEST_F(PageFilesTest, BrowsersGetAManifestToInstallThePageWith) {
  auto reply = testing::call(server.port(), "GET", "/manifest.webmanifest");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/manifest+json");
  EXPECT_EQ(reply.header("cache-control"), "no-cache");
  EXPECT_FALSE(reply.header("etag").empty());
  auto manifest = reply.json();
  EXPECT_EQ(manifest["name"], "Перемигалка");
  EXPECT_EQ(manifest["short_name"], "Перемигалка");
  EXPECT_EQ(manifest["lang"], "ru");
  EXPECT_EQ(manifest["start_url"], "/");
  EXPECT_EQ(manifest["display"], "standalone");
  EXPECT_EQ(manifest["background_color"], "#151714");
  EXPECT_EQ(manifest["theme_color"], "#191c17");
  std::set<std::string> kinds;
  // Each listed icon must be served as PNG with the pixel size its sizes entry claims. Together
  // the purposes and widths must be exactly any 192, any 512 and maskable 512.
  for (const auto& icon : manifest["icons"]) {
    const std::string src = icon["src"];
    SCOPED_TRACE(src);
    auto image = testing::call(server.port(), "GET", src);
    ASSERT_EQ(image.status, 200);
    EXPECT_EQ(image.header("content-type"), "image/png");
    auto [width, height] = png_size(image.body);
    EXPECT_EQ(std::to_string(width) + "x" + std::to_string(height), icon["sizes"].get<std::string>());
    kinds.insert(icon["purpose"].get<std::string>() + " " + std::to_string(width));
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"any 192", "any 512", "maskable 512"}));
  auto page = testing::call(server.port(), "GET", "/");
  // The document's policy must let the browser load the manifest from the same origin.
  EXPECT_NE(page.header("content-security-policy").find("manifest-src 'self'"), std::string::npos);
#if TAMBER_SERVICE_HAS_PAGE
  // The desktop program is installed already: its own files carry none of it.
  for (const AssetEntry& entry : embedded_assets().entries) {
    EXPECT_FALSE(entry.key.ends_with(".webmanifest")) << entry.key;
    EXPECT_FALSE(entry.key.starts_with("/icon-")) << entry.key;
  }
  EXPECT_EQ(std::string(config::page_policy()).find("manifest"), std::string::npos);
#endif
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
  // About 100 KB of bytes that must come back unchanged as an attachment, after which /healthz
  // reports the download as available.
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

// Opening the service must fail, with a message naming the path, when the configured installer
// file does not exist.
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
