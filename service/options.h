#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "service/storage.h"
#include "common/result.h"

namespace tamber::service {

struct Options {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 8080;
  // Metrics are served only when a port is given, on a listener of their own.
  std::string metrics_host;
  std::optional<std::uint16_t> metrics_port;
  std::string db_path;  // empty: the per-user data folder
  std::vector<std::string> origins{"http://tamber.localhost", "https://tamber.localhost",
                                   "tamber://localhost"};
  std::optional<std::string> installer;
  // Rooms kept at once; 0 for no limit. Memory no longer depends on it (see
  // cache_mb), so it only guards the disk against a flood of new rooms.
  std::size_t max_rooms = 100000;
  // Memory for rooms served without SQL; least recently used rooms leave.
  std::size_t cache_mb = 256;
  // Unused, unexpired invites a room may have at once; 0 for no cap.
  std::size_t max_invites = 20;
  // A room nobody has polled or changed for this long is removed; 0 keeps rooms.
  unsigned room_idle_days = 30;
  // How often polls are written and idle rooms and expired invites removed.
  std::chrono::milliseconds maintenance_interval{60000};
  double rate_per_minute = 600;  // 0 turns rate limiting off
  double rate_burst = 120;
  // Creating and joining rooms per client address, on top of the general limit.
  double enroll_per_hour = 30;  // 0 turns this limit off
  double enroll_burst = 10;
  // Creating and joining rooms by everyone together, on top of each client's
  // own budget: clients with many addresses get no further than this.
  double service_enroll_per_hour = 1200;  // 0 turns this limit off
  double service_enroll_burst = 120;
  // An IPv6 client is its network of this many bits for every budget.
  unsigned ipv6_prefix = 64;
  // Connections open at once: in all (nullopt: what the descriptor limit
  // leaves room for) and per client (trusted proxies excepted).
  std::optional<std::size_t> max_connections;
  std::size_t max_connections_per_client = 256;
  // Bytes of unfinished requests held for all connections together.
  std::size_t max_buffered_mb = 64;
  // Proxies (addresses or CIDR ranges) whose X-Forwarded-For names the client.
  std::vector<std::string> trusted_proxies;
  Durability durability = Durability::machine_crash;
  // From the first byte of a request until its answer has been sent.
  std::chrono::milliseconds request_timeout{10000};
  // How long a kept-alive connection may sit between requests.
  std::chrono::milliseconds idle_timeout{30000};
  // Longest wait for one database call, from the request that needs it to
  // its result; past it the request is answered 503 storage_unavailable.
  std::chrono::milliseconds db_timeout{2000};
  bool log_requests = true;
  bool log_polls = false;
  bool help = false;
};

// Errors are texts for the operator, naming the option at fault.
Result<Options> parse_options(std::span<const std::string> args);

std::string usage_text();

// $XDG_DATA_HOME (or ~/.local/share)/app.tamber.widget/rooms.db
Result<std::string> default_db_path();

}  // namespace tamber::service
