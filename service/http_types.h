#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamber::service {

// The parts of a request the handlers look at, already separated from the
// transport so that routing and rules stay free of socket code.
struct Request {
  std::string method;
  std::string path;   // without the query
  std::string query;  // without the "?"
  std::string authorization;
  std::string origin;
  std::string accept_encoding;
  std::string if_none_match;
  std::string content_type;
  std::string body;
  std::string client_address;   // the connection's peer
  std::string forwarded_for;    // X-Forwarded-For as received, believed only from trusted proxies
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is streamed from this file instead.
  std::optional<std::string> file_path;

  void set(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
};

Response json_response(int status, std::string body);
// {"error": code} with the status that fits the code.
Response error_response(const std::string& code);
int status_for_error(const std::string& code);

// Header names and tokens compare without regard to ASCII case.
bool iequals(std::string_view a, std::string_view b);

}  // namespace tamber::service
