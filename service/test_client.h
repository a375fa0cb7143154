#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamber::service::testing {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; repeats joined by ", "
  std::string body;

  nlohmann::json json() const { return nlohmann::json::parse(body); }
  std::string error() const;
  std::string header(const std::string& lower_name) const;
};

// One request on a fresh loopback connection.
Reply call(std::uint16_t port, const std::string& method, const std::string& target,
           std::optional<std::string> body = std::nullopt,
           std::vector<std::pair<std::string, std::string>> headers = {});

// One sample's value in a metrics scrape, or -1 when the scrape has no such
// line. `series` is written as the exposition writes it, labels included.
double metric_sample(const std::string& scrape, const std::string& series);

// The room API as the page uses it.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) {}

  Reply send(const std::string& method, const std::string& path,
             std::optional<nlohmann::json> body = std::nullopt,
             const std::string& token = "") const;

  // Successful create/join: {token, room}; the test fails when it is not.
  nlohmann::json create(const std::string& name = "Вася", const std::string& title = "Свои") const;
  std::string invite(const std::string& token) const;
  nlohmann::json join(const std::string& token_of_inviter, const std::string& name) const;

 private:
  std::uint16_t port_;
};

}  // namespace tamber::service::testing
