/*
 * Turns the service's command-line arguments into an Options value, starting from the struct's
 * defaults and overwriting only the fields whose flags appear. parse_options walks the arguments
 * once, left to right. The three switches stand alone, every other flag takes the next argument as
 * its value, and the first bad or unknown flag ends parsing with an error that names it. Numbers
 * are checked through parse_number, addresses through parse_listen and proxy lists through
 * TrustedProxies::parse. usage_text and default_db_path stand apart from parsing: one returns the
 * help text, the other builds a database path from the environment.
 */
#include "service/options.h"

#include "service/trusted_proxies.h"

#include <charconv>
#include <cstdlib>
#include <limits>

namespace tamber::service {
namespace {

// Accepts the text only if all of it is a number. std::from_chars takes no leading spaces or '+',
// and leftover characters fail the end check, so "2s" and " 5" give nullopt. For unsigned types a
// leading '-' is not parsed at all, so "-1" fails rather than wrapping. For double it does parse,
// and the callers refuse it by range.
template <class T>
std::optional<T> parse_number(const std::string& text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits at the last colon, so an IPv6 host's own colons do no harm: "[::1]:9000" gives host "::1"
// and port 9000. No colon, or a colon at position 0 as in ":8080", is refused, so the host is
// never empty. Brackets are stripped only when something lies between them. Both outputs are
// written only after both parts check out, so a failure leaves the caller's fields as they were.
Status parse_listen(const std::string& flag, const std::string& text, std::string& host_out,
                    std::uint16_t& port_out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return fail(flag + " expects HOST:PORT, got \"" + text + "\"");
  }
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // 65535 is the only bound, so port 0 passes while "70000" fails here.
  auto port = parse_number<unsigned>(text.substr(colon + 1));
  if (!port || *port > 65535) return fail(flag + " has a bad port in \"" + text + "\"");
  host_out = host;
  port_out = static_cast<std::uint16_t>(*port);
  return ok();
}

}  // namespace

// The options test looks up each of a list of flags in this text, so a new flag should be
// described here too.
std::string usage_text() {
  return "Usage: tamber-service [options]\n"
         "  --listen HOST:PORT        address to serve on (default 127.0.0.1:8080; port 0\n"
         "                            picks a free port)\n"
         "  --db PATH|URL             SQLite database file (default $XDG_DATA_HOME or\n"
         "                            ~/.local/share, then app.tamber.widget/rooms.db), or a\n"
         "                            postgresql:// URL shared by several nodes\n"
         "  --origin ORIGIN           page origin allowed to call the API across origins;\n"
         "                            repeatable (default: http://tamber.localhost,\n"
         "                            https://tamber.localhost, tamber://localhost)\n"
         "  --installer PATH          file served at /download/tamber-setup.exe (default none)\n"
         "  --max-rooms N             most rooms kept at once, 0 for no limit\n"
         "                            (default 100000)\n"
         "  --cache-mb N              memory for rooms served without a database read;\n"
         "                            least recently used rooms leave it (default 256)\n"
         "  --max-invites N           unused invites a room may have at once, 0 for no cap\n"
         "                            (default 20)\n"
         "  --room-idle-days N        remove rooms nobody polled or changed for N days,\n"
         "                            0 to keep them (default 30)\n"
         "  --rate-per-minute N       requests per minute per client address, 0 for no\n"
         "                            limit (default 600)\n"
         "  --rate-burst N            requests a client may send at once (default 120)\n"
         "  --enroll-per-hour N       rooms created or joined per hour per client address,\n"
         "                            0 for no limit (default 30)\n"
         "  --enroll-burst N          rooms a client may create or join at once (default 10)\n"
         "  --service-enroll-per-hour N rooms created or joined per hour by all clients\n"
         "                            together, 0 for no limit (default 1200)\n"
         "  --service-enroll-burst N  rooms all clients together may create or join at\n"
         "                            once (default 120)\n"
         "  --ipv6-prefix BITS        an IPv6 client is its network of this many bits for\n"
         "                            every limit, 32 to 128 (default 64)\n"
         "  --max-connections N       connections open at once (default: what the\n"
         "                            descriptor limit leaves room for)\n"
         "  --max-connections-per-client N connections one client may hold open, trusted\n"
         "                            proxies excepted (default 256)\n"
         "  --max-buffered-mb N       memory for requests still arriving, all connections\n"
         "                            together; a client may hold an eighth (default 64)\n"
         "  --trust-proxy LIST        proxy addresses or CIDR ranges, comma-separated and\n"
         "                            repeatable, whose X-Forwarded-For names the client\n"
         "                            (default none: the peer address is the client)\n"
         "  --sync full|normal        full: commits survive power loss (default);\n"
         "                            normal: commits survive a crash of the service only\n"
         "  --request-timeout SECONDS longest time to receive a request and answer it\n"
         "                            (default 10)\n"
         "  --idle-timeout SECONDS    how long an idle kept-alive connection stays open\n"
         "                            (default 30)\n"
         "  --db-timeout SECONDS      longest wait for one database call; past it the\n"
         "                            request is answered 503 (default 2)\n"
         "  --metrics-listen HOST:PORT serve metrics for Prometheus at /metrics on this\n"
         "                            address, apart from the public one (default off)\n"
         "  --quiet                   do not log requests\n"
         "  --log-polls               also log polls answered 204 (not logged by default)\n"
         "  --help                    show this text\n";
}

// Only an absolute XDG_DATA_HOME counts; an empty or relative one falls through to HOME. With
// XDG_DATA_HOME=/data/home the result is /data/home/app.tamber.widget/rooms.db. With only
// HOME=/home/u it is /home/u/.local/share/app.tamber.widget/rooms.db. No folder is created here.
Result<std::string> default_db_path() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/share";
  } else {
    return fail("no data folder: set --db, XDG_DATA_HOME or HOME");
  }
  return base + "/app.tamber.widget/rooms.db";
}

Result<Options> parse_options(std::span<const std::string> args) {
  Options out;
  // Lets the first --origin replace the default origins while later ones append, instead of each
  // clearing the list.
  bool origins_given = false;
  // Flags may repeat. --origin and --trust-proxy accumulate their values; for every other flag a
  // later value overwrites an earlier one.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--help" || flag == "-h") {
      out.help = true;
      continue;
    }
    if (flag == "--quiet") {
      out.log_requests = false;
      continue;
    }
    if (flag == "--log-polls") {
      out.log_polls = true;
      continue;
    }
    // Checked before the flag is looked up, so a trailing unknown flag reports that it needs a
    // value rather than that it is unknown. The ++i below makes the next turn skip the value.
    if (i + 1 >= args.size()) return fail(flag + " needs a value");
    const std::string& value = args[++i];
    if (flag == "--listen") {
      if (auto s = parse_listen(flag, value, out.listen_host, out.listen_port); !s) return fail(s.error());
    } else if (flag == "--metrics-listen") {
      // Parsed into a local first, so metrics_port gets a value, and metrics turn on, only when
      // the address is valid.
      std::uint16_t port = 0;
      if (auto s = parse_listen(flag, value, out.metrics_host, port); !s) return fail(s.error());
      out.metrics_port = port;
    } else if (flag == "--db") {
      if (value.empty()) return fail("--db needs a path");
      out.db_path = value;
    } else if (flag == "--origin") {
      if (!origins_given) out.origins.clear();
      origins_given = true;
      out.origins.push_back(value);
    } else if (flag == "--installer") {
      out.installer = value;
    } else if (flag == "--max-rooms") {
      // Unlike --cache-mb, zero passes here.
      auto n = parse_number<std::size_t>(value);
      if (!n) return fail("--max-rooms expects a whole number");
      out.max_rooms = *n;
    } else if (flag == "--cache-mb") {
      auto n = parse_number<std::size_t>(value);
      // Ranges from 1 to 1048576 (1024 × 1024) megabytes, that is at most 1 TiB.
      if (!n || *n == 0 || *n > 1024 * 1024) return fail("--cache-mb expects megabytes, at least 1");
      out.cache_mb = *n;
    } else if (flag == "--max-invites") {
      auto n = parse_number<std::size_t>(value);
      if (!n) return fail("--max-invites expects a whole number");
      out.max_invites = *n;
    } else if (flag == "--room-idle-days") {
      auto n = parse_number<unsigned>(value);
      // Allows at most 36500 days, about a century, and 0 passes.
      if (!n || *n > 36500) return fail("--room-idle-days expects a whole number of days");
      out.room_idle_days = *n;
    } else if (flag == "--rate-per-minute" || flag == "--rate-burst") {
      // Rates and bursts may be fractional, from 0 to 1e9. "-3" parses as a double and is then
      // refused by the range check.
      auto n = parse_number<double>(value);
      if (!n || *n < 0 || *n > 1e9) return fail(flag + " expects a number of requests");
      (flag == "--rate-per-minute" ? out.rate_per_minute : out.rate_burst) = *n;
    } else if (flag == "--enroll-per-hour" || flag == "--enroll-burst") {
      auto n = parse_number<double>(value);
      if (!n || *n < 0 || *n > 1e9) return fail(flag + " expects a number of rooms");
      (flag == "--enroll-per-hour" ? out.enroll_per_hour : out.enroll_burst) = *n;
    } else if (flag == "--service-enroll-per-hour" || flag == "--service-enroll-burst") {
      auto n = parse_number<double>(value);
      if (!n || *n < 0 || *n > 1e9) return fail(flag + " expects a number of rooms");
      (flag == "--service-enroll-per-hour" ? out.service_enroll_per_hour : out.service_enroll_burst) = *n;
    } else if (flag == "--max-connections" || flag == "--max-connections-per-client") {
      // Both connection limits need at least 1. --max-connections fills an optional, so giving it
      // replaces the nullopt default.
      auto n = parse_number<std::size_t>(value);
      if (!n || *n == 0) return fail(flag + " expects a number of connections, at least 1");
      if (flag == "--max-connections") {
        out.max_connections = *n;
      } else {
        out.max_connections_per_client = *n;
      }
    } else if (flag == "--max-buffered-mb") {
      auto n = parse_number<std::size_t>(value);
      if (!n || *n == 0 || *n > 1024 * 1024) return fail("--max-buffered-mb expects megabytes, at least 1");
      out.max_buffered_mb = *n;
    } else if (flag == "--ipv6-prefix") {
      auto n = parse_number<unsigned>(value);
      if (!n || *n < 32 || *n > 128) return fail("--ipv6-prefix expects a number of bits from 32 to 128");
      out.ipv6_prefix = *n;
    } else if (flag == "--trust-proxy") {
      std::vector<std::string> entries;
      for (std::size_t start = 0; start <= value.size();) {
        auto comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        if (comma > start) entries.push_back(value.substr(start, comma - start));
        start = comma + 1;
      }
      // Only validates the entries: the parsed form is dropped, and Options keeps the text.
      if (auto parsed = TrustedProxies::parse(entries); !parsed) return fail(parsed.error());
      // Reached when the value is empty or holds only commas.
      if (entries.empty()) return fail("--trust-proxy needs an address or range");
      // Appended, so several --trust-proxy flags combine into one list.
      out.trusted_proxies.insert(out.trusted_proxies.end(), entries.begin(), entries.end());
    } else if (flag == "--sync") {
      if (value == "full") {
        out.durability = Durability::machine_crash;
      } else if (value == "normal") {
        out.durability = Durability::process_crash;
      } else {
        return fail("--sync expects full or normal");
      }
    } else if (flag == "--request-timeout" || flag == "--idle-timeout" || flag == "--db-timeout") {
      auto n = parse_number<double>(value);
      // Seconds run from 0.001 to 86400 (one day), and the product is truncated to whole
      // milliseconds. "2.5" gives 2500 ms and "0.0015" gives 1 ms, while "0.0001" is below the
      // floor and refused.
      if (!n || *n < 0.001 || *n > 86400) return fail(flag + " expects seconds");
      std::chrono::milliseconds ms(static_cast<long long>(*n * 1000));
      (flag == "--request-timeout" ? out.request_timeout
       : flag == "--idle-timeout"  ? out.idle_timeout
                                   : out.db_timeout) = ms;
    } else {
      return fail("unknown option " + flag);
    }
  }
  return out;
}

}  // namespace tamber::service
