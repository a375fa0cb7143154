#include "service/page_files.h"

#include <openssl/sha.h>

#include <map>
#include <string>
#include <vector>

#include "common/asset_server.h"
#include "common/asset_table.h"
#include "common/config.h"
#include "service/negotiation.h"

namespace tamber {
// The browser-only files, packed at build time from service/web_app.
const AssetTable& web_app_assets();
}  // namespace tamber

namespace tamber::service {
namespace {

// The shell's policy lets the page reach the service wherever it lives; a
// page served by the service itself only ever talks to its own origin. In a
// browser any other site could also put it in a frame and dress it up, which
// the desktop program's window never allows anyway.
std::string browser_policy() {
  std::string out;
  std::string_view rest = config::page_policy();
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (piece.empty()) continue;
    if (!out.empty()) out += "; ";
    if (piece.substr(0, piece.find(' ')) == "connect-src") {
      out += "connect-src 'self'";
    } else {
      out += piece;
    }
  }
  // The page links its manifest only in a browser, from its own origin.
  out += "; manifest-src 'self'; frame-ancestors 'none'";
  return out;
}

std::string content_tag(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string tag;
  for (std::size_t i = 0; i < 16; ++i) {
    tag += hex[digest[i] >> 4];
    tag += hex[digest[i] & 15];
  }
  return tag;
}

// One file, with everything that does not depend on the request worked out
// once: the decoded bytes, the Brotli bytes when they are the smaller, and a
// tag for each, which differ because they are different representations.
struct PageFile {
  std::string plain;
  std::string brotli;  // empty: always sent plain
  std::string plain_tag;
  std::string brotli_tag;
  std::string type;
  std::string policy;
};

void add_files(const AssetTable& table, const std::string& policy,
               std::map<std::string, PageFile, std::less<>>& files) {
  for (const AssetEntry& entry : table.entries) {
    auto bytes = decompress_entry(entry);
    if (!bytes) continue;  // answered like any unknown path
    PageFile file;
    std::string key(entry.key);
    file.type = asset_content_type(*bytes, key);
    if (file.type.starts_with("text/")) file.type += "; charset=utf-8";
    file.policy = served_policy_for(table, entry, policy);
    std::string tag = content_tag(*bytes);
    file.plain_tag = "\"" + tag + "\"";
    file.brotli_tag = "\"" + tag + ".br\"";
    if (entry.compressed.size() < bytes->size()) {
      file.brotli.assign(entry.compressed.begin(), entry.compressed.end());
    }
    file.plain.assign(bytes->begin(), bytes->end());
    files.emplace(std::move(key), std::move(file));
  }
}

std::map<std::string, PageFile, std::less<>> load_page_files() {
  const std::string policy = browser_policy();
  std::map<std::string, PageFile, std::less<>> files;
  // The page's own files, as the desktop program has them, and what only a
  // browser asks for: the manifest and icons to install the page with.
  for (const AssetTable* table : {&embedded_assets(), &web_app_assets()}) {
    add_files(*table, policy, files);
  }
  return files;
}

}  // namespace

std::optional<Response> serve_page_file(const Request& request) {
  static const auto files = load_page_files();
  auto found = files.find(request.path == "/" ? std::string_view("/index.html") : request.path);
  if (found == files.end()) return std::nullopt;
  const PageFile& file = found->second;
  const bool brotli = !file.brotli.empty() && accepts_brotli(request.accept_encoding);
  const std::string& tag = brotli ? file.brotli_tag : file.plain_tag;

  Response r;
  // What a cache must keep from a 200 it revalidates with a 304.
  r.set("ETag", tag);
  r.set("Cache-Control", "no-cache");
  if (!file.brotli.empty()) r.set("Vary", "Accept-Encoding");
  if (!request.if_none_match.empty() && none_match_names(request.if_none_match, tag)) {
    r.status = 304;
    return r;
  }
  r.status = 200;
  r.set("Content-Type", file.type);
  if (brotli) r.set("Content-Encoding", "br");
  if (!file.policy.empty()) r.set("Content-Security-Policy", file.policy);
  r.set("X-Content-Type-Options", "nosniff");
  r.set("Referrer-Policy", "no-referrer");
  r.body = brotli ? file.brotli : file.plain;
  return r;
}

}  // namespace tamber::service
