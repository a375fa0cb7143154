#include "asset_server.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "brotli_decode.h"
#include "config.h"
#include "url.h"
#include "utf8.h"

namespace tamber {
namespace {

std::string_view strip_origin(std::string_view url) {
  for (std::string_view form : config::origin_forms) {
    if (url.starts_with(form)) {
      std::string_view rest = url.substr(form.size());
      if (rest.empty() || rest.front() == '/') return rest;
    }
  }
  return url;
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

bool starts_with_ci(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  if (bytes.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(bytes[i]) != std::tolower(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

bool is_png(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return bytes.size() >= sizeof signature && std::equal(std::begin(signature), std::end(signature), bytes.begin());
}

// The HTML patterns of the MIME sniffing standard: a known tag opening after
// optional whitespace, followed by a blank or ">".
bool is_html(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (starts_with_ci(bytes, bom)) bytes = bytes.subspan(bom.size());
  while (!bytes.empty() && (bytes[0] == ' ' || bytes[0] == '\t' || bytes[0] == '\n' ||
                            bytes[0] == '\r' || bytes[0] == '\f')) {
    bytes = bytes.subspan(1);
  }
  static constexpr std::array<std::string_view, 17> openings = {
      "<!doctype html", "<html", "<head", "<script", "<iframe", "<h1",    "<div", "<font", "<table",
      "<a",             "<style", "<title", "<b",    "<body",   "<br",    "<p",   "<!--"};
  for (std::string_view opening : openings) {
    if (starts_with_ci(bytes, opening) && bytes.size() > opening.size()) {
      const std::uint8_t next = bytes[opening.size()];
      if (next == ' ' || next == '>') return true;
    }
  }
  return false;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  while (!policy.empty()) {
    const std::size_t semicolon = policy.find(';');
    std::string_view piece = trim(policy.substr(0, semicolon));
    policy = semicolon == std::string_view::npos ? std::string_view() : policy.substr(semicolon + 1);
    std::vector<std::string> words;
    while (!piece.empty()) {
      const std::size_t space = piece.find(' ');
      std::string_view word = piece.substr(0, space);
      if (!word.empty()) words.emplace_back(word);
      piece = space == std::string_view::npos ? std::string_view() : piece.substr(space + 1);
    }
    if (words.empty()) continue;
    // A repeated directive is ignored by browsers after its first appearance.
    const bool seen = std::any_of(directives.begin(), directives.end(),
                                  [&](const Directive& d) { return d.name == words.front(); });
    if (seen) continue;
    Directive directive{std::move(words.front()), {}};
    directive.sources.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    directives.push_back(std::move(directive));
  }
  return directives;
}

}  // namespace

std::string asset_key_for_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view path = strip_origin(url);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string name = sanitize_utf8(percent_decode(path));
  if (name.empty()) return "/index.html";
  if (name.front() == '/') return name;
  return "/" + name;
}

Result<std::vector<std::uint8_t>> decompress_entry(const AssetEntry& entry) {
  return brotli_decompress(entry.compressed);
}

Result<FoundAsset> find_asset(const AssetTable& table, std::string_view key) {
  const std::string candidates[] = {std::string(key), std::string(key) + ".html",
                                    std::string(key) + "/index.html", "/index.html"};
  std::string last_error;
  for (const std::string& candidate : candidates) {
    const AssetEntry* entry = table.find(candidate);
    if (entry == nullptr) {
      last_error = "asset not found: " + candidate;
      continue;
    }
    Result<std::vector<std::uint8_t>> bytes = decompress_entry(*entry);
    if (!bytes) {
      last_error = "asset " + candidate + " cannot be decompressed: " + bytes.error();
      continue;
    }
    return FoundAsset{entry, std::move(*bytes)};
  }
  return fail(std::move(last_error));
}

std::string_view asset_content_type(std::span<const std::uint8_t> bytes, std::string_view key) {
  if (is_png(bytes)) return "image/png";
  if (is_html(bytes)) return "text/html";
  struct Known {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Known known[] = {
      {".html", "text/html"}, {".htm", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},     {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},  {".json", "application/json"},
      {".txt", "text/plain"}, {".webmanifest", "application/manifest+json"},
  };
  const std::string_view name = key.substr(key.rfind('/') + 1);
  for (const Known& k : known) {
    if (ends_with_ci(name, k.extension)) return k.type;
  }
  return "application/octet-stream";
}

std::string served_policy(std::string_view configured_policy,
                          std::span<const std::string_view> script_hashes,
                          std::span<const std::string_view> page_hashes) {
  std::vector<Directive> directives = parse_policy(configured_policy);
  if (!script_hashes.empty() || !page_hashes.empty()) {
    auto script_src = std::find_if(directives.begin(), directives.end(),
                                   [](const Directive& d) { return d.name == "script-src"; });
    if (script_src == directives.end()) {
      directives.push_back(Directive{"script-src", {}});
      script_src = directives.end() - 1;
    }
    std::vector<std::string>& sources = script_src->sources;
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
    sources.insert(sources.end(), script_hashes.begin(), script_hashes.end());
    sources.insert(sources.end(), page_hashes.begin(), page_hashes.end());
  }
  std::string out;
  for (const Directive& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const std::string& source : directive.sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

std::string served_policy_for(const AssetTable& table, const AssetEntry& entry,
                              std::string_view configured_policy) {
  if (!entry.key.ends_with(".html")) return {};
  if (!config::policy_additions) return std::string(configured_policy);
  return served_policy(configured_policy, table.script_hashes, entry.page_hashes);
}

AssetResponse serve_asset(const AssetTable& table, std::string_view url, std::string_view served_origin) {
  AssetResponse response;
  Result<FoundAsset> found = find_asset(table, asset_key_for_url(url));
  if (!found) {
    response.status = 500;
    response.headers = {{"Content-Type", "text/plain"},
                        {"Access-Control-Allow-Origin", std::string(served_origin)}};
    response.body.assign(found.error().begin(), found.error().end());
    return response;
  }
  response.headers = {
      {"Content-Type", std::string(asset_content_type(found->bytes, found->entry->key))},
      {"Access-Control-Allow-Origin", std::string(served_origin)}};
  std::string policy = served_policy_for(table, *found->entry, config::page_policy());
  if (!policy.empty()) response.headers.push_back({"Content-Security-Policy", std::move(policy)});
  response.body = std::move(found->bytes);
  return response;
}

}  // namespace tamber
