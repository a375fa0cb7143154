/*
 * Writes the head by hand into the caller's buffer: the status code's three digits by place value,
 * Beast's reason phrase for that code, each header in order, then the optional Connection and
 * Content-Length lines and the closing blank line.
 */
#include "service/response_head.h"

#include <ostream>  // Boost 1.74's string_view header needs it first

#include <boost/beast/http/status.hpp>
#include <charconv>

namespace tamber::service {

void write_response_head(const Response& response, bool keep_alive,
                         std::optional<std::uint64_t> content_length, std::string& out) {
  namespace http = boost::beast::http;
  const unsigned code = static_cast<unsigned>(response.status);
  out.clear();
  out += "HTTP/1.1 ";
  // Each digit comes from its place: for 429, 429 / 100 % 10 is 4, 429 / 10 % 10 is 2, and 429 %
  // 10 is 9.
  out += static_cast<char>('0' + code / 100 % 10);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  auto reason = http::obsolete_reason(static_cast<http::status>(code));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!keep_alive) out += "Connection: close\r\n";
  if (content_length) {
    // A uint64 has at most 20 decimal digits, so 24 chars always hold it, and ptr marks where to
    // stop. For example, 8'589'934'592 is written as "8589934592".
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, *content_length).ptr;
    out += "Content-Length: ";
    out.append(digits, end);
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace tamber::service
