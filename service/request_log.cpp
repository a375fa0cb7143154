/*
 * Formats access-log and note lines: stamp_of renders the time as UTC with milliseconds, and
 * append_safe copies method and path with unsafe bytes written as %XX and a length cap.
 */
#include "service/request_log.h"

#include <cstdio>
#include <ctime>

namespace tamber::service {
namespace {

constexpr std::size_t kLongestPath = 256;

void append_safe(std::string& out, std::string_view text, std::size_t limit) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Space, control bytes, DEL and above are escaped, and so is '%' itself so an escape can't be
    // mistaken for literal text: CR becomes %0D, byte 0xD0 becomes %D0.
    if (c <= 0x20 || c >= 0x7f || c == '%') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  // Only the first `limit` bytes are kept: a 300-byte path yields 256 bytes, then "...".
  if (text.size() > limit) out += "...";
}

}  // namespace

namespace {

std::string stamp_of(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[40];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  // strftime fills the 19 characters up to the seconds; with 250 ms left over this appends
  // ".250Z".
  std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ", static_cast<int>(ms % 1000));
  return stamp;
}

}  // namespace

std::string log_note_line(std::chrono::system_clock::time_point when, std::string_view note) {
  std::string line = stamp_of(when);
  line += ' ';
  line += note;
  return line;
}

std::string request_log_line(std::chrono::system_clock::time_point when, std::string_view method,
                             std::string_view path, int status,
                             std::chrono::microseconds latency, std::string_view note) {
  std::string line = stamp_of(when);
  line += ' ';
  append_safe(line, method, 16);
  line += ' ';
  append_safe(line, path, kLongestPath);
  char tail[48];
  std::snprintf(tail, sizeof tail, " %d %.3fms", status,
                static_cast<double>(latency.count()) / 1000.0);
  line += tail;
  if (!note.empty()) {
    line += ' ';
    line += note;
  }
  return line;
}

}  // namespace tamber::service
