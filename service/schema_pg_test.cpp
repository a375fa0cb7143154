/*
 * Runs the upgrade against PostgreSQL databases loaded from the script of the last unversioned
 * build. It checks through a separate libpq connection what each open left behind. The tests cover
 * several cases: rows kept and served, a newer version refused with nothing run, a failing step
 * rolled back whole, and concurrent opens running each step once. Several tests open again
 * afterwards to show the upgrade lock was released.
 */
#include "service/schema.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <future>
#include <vector>

#include "service/postgres_connection.h"
#include "service/schema_fixture.h"
#include "service/test_postgres.h"
#include "service/test_server.h"

namespace tamber::service {
namespace {

using namespace std::chrono_literals;
using testing::TestPostgres;
using testing::TestServer;

// libpq beside the service, as an operator's psql would see the schema.
class RawDb {
 public:
  explicit RawDb(const std::string& url) : db_(PQconnectdb(url.c_str())) {
    EXPECT_EQ(PQstatus(db_), CONNECTION_OK) << PQerrorMessage(db_);
  }
  ~RawDb() { PQfinish(db_); }
  void exec(const std::string& sql) {
    PGresult* r = PQexec(db_, sql.c_str());
    EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
        << PQresultErrorMessage(r);
    PQclear(r);
  }
  // Gives -1 on an error, on no row or several, or on NULL, so any of those shows up as a mismatch
  // against an expected count.
  long long number(const std::string& sql) {
    PGresult* r = PQexec(db_, sql.c_str());
    long long n = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && !PQgetisnull(r, 0, 0)
                      ? std::stoll(PQgetvalue(r, 0, 0))
                      : -1;
    PQclear(r);
    return n;
  }

 private:
  PGconn* db_;
};

// Versions count from 1 in list order, so a fully upgraded database is at the number of steps.
const int kLatest = static_cast<int>(migrations().size());

std::string unversioned_database() {
  // Each call gets a database of its own, so the tests share no state.
  std::string url = TestPostgres::shared().fresh_url();
  RawDb(url).exec(testing::schema_fixture("postgres-unversioned"));
  return url;
}

TEST(SchemaUpgradePg, KeepsEveryRowAndServesThem) {
  std::string url = unversioned_database();
  {
    // Opening runs the upgrade. The block closes this connection before the raw reads and before
    // the server opens its own.
    auto opened = PostgresConnection::open(url, 10s);
    ASSERT_TRUE(opened) << opened.error();
  }
  RawDb raw(url);
  EXPECT_EQ(raw.number("SELECT version FROM schema_version"), kLatest);
  EXPECT_EQ(raw.number("SELECT count(*) FROM schema_version"), 1);
  EXPECT_EQ(raw.number("SELECT count(*) FROM rooms"), 2);
  EXPECT_EQ(raw.number("SELECT count(*) FROM members"), 4);
  EXPECT_EQ(raw.number("SELECT count(*) FROM invites"), 2);

  auto options = TestServer::quiet_options();
  options.room_idle_days = 0;
  TestServer server(options, url);
  testing::expect_fixture_served(server.port());
}

TEST(SchemaUpgradePg, ANewerDatabaseIsRefusedUntouched) {
  std::string url = unversioned_database();
  ASSERT_TRUE(PostgresConnection::open(url, 10s));
  RawDb raw(url);
  // Marks the database as one step ahead, then drops an index that step 2 would recreate. If the
  // index is still missing after the refused open, no step ran.
  raw.exec("UPDATE schema_version SET version = " + std::to_string(kLatest + 1));
  // Something the steps would put back, were they run again.
  raw.exec("DROP INDEX rooms_active");
  auto opened = PostgresConnection::open(url, 10s);
  ASSERT_FALSE(opened);
  // The error must name both the database's version and, in parentheses, the latest one this build
  // knows.
  EXPECT_NE(opened.error().find("version " + std::to_string(kLatest + 1)), std::string::npos)
      << opened.error();
  EXPECT_NE(opened.error().find("(" + std::to_string(kLatest) + ")"), std::string::npos)
      << opened.error();
  EXPECT_EQ(raw.number("SELECT version FROM schema_version"), kLatest + 1);
  EXPECT_EQ(raw.number("SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() "
                       "AND indexname = 'rooms_active'"),
            0);
  // The lock is not left behind: a node of the newer build still starts.
  std::vector<Migration> newer(migrations().begin(), migrations().end());
  // A list one no-op step longer knows version kLatest + 1, so it accepts the database. Its
  // success also shows the refused open released the lock.
  newer.push_back({"newer", [](SchemaChanger&) { return ok(); }});
  EXPECT_TRUE(PostgresConnection::open(url, 10s, newer));
}

Status half_done(SchemaChanger& db) {
  if (auto s = db.run("CREATE TABLE extra (n INTEGER); INSERT INTO extra VALUES (1);"); !s) return s;
  // Deletes every member before failing on a table that does not exist. A member count still at 4
  // afterwards proves the step's earlier statements were undone.
  return db.run("DELETE FROM members; INSERT INTO missing VALUES (1);");
}

TEST(SchemaUpgradePg, AStepThatFailsHalfWayLeavesNothingOfIt) {
  std::string url = unversioned_database();
  std::vector<Migration> steps(migrations().begin(), migrations().end());
  steps.push_back({"a broken step", half_done});
  auto opened = PostgresConnection::open(url, 10s, steps);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("(a broken step)"), std::string::npos) << opened.error();
  RawDb raw(url);
  EXPECT_EQ(raw.number("SELECT version FROM schema_version"), kLatest);
  EXPECT_EQ(raw.number("SELECT count(*) FROM information_schema.tables WHERE "
                       "table_schema = current_schema() AND table_name = 'extra'"),
            0);
  EXPECT_EQ(raw.number("SELECT count(*) FROM members"), 4);
  // Nor is the lock: the next node goes on from there.
  ASSERT_TRUE(PostgresConnection::open(url, 10s));
}

// Counts its runs in a table: a second run would add a row.
Status counted(SchemaChanger& db) {
  // The sleep keeps the step's transaction open long enough for the other nodes' opens to overlap
  // it.
  return db.run("CREATE TABLE IF NOT EXISTS runs (n INTEGER); INSERT INTO runs VALUES (1);"
                "SELECT pg_sleep(0.2);");
}

TEST(SchemaUpgradePg, NodesStartingTogetherUpgradeOnce) {
  std::string url = unversioned_database();
  std::vector<Migration> steps(migrations().begin(), migrations().end());
  steps.push_back({"counted", counted});
  std::vector<std::future<bool>> nodes;
  // Four opens at once, each with the extra counted step and a 20 second limit. The futures hold
  // references to url and steps, which outlive them.
  for (int i = 0; i < 4; ++i) {
    nodes.push_back(std::async(std::launch::async, [&] {
      auto opened = PostgresConnection::open(url, 20s, steps);
      EXPECT_TRUE(opened) << opened.error();
      return bool(opened);
    }));
  }
  for (auto& node : nodes) EXPECT_TRUE(node.get());
  RawDb raw(url);
  // One row in runs means exactly one node ran the counted step; the others found the database
  // already at kLatest + 1.
  EXPECT_EQ(raw.number("SELECT count(*) FROM runs"), 1);
  EXPECT_EQ(raw.number("SELECT version FROM schema_version"), kLatest + 1);
  EXPECT_EQ(raw.number("SELECT count(*) FROM members"), 4);
}

}  // namespace
}  // namespace tamber::service
