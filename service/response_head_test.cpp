/*
 * Compares write_response_head byte for byte with what Beast's serializer writes for the same
 * answers: kept and closing connections, CORS headers, a JSON error, no headers, a rarely used
 * status and a length above 32 bits. It also pins one poll answer to literal bytes.
 */
#include "service/response_head.h"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

namespace tamber::service {
namespace {

namespace http = boost::beast::http;

// What Beast's own serializer writes for the same answer, the way the server
// used to build it: the headers in order, keep-alive, then the length.
std::string beast_head(const Response& response, bool keep_alive,
                       std::optional<std::uint64_t> length) {
  // empty_body gives the serializer a head and no body bytes, so out ends up holding the head
  // alone.
  http::response<http::empty_body> res;
  res.result(static_cast<unsigned>(response.status));
  for (const auto& [name, value] : response.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
  if (length) res.content_length(*length);
  http::response_serializer<http::empty_body> serializer(res);
  std::string out;
  boost::beast::error_code ec;
  // Each next() hands over buffers, and the lambda appends and consumes all of them. On an error,
  // the function returns a message that no real head can equal, so EXPECT_EQ fails and shows it.
  while (!serializer.is_done()) {
    serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      out += boost::beast::buffers_to_string(buffers);
      serializer.consume(boost::asio::buffer_size(buffers));
    });
    if (ec) return "error: " + ec.message();
  }
  return out;
}

TEST(ResponseHead, SameBytesAsBeastSerializer) {
  Response poll;
  poll.status = 204;
  poll.set("Cache-Control", "no-store");
  Response cors = poll;
  cors.set("Access-Control-Allow-Origin", "tamber://localhost");
  cors.set("Vary", "Origin");
  Response limited = json_response(429, R"({"error":"rate_limited"})");
  limited.set("Retry-After", "3600");
  Response bare;
  bare.status = 200;
  Response odd;
  odd.status = 431;
  struct Case {
    const char* what;
    Response response;
    bool keep_alive;
    std::optional<std::uint64_t> length;
  };
  // The last case, 8'589'934'592, is 2^33, so the length needs more than 32 bits.
  for (const auto& c : std::vector<Case>{
           {"poll, kept", poll, true, std::nullopt},
           {"poll, closing", poll, false, std::nullopt},
           {"poll with CORS", cors, true, std::nullopt},
           {"JSON error, closing", limited, false, 24},
           {"no headers, empty body", bare, true, 0},
           {"431", odd, false, 0},
           {"large length", bare, true, 8'589'934'592},
       }) {
    // The stale text shows that out is cleared rather than appended to.
    std::string ours = "stale bytes from the last answer";
    write_response_head(c.response, c.keep_alive, c.length, ours);
    EXPECT_EQ(ours, beast_head(c.response, c.keep_alive, c.length)) << c.what;
  }
}

TEST(ResponseHead, PollAnswerExactly) {
  Response poll;
  poll.status = 204;
  poll.set("Cache-Control", "no-store");
  std::string out;
  write_response_head(poll, true, std::nullopt, out);
  EXPECT_EQ(out, "HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\n\r\n");
}

}  // namespace
}  // namespace tamber::service
