#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <chrono>
#include <string>

#include "service/test_client.h"
#include "service/test_postgres.h"
#include "service/test_postgres_pair.h"
#include "service/test_server.h"

namespace tamber::service {
namespace {

using nlohmann::json;
using namespace std::chrono;
using testing::Client;
using testing::TestPostgres;
using testing::TestServer;
using testing::wait_until;

Options deadline(milliseconds db_timeout) {
  auto options = TestServer::quiet_options();
  options.db_timeout = db_timeout;
  return options;
}

void run_sql(const std::string& url, const char* sql) {
  PGconn* c = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, sql);
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
}

// A member's window as the page keeps it: the room it holds, replaced only
// by a record of a higher revision.
struct Page {
  const Client* client;
  std::string token;
  json room;

  void poll() {
    auto r = client->send("GET", "/api/room?since=" + std::to_string(revision()), std::nullopt, token);
    if (r.status != 200) return;
    json next = r.json();
    if (next["revision"].get<long long>() > revision()) room = std::move(next);
  }
  long long revision() const { return room["revision"].get<long long>(); }
  std::string text(std::size_t member) const { return room["members"][member]["text"]; }
};

// PostgreSQL commits what a node gave up on: the COMMIT outlived the node's
// deadline, the caller got 503, and the change is in the database anyway.
// The node hears its own announcement of a revision it never applied, and
// the next poll has it.
TEST(Revisions, ACommitThatOutlivesItsDeadlineReachesTheNextPoll) {
  const std::string url = TestPostgres::shared().fresh_url();
  TestServer node(deadline(milliseconds(500)), url);
  Client on(node.port());
  auto owner = on.create("Аня");
  Page page{&on, owner["token"], owner["room"]};
  ASSERT_TRUE(wait_until([&] { return node.service().listening_for_changes(); }, seconds(10)));
  // Deferred to the COMMIT, which then takes two seconds.
  run_sql(url,
          "CREATE FUNCTION slow_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
          "IF NEW.text = 'медленно' AND OLD.text <> NEW.text THEN PERFORM pg_sleep(2); END IF; "
          "RETURN NULL; END $$;"
          "CREATE CONSTRAINT TRIGGER slow_commit AFTER UPDATE ON members DEFERRABLE INITIALLY DEFERRED "
          "FOR EACH ROW EXECUTE FUNCTION slow_commit()");
  auto patched = on.send("PATCH", "/api/profile", json{{"text", "медленно"}}, owner["token"]);
  EXPECT_EQ(patched.status, 503) << patched.body;
  bool arrived = wait_until([&] {
    page.poll();
    return page.text(0) == "медленно";
  }, seconds(15));
  EXPECT_TRUE(arrived) << "the node kept serving revision " << page.revision();
  // And the node goes on from there.
  ASSERT_EQ(on.send("PATCH", "/api/profile", json{{"text", "дальше"}}, owner["token"]).status, 200);
  page.poll();
  EXPECT_EQ(page.text(0), "дальше");
}

// A standby promoted without the primary's last commit (asynchronous
// replication): the pages that were served the lost revision get the
// database's room under a revision above it, and every change after that.
TEST(Revisions, PagesHoldingARevisionAFailoverLostGetTheDatabasesRoomAndEveryLaterChange) {
  testing::TestPostgresPair pg(testing::TestPostgresPair::Replication::asynchronous);
  auto options = deadline(milliseconds(500));
  TestServer a(options, pg.url()), b(options, pg.url());
  Client on_a(a.port()), on_b(b.port());
  auto owner = on_a.create("Аня");
  auto friend_ = on_a.join(owner["token"], "Боря");
  ASSERT_EQ(on_a.send("PATCH", "/api/profile", json{{"text", "сохранено"}}, owner["token"]).status, 200);
  Page pages[] = {{&on_a, owner["token"], owner["room"]}, {&on_b, friend_["token"], friend_["room"]}};
  ASSERT_TRUE(wait_until([&] { return a.service().listening_for_changes() && b.service().listening_for_changes(); },
                         seconds(10)));
  auto all_see = [&](const std::string& text, long long above) {
    return wait_until([&] {
      bool all = true;
      for (auto& page : pages) {
        page.poll();
        all = all && page.text(0) == text && page.revision() > above;
      }
      return all;
    }, seconds(20));
  };
  ASSERT_TRUE(all_see("сохранено", 0));
  pg.wait_replicated();

  pg.hold_replication();
  auto lost = on_a.send("PATCH", "/api/profile", json{{"text", "потеряно"}}, owner["token"]);
  ASSERT_EQ(lost.status, 200);
  long long lost_revision = lost.json()["revision"];
  ASSERT_TRUE(all_see("потеряно", lost_revision - 1));

  pg.kill_primary();
  pg.promote_standby();
  EXPECT_TRUE(all_see("сохранено", lost_revision))
      << "pages hold " << pages[0].text(0) << " at " << pages[0].revision() << " and " << pages[1].text(0)
      << " at " << pages[1].revision() << "; the lost revision was " << lost_revision;

  for (int i = 0; i < 3; ++i) {
    const Client& through = i % 2 == 0 ? on_a : on_b;
    const std::string text = "после " + std::to_string(i);
    long long before = std::max(pages[0].revision(), pages[1].revision());
    // Until the node's connections find the new primary, a write may be refused.
    ASSERT_TRUE(wait_until([&] {
      return through.send("PATCH", "/api/profile", json{{"text", text}}, owner["token"]).status == 200;
    }, seconds(20)));
    EXPECT_TRUE(all_see(text, before)) << text;
  }
}

}  // namespace
}  // namespace tamber::service
