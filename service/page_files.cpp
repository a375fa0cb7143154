#include "service/page_files.h"

#include <sstream>
#include <string>
#include <vector>

#include "common/asset_server.h"
#include "common/asset_table.h"
#include "common/config.h"

namespace tamber::service {
namespace {

// The shell's policy lets the page reach the service wherever it lives; a
// page served by the service itself only ever talks to its own origin.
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
  return out;
}

}  // namespace

std::optional<Response> serve_page_file(std::string_view path) {
  const AssetTable& table = embedded_assets();
  std::string key = path == "/" ? std::string("/index.html") : std::string(path);
  const AssetEntry* entry = table.find(key);
  if (!entry) return std::nullopt;
  auto bytes = decompress_entry(*entry);
  if (!bytes) return std::nullopt;

  Response r;
  r.status = 200;
  std::string type(asset_content_type(*bytes, key));
  if (type.starts_with("text/")) type += "; charset=utf-8";
  r.set("Content-Type", type);
  static const std::string policy = browser_policy();
  if (std::string served = served_policy_for(table, *entry, policy); !served.empty()) {
    r.set("Content-Security-Policy", served);
  }
  r.set("X-Content-Type-Options", "nosniff");
  r.set("Referrer-Policy", "no-referrer");
  r.set("Cache-Control", "no-cache");
  r.body.assign(bytes->begin(), bytes->end());
  return r;
}

}  // namespace tamber::service
