/*
 * Checks parse_options against its defaults, against a run that sets nearly every option, and
 * against bad input whose error text must name the option. It also checks that default_db_path
 * follows the environment and that usage_text mentions each flag. Every parse builds a fresh
 * argument vector, so no state carries between parses, but the environment test changes
 * XDG_DATA_HOME and HOME for the whole process.
 */
#include "service/options.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tamber::service {
namespace {

// Keeps the vector alive for the call, since parse_options takes only a span over it.
Result<Options> parse(std::vector<std::string> args) { return parse_options(args); }

// An empty argument list must give the struct's defaults, with metrics off and db_path empty.
TEST(Options, Defaults) {
  auto o = parse({});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->listen_host, "127.0.0.1");
  EXPECT_EQ(o->listen_port, 8080);
  EXPECT_EQ(o->origins, (std::vector<std::string>{"http://tamber.localhost", "https://tamber.localhost",
                                                  "tamber://localhost"}));
  EXPECT_FALSE(o->installer);
  EXPECT_EQ(o->durability, Durability::machine_crash);
  EXPECT_EQ(o->max_rooms, 100000u);
  EXPECT_EQ(o->db_timeout, std::chrono::milliseconds(2000));
  EXPECT_TRUE(o->db_path.empty());
  EXPECT_FALSE(o->metrics_port);
}

TEST(Options, EveryOptionIsRead) {
  auto o = parse({"--listen", "0.0.0.0:0", "--db", "/x/r.db", "--origin", "http://a", "--origin",
                  "http://b", "--installer", "/i.exe", "--max-rooms", "7", "--rate-per-minute",
                  "1000", "--rate-burst", "50", "--sync", "normal", "--request-timeout", "2.5",
                  "--idle-timeout", "4", "--db-timeout", "0.3", "--quiet", "--metrics-listen",
                  "10.0.0.5:9464"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->listen_host, "0.0.0.0");
  // Port 0 is accepted and stored as is.
  EXPECT_EQ(o->listen_port, 0);
  EXPECT_EQ(o->db_path, "/x/r.db");
  EXPECT_EQ(o->origins, (std::vector<std::string>{"http://a", "http://b"}));
  EXPECT_EQ(o->installer, "/i.exe");
  EXPECT_EQ(o->max_rooms, 7u);
  EXPECT_EQ(o->rate_per_minute, 1000);
  EXPECT_EQ(o->rate_burst, 50);
  EXPECT_EQ(o->durability, Durability::process_crash);
  EXPECT_EQ(o->request_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(o->idle_timeout, std::chrono::milliseconds(4000));
  EXPECT_EQ(o->db_timeout, std::chrono::milliseconds(300));
  EXPECT_FALSE(o->log_requests);
  EXPECT_EQ(o->metrics_host, "10.0.0.5");
  EXPECT_EQ(o->metrics_port, 9464);
  auto budgets = parse({"--ipv6-prefix", "56", "--service-enroll-per-hour", "90", "--service-enroll-burst", "9"});
  ASSERT_TRUE(budgets) << budgets.error();
  EXPECT_EQ(budgets->ipv6_prefix, 56u);
  EXPECT_EQ(budgets->service_enroll_per_hour, 90);
  EXPECT_EQ(budgets->service_enroll_burst, 9);
  EXPECT_EQ(parse({})->ipv6_prefix, 64u);
  auto caps = parse({"--max-connections", "5000", "--max-connections-per-client", "40"});
  ASSERT_TRUE(caps) << caps.error();
  EXPECT_EQ(caps->max_connections, 5000u);
  EXPECT_EQ(caps->max_connections_per_client, 40u);
  EXPECT_FALSE(parse({})->max_connections);
  EXPECT_EQ(parse({"--max-buffered-mb", "8"})->max_buffered_mb, 8u);
  // Brackets around an IPv6 host are removed before it is stored.
  auto v6 = parse({"--listen", "[::1]:9000"});
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->listen_host, "::1");
}

TEST(Options, MistakesNameTheOption) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each case must fail with exactly this text. "-1" fails for --max-rooms because from_chars
  // takes no sign for unsigned types, "0.0001" is below the 1 ms floor, and "2s" leaves characters
  // unparsed.
  for (const auto& c : std::vector<Case>{
           {{"--listen"}, "--listen needs a value"},
           {{"--listen", "8080"}, "--listen expects HOST:PORT, got \"8080\""},
           {{"--listen", "127.0.0.1:70000"}, "--listen has a bad port in \"127.0.0.1:70000\""},
           {{"--listen", "127.0.0.1:x"}, "--listen has a bad port in \"127.0.0.1:x\""},
           {{"--metrics-listen", "9464"}, "--metrics-listen expects HOST:PORT, got \"9464\""},
           {{"--max-rooms", "-1"}, "--max-rooms expects a whole number"},
           {{"--rate-burst", "lots"}, "--rate-burst expects a number of requests"},
           {{"--sync", "off"}, "--sync expects full or normal"},
           {{"--idle-timeout", "0"}, "--idle-timeout expects seconds"},
           {{"--db-timeout", "0.0001"}, "--db-timeout expects seconds"},
           {{"--db-timeout", "2s"}, "--db-timeout expects seconds"},
           {{"--ipv6-prefix", "16"}, "--ipv6-prefix expects a number of bits from 32 to 128"},
           {{"--ipv6-prefix", "129"}, "--ipv6-prefix expects a number of bits from 32 to 128"},
           {{"--service-enroll-burst", "-3"}, "--service-enroll-burst expects a number of rooms"},
           {{"--max-connections", "0"}, "--max-connections expects a number of connections, at least 1"},
           {{"--max-connections-per-client", "x"},
            "--max-connections-per-client expects a number of connections, at least 1"},
           {{"--frobnicate", "1"}, "unknown option --frobnicate"},
       }) {
    auto o = parse(c.args);
    ASSERT_FALSE(o) << c.args[0];
    EXPECT_EQ(o.error(), c.error);
  }
}

TEST(Options, DefaultDatabaseFollowsXdgDataHome) {
  // Changes the process environment. XDG_DATA_HOME is restored at the end only if it was set
  // before.
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  std::string saved = old_xdg ? old_xdg : "";
  setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(default_db_path(), "/data/home/app.tamber.widget/rooms.db");
  unsetenv("XDG_DATA_HOME");
  // HOME is set to itself, or to /root when unset, so the fallback branch has a non-empty value to
  // build on.
  setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/root", 1);
  EXPECT_EQ(default_db_path(), std::string(std::getenv("HOME")) + "/.local/share/app.tamber.widget/rooms.db");
  if (old_xdg) setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

TEST(Options, HelpListsEveryOption) {
  auto text = usage_text();
  for (const char* flag : {"--listen", "--db", "--origin", "--installer", "--max-rooms",
                           "--rate-per-minute", "--rate-burst", "--sync", "--request-timeout",
                           "--idle-timeout", "--db-timeout", "--metrics-listen", "--quiet",
                           "--ipv6-prefix", "--service-enroll-per-hour", "--service-enroll-burst",
                           "--max-connections", "--max-connections-per-client", "--max-buffered-mb",
                           "--help"}) {
    EXPECT_NE(text.find(flag), std::string::npos) << flag;
  }
}

}  // namespace
}  // namespace tamber::service
