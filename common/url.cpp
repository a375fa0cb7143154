#include "url.h"

namespace tamber {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = to_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Characters no host may hold; a domain (the host of http and https, read
// after percent-decoding) may hold neither "%" nor any control character.
bool forbidden_in_host(char c, bool domain) {
  const auto u = static_cast<unsigned char>(c);
  if (domain && (u < 0x20 || u == 0x7F || c == '%')) return true;
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_ipv6_literal(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  for (char c : host.substr(1, host.size() - 2)) {
    if (hex_value(c) < 0 && c != ':' && c != '.') return false;
  }
  return true;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

Result<UrlOrigin> parse_url_origin(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) {
    return fail("not an absolute URL");
  }
  for (char c : url.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return fail("not an absolute URL");
    }
  }
  UrlOrigin origin;
  origin.scheme = lower(url.substr(0, colon));
  const bool special = origin.scheme == "http" || origin.scheme == "https";

  std::string_view rest = url.substr(colon + 1);
  if (special) {
    const std::size_t start = rest.find_first_not_of("/\\");
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return fail("URL has no host");
  }

  // Only http(s) give "\\" the meaning of "/"; elsewhere it is an ordinary
  // character of the authority.
  std::string_view authority = rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#"));
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port_text;
  const std::size_t bracket = authority.rfind(']');
  const std::size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos &&
      (bracket == std::string_view::npos || port_colon > bracket)) {
    host = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  if (host.empty()) return fail("URL has no host");

  if (!port_text.empty()) {
    std::uint32_t value = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return fail("URL has an invalid port");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return fail("URL has an invalid port");
    }
    origin.port = static_cast<std::uint16_t>(value);
    if (origin.port == default_port(origin.scheme)) origin.port.reset();
  }

  // Browsers percent-decode the host of http(s) URLs before comparing it, so
  // "tamber%2Elocalhost" must be read as the private host.
  origin.host = lower(special ? percent_decode(host) : std::string(host));
  if (origin.host.front() == '[' || origin.host.back() == ']') {
    if (!is_ipv6_literal(origin.host)) return fail("URL has an invalid host");
  } else {
    for (char c : origin.host) {
      if (forbidden_in_host(c, special)) return fail("URL has an invalid host");
    }
  }
  return origin;
}

}  // namespace tamber
