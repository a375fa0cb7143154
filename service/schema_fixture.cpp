/*
 * Test helpers shared by the SQLite and PostgreSQL upgrade tests. One reads the SQL script of an
 * earlier build's database from the source tree. The other checks over HTTP that a service started
 * on that database, after its upgrade, still serves it. The tests load the script, open the
 * database so the steps run, then start a server and pass its port to the checker.
 */
#include "service/schema_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "service/test_client.h"

namespace tamber::service::testing {

std::string schema_fixture(const std::string& name) {
  std::ifstream in(std::string(TAMBER_SERVICE_SOURCE_DIR) + "/testdata/schema/" + name + ".sql");
  // Throwing stops the test at once, rather than loading an empty script that would leave a
  // database with nothing to upgrade.
  if (!in) throw std::runtime_error("no fixture " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void expect_fixture_served(std::uint16_t port) {
  Client client(port);
  auto anna = client.send("GET", "/api/room", std::nullopt, "fixture-token-anna");
  ASSERT_EQ(anna.status, 200) << anna.body;
  auto room = anna.json();
  EXPECT_EQ(room["title"], "Свои");
  EXPECT_EQ(room["revision"], 7);
  EXPECT_EQ(room["me"], "9a1e2c3d-4b5f-4a6b-8c7d-0e1f2a3b4c5d");
  // ASSERT returns only from this helper on failure, so the checks below, which index members 0 to
  // 2, never run on a shorter list.
  ASSERT_EQ(room["members"].size(), 3u);
  EXPECT_EQ(room["members"][0]["name"], "Анна");
  EXPECT_EQ(room["members"][0]["text"], "Пью чай");
  EXPECT_TRUE(room["members"][0]["photo"].get<std::string>().starts_with("/9j/4AAQ"));
  EXPECT_EQ(room["members"][1]["name"], "Борис");
  EXPECT_EQ(room["members"][1]["status"], "busy");
  EXPECT_TRUE(room["members"][1]["photo"].is_null());
  EXPECT_EQ(room["members"][2]["text"], "It's late.\nСплю");
  EXPECT_EQ(room["members"][2]["status"], "rest");

  auto gleb = client.send("GET", "/api/room", std::nullopt, "fixture-token-gleb");
  ASSERT_EQ(gleb.status, 200) << gleb.body;
  EXPECT_EQ(gleb.json()["title"], "Работа");
  EXPECT_EQ(gleb.json()["members"][0]["status"], "away");
  for (const char* token : {"fixture-token-boris", "fixture-token-vera"}) {
    EXPECT_EQ(client.send("GET", "/api/room", std::nullopt, token).status, 200) << token;
  }

  // Both codes must get the same refusal. The used code exists only in the first build's script,
  // where the upgrade deletes it, so afterwards it is simply unknown.
  for (const char* code : {kFixtureExpiredInvite, kFixtureUsedInvite}) {
    auto refused = client.send("POST", "/api/join", nlohmann::json{{"name", "Дима"}, {"invite", code}});
    EXPECT_EQ(refused.error(), "invite_unavailable") << code;
  }
  auto joined =
      client.send("POST", "/api/join", nlohmann::json{{"name", "Дима"}, {"invite", kFixtureLiveInvite}});
  ASSERT_EQ(joined.status, 201) << joined.body;
  EXPECT_EQ(joined.json()["room"]["members"].size(), 4u);
  EXPECT_EQ(joined.json()["room"]["members"][3]["name"], "Дима");
}

}  // namespace tamber::service::testing
