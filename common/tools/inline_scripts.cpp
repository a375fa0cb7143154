#include "inline_scripts.h"

#include <algorithm>

#include "asset_hash.h"

namespace tamber::tools {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool starts_with_ci(std::string_view text, std::size_t pos, std::string_view prefix) {
  if (pos > text.size() || text.size() - pos < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[pos + i]) != prefix[i]) return false;
  }
  return true;
}

std::size_t find_ci(std::string_view text, std::size_t pos, std::string_view needle) {
  for (; pos < text.size(); ++pos) {
    if (starts_with_ci(text, pos, needle)) return pos;
  }
  return std::string_view::npos;
}

// Reads the attributes of a start tag from `pos` (just after "<script") to
// its ">", and tells whether one of them is named src. Returns the position
// after ">", or npos when the tag never ends.
std::size_t read_start_tag(std::string_view html, std::size_t pos, bool& has_src) {
  has_src = false;
  while (pos < html.size()) {
    while (pos < html.size() && (is_space(html[pos]) || html[pos] == '/')) ++pos;
    if (pos >= html.size()) break;
    if (html[pos] == '>') return pos + 1;
    std::string name;
    while (pos < html.size() && !is_space(html[pos]) && html[pos] != '/' && html[pos] != '>' &&
           html[pos] != '=') {
      name += lower(html[pos++]);
    }
    if (name.empty() && pos < html.size() && html[pos] == '=') name += html[pos++];
    if (name == "src") has_src = true;
    while (pos < html.size() && is_space(html[pos])) ++pos;
    if (pos < html.size() && html[pos] == '=') {
      ++pos;
      while (pos < html.size() && is_space(html[pos])) ++pos;
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        const char quote = html[pos++];
        const std::size_t close = html.find(quote, pos);
        if (close == std::string_view::npos) return std::string_view::npos;
        pos = close + 1;
      } else {
        while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') ++pos;
      }
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view source) {
  const std::string html = normalize_newlines(source);
  std::vector<std::string> scripts;
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string::npos) {
    if (html.compare(pos, 4, "<!--") == 0) {
      const std::size_t end = html.find("-->", pos + 4);
      if (end == std::string::npos) break;
      pos = end + 3;
      continue;
    }
    const std::size_t after_name = pos + 7;
    if (!starts_with_ci(html, pos, "<script") ||
        (after_name < html.size() && !is_space(html[after_name]) && html[after_name] != '>' &&
         html[after_name] != '/')) {
      ++pos;
      continue;
    }
    bool has_src = false;
    const std::size_t body = read_start_tag(html, after_name, has_src);
    if (body == std::string::npos) break;
    std::size_t end = find_ci(html, body, "</script");
    if (end == std::string::npos) end = html.size();
    if (!has_src) scripts.push_back(html.substr(body, end - body));
    pos = end;
  }
  return scripts;
}

}  // namespace tamber::tools
