#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service/test_server.h"

namespace tamber::service::testing {

// Debian's nginx in front of nodes on loopback, set up as the example site
// is (without TLS): the nodes believe its X-Forwarded-For, and each room's
// calls go to one node by the routing key of its token, with the example
// site's own map and hash lines. Skips the test when nginx is missing.
class TestNginx {
 public:
  explicit TestNginx(const std::vector<std::uint16_t>& nodes);
  ~TestNginx();
  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  // A new set of nodes, taken up the way an operator's reload is.
  void reload(const std::vector<std::uint16_t>& nodes);

 private:
  void write_config(const std::vector<std::uint16_t>& nodes);
  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tamber::service::testing
