/*
 * Drives the HTTP service in tests over loopback. call opens a fresh TCP connection for each
 * request, sends one HTTP/1.1 request and folds the response into a Reply, whose header map uses
 * lower-case names. Client wraps call with a fixed port, turns a JSON body into text and a token
 * into a Bearer header. create, invite and join chain these into the room API's successful paths,
 * and any other status is flagged as a test failure without stopping the test.
 */
#include "service/test_client.h"

#include <sstream>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace tamber::service::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string Reply::error() const {
  // Parsing with exceptions off turns a non-JSON body into a discarded value, which is not an
  // object, so the result is then "".
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("error") || !j["error"].is_string()) return "";
  return j["error"].get<std::string>();
}

std::string Reply::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

double metric_sample(const std::string& scrape, const std::string& series) {
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    // The trailing space keeps a series from matching a longer one with the same prefix: for
    // series `rooms`, the line `rooms 3` gives 3, while `rooms_total 5` is passed over.
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

Reply call(std::uint16_t port, const std::string& method, const std::string& target,
           std::optional<std::string> body,
           std::vector<std::pair<std::string, std::string>> headers) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  // These are set after Host, so a caller's header of the same name replaces it rather than being
  // added beside it.
  for (auto& [name, value] : headers) req.set(name, value);
  if (body) {
    // Content-Type defaults to JSON only when the caller gave none, and prepare_payload then sets
    // Content-Length from the body.
    if (req[http::field::content_type].empty()) req.set(http::field::content_type, "application/json");
    req.body() = *body;
    req.prepare_payload();
  }
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD response announces a length but carries no body, so the parser must not wait for one.
  if (method == "HEAD") parser.skip(true);
  http::read(stream, buffer, parser);
  auto& res = parser.get();
  Reply reply;
  reply.status = static_cast<int>(res.result_int());
  for (auto& field : res) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A repeated field is one list, as HTTP reads it.
    auto [it, fresh] = reply.headers.emplace(name, std::string(field.value()));
    if (!fresh) it->second += ", " + std::string(field.value());
  }
  reply.body = std::move(res.body());
  beast::error_code ec;
  // A shutdown error goes into ec and is ignored, because the reply has already been read.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  return reply;
}

Reply Client::send(const std::string& method, const std::string& path,
                   std::optional<nlohmann::json> body, const std::string& token) const {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  std::optional<std::string> text;
  if (body) text = body->dump();
  return call(port_, method, path, text, headers);
}

nlohmann::json Client::create(const std::string& name, const std::string& title) const {
  auto reply = send("POST", "/api/rooms", nlohmann::json{{"name", name}, {"title", title}});
  EXPECT_EQ(reply.status, 201) << reply.body;
  return reply.json();
}

std::string Client::invite(const std::string& token) const {
  auto reply = send("POST", "/api/invite", std::nullopt, token);
  EXPECT_EQ(reply.status, 201) << reply.body;
  return reply.json().at("invite").get<std::string>();
}

nlohmann::json Client::join(const std::string& token_of_inviter, const std::string& name) const {
  // This makes two requests: a fresh invite code from the inviter, then the join that uses it.
  auto code = invite(token_of_inviter);
  auto reply = send("POST", "/api/join", nlohmann::json{{"name", name}, {"invite", code}});
  EXPECT_EQ(reply.status, 201) << reply.body;
  return reply.json();
}

}  // namespace tamber::service::testing
