/*
 * SQLite counterpart of the upgrade tests. Each test runs once per earlier build's script, loaded
 * into a file in a temporary directory. A separate sqlite3 handle inspects that file. Beyond the
 * kept rows, the tests check the dropped used column, the activity backfill, the index and WAL
 * mode. They also check that a second open changes no byte, that a newer version leaves the file
 * byte for byte as it was, that a failing step is rolled back and can be mended, and that a new
 * database reaches the latest version.
 */
#include "service/schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "service/schema_fixture.h"
#include "service/sqlite_connection.h"
#include "service/test_server.h"

namespace tamber::service {
namespace {

using testing::TempDir;
using testing::TestServer;

// Plain SQLite, beside the service's own connection, as an operator's tool
// would see the file.
class RawDb {
 public:
  explicit RawDb(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    // ASSERT returns only from exec on failure; the calling test carries on.
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
  }
  long long number(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
    // -1 when the statement yields no row, so a failed query fails the comparison.
    long long n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const int kLatest = static_cast<int>(migrations().size());

struct Earlier {
  const char* fixture;
  long long invites_kept;  // the used one of the first build goes
};

// Makes gtest print the fixture name for a failing parameter, instead of the struct's bytes.
void PrintTo(const Earlier& earlier, std::ostream* out) { *out << earlier.fixture; }

class SchemaUpgrade : public ::testing::TestWithParam<Earlier> {
 protected:
  std::string load() {
    std::string path = dir.path() + "/rooms.db";
    // Each test gets its own file in its own directory, filled by running the whole script.
    RawDb(path).exec(testing::schema_fixture(GetParam().fixture));
    return path;
  }
  TempDir dir;
};

TEST_P(SchemaUpgrade, KeepsEveryRowAndServesThem) {
  std::string path = load();
  {
    auto opened = SqliteConnection::open(path, Durability::process_crash);
    ASSERT_TRUE(opened) << opened.error();
  }
  RawDb raw(path);
  EXPECT_EQ(raw.number("PRAGMA user_version"), kLatest);
  EXPECT_EQ(raw.number("SELECT count(*) FROM rooms"), 2);
  EXPECT_EQ(raw.number("SELECT count(*) FROM members"), 4);
  EXPECT_EQ(raw.number("SELECT count(*) FROM invites"), GetParam().invites_kept);
  EXPECT_EQ(raw.number("SELECT count(*) FROM pragma_table_info('invites') WHERE name = 'used'"), 0);
  // After the upgrade no room may have active at 0. Step 2 stamps pre-activity rooms with the
  // upgrade time.
  EXPECT_EQ(raw.number("SELECT count(*) FROM rooms WHERE active = 0"), 0);
  EXPECT_EQ(raw.number("SELECT count(*) FROM sqlite_master WHERE name = 'rooms_active'"), 1);
  // The comparison yields 1 only when the file is left in WAL journal mode after opening.
  EXPECT_EQ(raw.number("SELECT journal_mode = 'wal' FROM pragma_journal_mode"), 1);

  auto options = TestServer::quiet_options();
  options.room_idle_days = 0;  // the fixture's rooms are older than the test's clock allows
  TestServer server(options, path);
  testing::expect_fixture_served(server.port());
}

TEST_P(SchemaUpgrade, AnUpgradedDatabaseOpensAgainUnchanged) {
  std::string path = load();
  ASSERT_TRUE(SqliteConnection::open(path, Durability::process_crash));
  // The truncating checkpoint moves everything from the WAL into the main file. Only then does
  // bytes_of see every write, and the second open must leave the bytes identical.
  RawDb(path).exec("PRAGMA wal_checkpoint(TRUNCATE)");
  std::string before = bytes_of(path);
  ASSERT_TRUE(SqliteConnection::open(path, Durability::process_crash));
  RawDb(path).exec("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(bytes_of(path), before);
}

TEST_P(SchemaUpgrade, ANewerDatabaseIsRefusedUntouched) {
  std::string path = load();
  ASSERT_TRUE(SqliteConnection::open(path, Durability::process_crash));
  {
    RawDb raw(path);
    // The version is set past the latest and checkpointed, so the snapshot below already holds it.
    raw.exec("PRAGMA user_version = " + std::to_string(kLatest + 1));
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::string before = bytes_of(path);
  auto opened = SqliteConnection::open(path, Durability::process_crash);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("version " + std::to_string(kLatest + 1)), std::string::npos)
      << opened.error();
  EXPECT_NE(opened.error().find("(" + std::to_string(kLatest) + ")"), std::string::npos)
      << opened.error();
  EXPECT_EQ(bytes_of(path), before);

  // The service says the same and starts nothing.
  auto options = TestServer::quiet_options();
  options.db_path = path;
  testing::FakeClock clock;
  // Opening the service on the same file fails too, with an error mentioning a newer build.
  auto service = Service::open(options, clock);
  ASSERT_FALSE(service);
  EXPECT_NE(service.error().find("newer"), std::string::npos) << service.error();
}

// A step that does part of its work and then fails: nothing of it stays,
// and the steps before it do.
Status half_done(SchemaChanger& db) {
  if (auto s = db.run("CREATE TABLE extra (n INTEGER); INSERT INTO extra VALUES (1);"); !s) return s;
  // The members are deleted before the failing insert. A count of 4 afterwards shows this
  // statement was undone with the rest of the step.
  return db.run("DELETE FROM members; INSERT INTO missing VALUES (1);");
}

TEST_P(SchemaUpgrade, AStepThatFailsHalfWayLeavesNothingOfIt) {
  std::string path = load();
  std::vector<Migration> steps(migrations().begin(), migrations().end());
  steps.push_back({"a broken step", half_done});
  auto opened = SqliteConnection::open(path, Durability::process_crash, steps);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("version " + std::to_string(kLatest + 1) + " (a broken step)"),
            std::string::npos)
      << opened.error();
  RawDb raw(path);
  EXPECT_EQ(raw.number("PRAGMA user_version"), kLatest);
  EXPECT_EQ(raw.number("SELECT count(*) FROM sqlite_master WHERE name = 'extra'"), 0);
  EXPECT_EQ(raw.number("SELECT count(*) FROM members"), 4);
  // Mended, the same database goes on from where it stopped.
  steps.back() = {"a mended step", [](SchemaChanger& db) { return db.run("CREATE TABLE extra (n INTEGER)"); }};
  // The database is at kLatest, so only the mended last step runs, bringing user_version to
  // kLatest + 1.
  ASSERT_TRUE(SqliteConnection::open(path, Durability::process_crash, steps));
  EXPECT_EQ(raw.number("PRAGMA user_version"), kLatest + 1);
}

// Both scripts end with 2 invites. The first build's used invite is deleted and the unversioned
// build has none.
INSTANTIATE_TEST_SUITE_P(EarlierBuilds, SchemaUpgrade,
                         ::testing::Values(Earlier{"sqlite-first", 2}, Earlier{"sqlite-unversioned", 2}),
                         [](const auto& info) {
                           std::string name = info.param.fixture;
                           return name == "sqlite-first" ? std::string("FirstBuild")
                                                         : std::string("LastUnversionedBuild");
                         });

TEST(SchemaNew, ANewDatabaseGetsEveryStep) {
  TempDir dir;
  std::string path = dir.path() + "/rooms.db";
  ASSERT_TRUE(SqliteConnection::open(path, Durability::process_crash));
  RawDb raw(path);
  EXPECT_EQ(raw.number("PRAGMA user_version"), kLatest);
  EXPECT_EQ(raw.number("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 3);
}

}  // namespace
}  // namespace tamber::service
