/*
 * Parses the two request headers by hand: accepts_brotli walks an Accept-Encoding list with
 * Beast's ext_list, remembering the first br entry and the first * entry and judging each by its q
 * parameter, while none_match_names scans If-None-Match for quoted entity tags and compares each
 * weakly with the given etag.
 */
#include "service/negotiation.h"

#include "service/http_types.h"

#include <ostream>  // Boost 1.74's string_view header needs it first

#include <boost/beast/http/rfc7230.hpp>
#include <optional>

namespace tamber::service {
namespace {

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ); nullopt when
// the text is none of these.
std::optional<bool> weight_above_zero(std::string_view q) {
  // Only 0 or 1 may start a qvalue: "0.5" passes, while "1.5" fails further on and "abc" returns
  // nullopt here.
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  bool one = q[0] == '1';
  std::string_view rest = q.substr(1);
  if (rest.empty()) return one;
  // At most a point and three digits: "0.001" gives true, "0.0001" gives nullopt.
  if (rest[0] != '.' || rest.size() > 4) return std::nullopt;
  bool any = false;
  for (char c : rest.substr(1)) {
    // After a leading 1 only zeros may follow, so "1.000" is true and "1.5" nullopt; any nonzero
    // digit after 0 makes the weight positive.
    if (c < '0' || c > '9' || (one && c != '0')) return std::nullopt;
    any = any || c != '0';
  }
  return one || any;
}

// The weight a coding is given: nullopt when a malformed q makes the entry
// unusable.
std::optional<bool> entry_weight(const boost::beast::http::param_list& params) {
  for (const auto& [name, value] : params) {
    // Names compare case-insensitively, so Q=0 counts; the first q decides, and a coding with no q
    // has full weight.
    if (iequals(std::string_view(name.data(), name.size()), "q")) {
      return weight_above_zero(std::string_view(value.data(), value.size()));
    }
  }
  return true;
}

}  // namespace

bool accepts_brotli(std::string_view accept_encoding) {
  std::optional<bool> named, any;
  for (const auto& [coding, params] :
       boost::beast::http::ext_list({accept_encoding.data(), accept_encoding.size()})) {
    std::string_view name(coding.data(), coding.size());
    // Only the first br and the first * are kept; later repeats are skipped.
    std::optional<bool>* slot = iequals(name, "br") ? &named : name == "*" ? &any : nullptr;
    if (!slot || slot->has_value()) continue;
    *slot = entry_weight(params);
  }
  // A br entry decides even at q=0, so "*, br;q=0" gives false.
  if (named) return *named;
  return any.value_or(false);
}

bool none_match_names(std::string_view if_none_match, std::string_view etag) {
  // Dropping W/ on both sides gives the weak comparison; the quotes stay in the compared text.
  auto opaque = [](std::string_view tag) {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
  };
  const std::string_view wanted = opaque(etag);
  std::string_view rest = if_none_match;
  auto skip_separators = [&rest] {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == ',')) {
      rest.remove_prefix(1);
    }
  };
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  skip_separators();
  // A lone * after trimming matches any tag.
  if (rest == "*") return true;
  while (!rest.empty()) {
    std::size_t start = rest.starts_with("W/") ? 2 : 0;
    if (rest.size() <= start || rest[start] != '"') return false;
    // The closing quote ends the tag, so a comma inside quotes belongs to the tag.
    std::size_t close = rest.find('"', start + 1);
    if (close == std::string_view::npos) return false;
    if (rest.substr(start, close + 1 - start) == wanted) return true;
    rest.remove_prefix(close + 1);
    // A tag must be followed by a separator or the end; text glued to it, as in "x"junk, rejects
    // the whole header.
    if (!rest.empty() && rest.front() != ',' && rest.front() != ' ' && rest.front() != '\t') {
      return false;
    }
    skip_separators();
  }
  return false;
}

}  // namespace tamber::service
