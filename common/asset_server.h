#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asset_table.h"
#include "config.h"
#include "result.h"

namespace tamber {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct AssetResponse {
  int status = 200;
  std::vector<HttpHeader> headers;  // in the order they are to be sent
  std::vector<std::uint8_t> body;
};

// An entry found for a request: its bytes are this request's own copy.
struct FoundAsset {
  const AssetEntry* entry = nullptr;
  std::vector<std::uint8_t> bytes;
};

// The table key a request URL asks for: cut at "?" or "#", the private
// origin (any of its forms) removed, one trailing "/" dropped,
// percent-decoded (ill-formed UTF-8 becomes U+FFFD), "" meaning index.html.
std::string asset_key_for_url(std::string_view url);

Result<std::vector<std::uint8_t>> decompress_entry(const AssetEntry& entry);

// The entry for `key`, else key + ".html", else key + "/index.html", else
// "/index.html"; an entry that does not decompress counts as absent. Fails
// only when even "/index.html" cannot be served.
Result<FoundAsset> find_asset(const AssetTable& table, std::string_view key);

// Sniffed from the bytes when they are PNG or HTML, else from the key's extension.
std::string_view asset_content_type(std::span<const std::uint8_t> bytes, std::string_view key);

// The configured policy with the hash sources added to script-src (after
// 'self'); other directives are written back unchanged, in configured order.
std::string served_policy(std::string_view configured_policy,
                          std::span<const std::string_view> script_hashes,
                          std::span<const std::string_view> page_hashes);

// The served policy for one entry of the table, or "" when it is not HTML.
std::string served_policy_for(const AssetTable& table, const AssetEntry& entry,
                              std::string_view configured_policy);

// Answers one request to the private page origin: the entry (or the
// document), its content type, `served_origin` as the allowed origin and, on
// HTML, the served page policy. `served_origin` is the form of the private
// origin the backend serves the page from (WindowShell::served_origin): the
// page's own origin, the only one it makes requests from. Never fails; a
// table without a usable document gives status 500 with the error as plain
// text.
AssetResponse serve_asset(const AssetTable& table, std::string_view url,
                          std::string_view served_origin = config::page_origin);

}  // namespace tamber
