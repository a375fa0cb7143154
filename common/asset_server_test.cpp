/*
 * Checks the asset server against the small fixture table packed from testdata/site. The areas
 * covered are the URL-to-entry lookup with its fallbacks, the headers and their order, the served
 * policy with script and inline page hashes, and content-type sniffing. It also covers what an
 * answer looks like when entries do not decompress. Expected hashes are recomputed here with
 * OpenSSL rather than taken from the build tool, so the packed values are checked against an
 * independent computation. Small helpers turn header lists and policy text into maps, so most
 * tests compare by name rather than by position.
 */
#include "asset_server.h"

#include <map>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "config.h"

namespace tamber {

// The small site under testdata/site, packed at build time by the same step as the page.
const AssetTable& fixture_assets();

namespace {

// Copies the bytes unchanged, embedded NULs included, so bodies can be compared as strings.
std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A missing key records a test failure and yields an empty string, so the calling test still runs
// to its end.
std::string entry_text(std::string_view key) {
  const AssetEntry* entry = fixture_assets().find(key);
  EXPECT_NE(entry, nullptr) << key;
  return entry ? text(*decompress_entry(*entry)) : std::string();
}

// Worked out here independently of the build tool: LF-only text, SHA-256, Base64.
std::string expected_hash(std::string body) {
  // Same rule as the build tool: a CR LF pair or a lone CR becomes one LF, so "a\r\r\nb" becomes
  // "a\n\nb" (the first CR alone, then a pair).
  std::string lf;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r') {
      lf += '\n';
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      lf += body[i];
    }
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(lf.data(), lf.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[64];
  // 32 digest bytes encode to 44 Base64 characters; n counts them without the NUL that
  // EVP_EncodeBlock also writes, which is why the buffer has more than 44 bytes.
  const int n = EVP_EncodeBlock(encoded, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n)) + "'";
}

// A later header of the same name overwrites an earlier one and the order is lost, so tests that
// care about order index r.headers directly.
std::map<std::string, std::string> headers(const AssetResponse& r) {
  std::map<std::string, std::string> out;
  for (const auto& h : r.headers) out[h.name] = h.value;
  return out;
}

// Splits on "; ", takes the text up to the first space as the directive name and the rest as its
// sources, and flags a name seen twice.
std::map<std::string, std::string> directives(const std::string& policy) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  // The `<=` lets the piece after the last separator be read; once end reaches the size, start
  // becomes size + 2 and the loop stops.
  while (start <= policy.size()) {
    std::size_t end = policy.find("; ", start);
    if (end == std::string::npos) end = policy.size();
    const std::string piece = policy.substr(start, end - start);
    const std::size_t space = piece.find(' ');
    EXPECT_EQ(out.count(piece.substr(0, space)), 0u) << "repeated directive " << piece;
    out[piece.substr(0, space)] = space == std::string::npos ? "" : piece.substr(space + 1);
    start = end + 2;
  }
  return out;
}

// served_key names the entry whose body the answer must equal, which is the fallback target when
// the URL itself has no entry.
struct ServeCase {
  std::string url;
  std::string served_key;
  std::string content_type;
};

class ServeAsset : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeAsset, FindsTheEntryWithItsTypeAndHeaders) {
  const AssetResponse r = serve_asset(fixture_assets(), GetParam().url);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(text(r.body), entry_text(GetParam().served_key));
  const bool html = GetParam().served_key.ends_with(".html");
  // HTML answers carry exactly three headers and all others two, always as Content-Type, then
  // Access-Control-Allow-Origin, then the policy.
  ASSERT_EQ(r.headers.size(), html ? 3u : 2u);
  EXPECT_EQ(r.headers[0].name, "Content-Type");
  EXPECT_EQ(r.headers[0].value, GetParam().content_type);
  EXPECT_EQ(r.headers[1].name, "Access-Control-Allow-Origin");
  EXPECT_EQ(r.headers[1].value, "tamber://localhost");
  if (html) {
    EXPECT_EQ(r.headers[2].name, "Content-Security-Policy");
  }
}

// Covers every origin form and cutting at whichever of "?" or "#" comes first. It also covers one
// trailing "/", percent escapes, and the ".html" and "/index.html" fallbacks. The remaining inputs
// all land on /index.html: a second trailing slash, ill-formed escapes, a look-alike host, and a
// NUL kept inside the URL (25 characters of URL plus "\0x" gives 27).
INSTANTIATE_TEST_SUITE_P(
    Table, ServeAsset,
    ::testing::Values(ServeCase{"tamber://localhost", "/index.html", "text/html"},
                      ServeCase{"tamber://localhost/", "/index.html", "text/html"},
                      ServeCase{"http://tamber.localhost/", "/index.html", "text/html"},
                      ServeCase{"https://tamber.localhost/index.html?x=1#join=abc", "/index.html", "text/html"},
                      ServeCase{"tamber://localhost/index.html#join=abc?x", "/index.html", "text/html"},
                      ServeCase{"tamber://localhost/app.js", "/app.js", "text/javascript"},
                      ServeCase{"tamber://localhost/app.js/", "/app.js", "text/javascript"},
                      ServeCase{"tamber://localhost/%61pp.js", "/app.js", "text/javascript"},
                      ServeCase{"tamber://localhost/app.js?v=2", "/app.js", "text/javascript"},
                      ServeCase{"tamber://localhost/style.css", "/style.css", "text/css"},
                      ServeCase{"tamber://localhost/icon.png", "/icon.png", "image/png"},
                      ServeCase{"tamber://localhost/index", "/index.html", "text/html"},
                      ServeCase{"tamber://localhost/about", "/about.html", "text/html"},
                      ServeCase{"tamber://localhost/docs", "/docs/index.html", "text/html"},
                      ServeCase{"tamber://localhost/docs/", "/docs/index.html", "text/html"},
                      ServeCase{"tamber://localhost/nothing/here.png", "/index.html", "text/html"},
                      ServeCase{"tamber://localhost/app.js//", "/index.html", "text/html"},
                      ServeCase{"tamber://localhost/%E2%82%28", "/index.html", "text/html"},
                      ServeCase{"tamber://localhost/%", "/index.html", "text/html"},
                      ServeCase{"tamber://localhost/%zz", "/index.html", "text/html"},
                      ServeCase{"tamber://localhost/../index.html", "/index.html", "text/html"},
                      ServeCase{"tamber://localhostx/app.js", "/index.html", "text/html"},
                      ServeCase{"/app.js", "/app.js", "text/javascript"},
                      ServeCase{"app.js", "/app.js", "text/javascript"},
                      ServeCase{"", "/index.html", "text/html"},
                      ServeCase{std::string("tamber://localhost/app.js\0x", 27), "/index.html", "text/html"}));

// Nine directives are the eight configured ones plus the added script-src; hashes follow the
// table's order, app.js before lib.js.
TEST(ServedPolicy, TheDocumentGetsTheConfiguredPolicyPlusTheScriptHash) {
  const AssetResponse r = serve_asset(fixture_assets(), "tamber://localhost/index.html");
  const auto served = directives(headers(r)["Content-Security-Policy"]);
  auto configured = directives(std::string(config::page_policy()));
  EXPECT_EQ(served.size(), 9u);
  EXPECT_EQ(served.at("script-src"),
            "'self' " + expected_hash(entry_text("/app.js")) + " " + expected_hash(entry_text("/lib.js")));
  EXPECT_EQ(served.at("style-src"), "'self'");
  // Every configured directive must come back with exactly its configured sources.
  for (const auto& [name, sources] : configured) EXPECT_EQ(served.at(name), sources) << name;
}

// about.html holds one inline script whose text is "\nwindow.about = 1;\n"; its page hash must
// come after both file hashes.
TEST(ServedPolicy, APageWithAnInlineScriptGetsItsHashAfterTheScriptHashes) {
  const AssetResponse r = serve_asset(fixture_assets(), "tamber://localhost/about.html");
  const auto served = directives(headers(r)["Content-Security-Policy"]);
  EXPECT_EQ(served.at("script-src"), "'self' " + expected_hash(entry_text("/app.js")) + " " +
                                         expected_hash(entry_text("/lib.js")) + " " +
                                         expected_hash("\nwindow.about = 1;\n"));
}

TEST(ServedPolicy, TheHashIgnoresLineEndsButNotContent) {
  // Only scripts other than app.js are stored byte for byte; app.js goes
  // through configure_file, which rewrites its line ends.
  const std::string script = entry_text("/lib.js");
  ASSERT_NE(script.find("\r\n"), std::string::npos) << "the fixture script keeps its CR LF line ends";
  ASSERT_EQ(fixture_assets().script_hashes.size(), 2u);
  // Index 1 is lib.js's hash, matching the order checked in the served script-src above.
  const std::string packed(fixture_assets().script_hashes[1]);
  std::string lf;
  for (std::size_t i = 0; i < script.size(); ++i) {
    // Drops the CR of a CR LF pair and turns a lone CR into LF, which gives the same result as the
    // helper above but is written differently.
    if (script[i] == '\r' && i + 1 < script.size() && script[i + 1] == '\n') continue;
    lf += script[i] == '\r' ? '\n' : script[i];
  }
  ASSERT_EQ(lf, "// kept with CR LF line ends\nexport const lines = 2;\nexport const old = 1;\n");
  EXPECT_EQ(packed, expected_hash(lf));
  std::string changed = script;
  // Changes one content character (the "k" after "// "); the packed hash must no longer match.
  changed[3] = 'F';
  EXPECT_NE(packed, expected_hash(changed));
}

// The app.js in the table is the configured copy, so the default server constant must appear there
// already filled in.
TEST(StagedPage, TheScriptCarriesTheConfiguredServiceBase) {
  const std::string script = entry_text("/app.js");
  EXPECT_NE(script.find("const DEFAULT_SERVER = 'https://rooms.example.test';"), std::string::npos) << script;
}

struct PolicyCase {
  std::string name;
  std::string configured;
  std::vector<std::string_view> script_hashes;
  std::vector<std::string_view> page_hashes;
  std::string served;
};

class ServedPolicyText : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(ServedPolicyText, AddsHashesToScriptSrcOnly) {
  EXPECT_EQ(served_policy(GetParam().configured, GetParam().script_hashes, GetParam().page_hashes),
            GetParam().served);
}

// Covers these cases: no hashes gives no script-src, a missing 'self' is added before the hashes,
// extra spaces and empty pieces are dropped, the first of a repeated directive is kept, and an
// empty policy yields script-src alone.
INSTANTIATE_TEST_SUITE_P(
    Table, ServedPolicyText,
    ::testing::Values(
        PolicyCase{"no_hashes_unchanged", "default-src 'self'; style-src 'self'", {}, {},
                   "default-src 'self'; style-src 'self'"},
        PolicyCase{"creates_script_src", "default-src 'self'", {"'sha256-A'"}, {},
                   "default-src 'self'; script-src 'self' 'sha256-A'"},
        PolicyCase{"page_hashes_after_script_hashes", "default-src 'self'", {"'sha256-A'"}, {"'sha256-B'"},
                   "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'"},
        PolicyCase{"page_hashes_alone", "default-src 'self'", {}, {"'sha256-B'"},
                   "default-src 'self'; script-src 'self' 'sha256-B'"},
        PolicyCase{"keeps_existing_self", "script-src 'self' https://cdn.test", {"'sha256-A'"}, {},
                   "script-src 'self' https://cdn.test 'sha256-A'"},
        PolicyCase{"adds_missing_self", "script-src https://cdn.test", {"'sha256-A'"}, {},
                   "script-src https://cdn.test 'self' 'sha256-A'"},
        PolicyCase{"trims_and_drops_empty_pieces", "  default-src   'self' ;; img-src data: ;", {}, {},
                   "default-src 'self'; img-src data:"},
        PolicyCase{"first_of_a_repeated_directive_wins", "img-src 'self'; img-src *", {}, {}, "img-src 'self'"},
        PolicyCase{"empty", "", {"'sha256-A'"}, {}, "script-src 'self' 'sha256-A'"}),
    [](const auto& info) { return info.param.name; });

struct TypeCase {
  std::string name;
  std::string bytes;
  std::string key;
  std::string type;
};

class ContentType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ContentType, SniffsPngAndHtmlThenUsesTheExtension) {
  const std::string& b = GetParam().bytes;
  const std::vector<std::uint8_t> bytes(b.begin(), b.end());
  EXPECT_EQ(asset_content_type(bytes, GetParam().key), GetParam().type);
}

// Covers these cases: the PNG signature wins over any extension, and HTML is found after a BOM and
// blanks. "<htmlx>" is no tag, so the extension decides. Extensions match in any case, and a
// partial signature falls back to the extension. A dot in a folder name gives no extension.
INSTANTIATE_TEST_SUITE_P(
    Table, ContentType,
    ::testing::Values(TypeCase{"png_bytes_any_name", "\x89PNG\r\n\x1a\nrest", "/x.js", "image/png"},
                      TypeCase{"doctype", "<!DOCTYPE html><p>", "/x.txt", "text/html"},
                      TypeCase{"html_after_blank_and_bom", "\xEF\xBB\xBF \n<html>", "/x", "text/html"},
                      TypeCase{"tag_needs_an_end", "<htmlx>", "/x.css", "text/css"},
                      TypeCase{"js", "export {}", "/a.js", "text/javascript"},
                      TypeCase{"css", "body{}", "/a.CSS", "text/css"},
                      TypeCase{"html_extension", "plain", "/a.html", "text/html"},
                      TypeCase{"short_png_prefix", "\x89PN", "/a.png", "image/png"},
                      TypeCase{"unknown", "??", "/a.bin", "application/octet-stream"},
                      TypeCase{"dot_in_folder_only", "??", "/a.js/b", "application/octet-stream"},
                      TypeCase{"empty", "", "/", "application/octet-stream"}),
    [](const auto& info) { return info.param.name; });

// Tables made of fixture entries, to see what happens to entries that fail.
struct BrokenTable {
  // The table's span views this vector, and declaring entries first makes it built before table;
  // both hash lists are empty.
  std::vector<AssetEntry> entries;
  AssetTable table;
  explicit BrokenTable(std::vector<AssetEntry> e) : entries(std::move(e)), table{entries, {}} {}
};

// Used as an entry's stream that the tests expect to fail decompression.
const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};

// Each backend serves the page from one form of the private origin; the
// answers name that form, the page's own origin, and no other.
TEST(ServeAsset, TheAllowedOriginIsTheOneThePageIsServedFrom) {
  // For every origin form, the answer names the form it was served from, and so does the 500
  // answer from an empty table.
  for (std::string_view served : config::origin_forms) {
    const std::string url = std::string(served) + "/app.js";
    const AssetResponse r = serve_asset(fixture_assets(), url, served);
    EXPECT_EQ(headers(r)["Access-Control-Allow-Origin"], served) << url;
    BrokenTable empty({});
    const AssetResponse failed = serve_asset(empty.table, url, served);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(headers(failed)["Access-Control-Allow-Origin"], served) << url;
  }
}

TEST(BrokenEntries, AnEntryThatDoesNotDecompressFallsBackToTheDocument) {
  // Keys stay sorted ("/app.js" before "/index.html") because find relies on sorted entries.
  BrokenTable broken({{"/app.js", garbage, {}}, *fixture_assets().find("/index.html")});
  const AssetResponse r = serve_asset(broken.table, "tamber://localhost/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(text(r.body), entry_text("/index.html"));
  EXPECT_EQ(headers(r)["Content-Type"], "text/html");
}

TEST(BrokenEntries, WithoutAUsableDocumentTheAnswerIs500PlainText) {
  const std::uint8_t truncated[] = {0x1b, 0x20};
  // Three ways to lack a document: an undecodable stream, a short stream, and no entry at all. The
  // body's prefix tells absence apart from a failure to decompress.
  for (const BrokenTable& broken : {BrokenTable({{"/index.html", garbage, {}}}),
                                    BrokenTable({{"/index.html", truncated, {}}}), BrokenTable({})}) {
    const AssetResponse r = serve_asset(broken.table, "tamber://localhost/");
    EXPECT_EQ(r.status, 500);
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(headers(r)["Content-Type"], "text/plain");
    EXPECT_EQ(headers(r)["Access-Control-Allow-Origin"], "tamber://localhost");
    EXPECT_TRUE(text(r.body).starts_with(broken.entries.empty() ? "asset not found: /index.html"
                                                                : "asset /index.html cannot be decompressed: "))
        << text(r.body);
  }
}

}  // namespace
}  // namespace tamber
