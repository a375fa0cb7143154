/*
 * Exercises backup_sqlite and the backup command against real SQLite files. One test runs the
 * service binary as a separate process while a live test server takes writes, then starts a second
 * server on the copy and checks that everything acknowledged before the command began is still
 * there. Another passes inputs that must be refused and checks that no partial or destination file
 * is left behind. A third uses the before_naming hook to put a file at the destination and checks
 * that this file survives. Writers shares its atomics and its mutex-guarded room list between its
 * own threads and the test thread.
 */
#include "service/backup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "service/storage.h"
#include "service/test_client.h"
#include "service/test_server.h"

namespace tamber::service {
namespace {

using nlohmann::json;
using testing::Client;
using testing::TempDir;
using testing::TestServer;

// Opens read-only and returns the first row of the integrity check; if there is no row it returns
// an empty string, which fails any comparison with "ok".
std::string integrity(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr);
  std::string out = sqlite3_step(s) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) : "";
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// The operator's command, as a separate process: the running service holds
// the database's lock file all along.
int backup_command(const std::string& db, const std::string& destination, const std::string& log) {
  // Both paths are single-quoted for the shell, and stdout and stderr both go to the log, which
  // the test prints when the exit code is not 0.
  std::string command = std::string(TAMBER_SERVICE_BIN) + " backup --db '" + db + "' '" + destination +
                        "' >'" + log + "' 2>&1";
  int status = std::system(command.c_str());
  // A process that did not exit normally, for example one killed by a signal, yields -1, which
  // never equals the expected 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Members who keep changing their message to the next number, and newcomers
// who keep creating rooms, each noting what the service acknowledged.
struct Writers {
  explicit Writers(std::uint16_t port) : client(port) {
    // Three members, each in a room of its own; acknowledged[i] tracks tokens[i], so the arrays
    // must stay the same length.
    for (int i = 0; i < 3; ++i) tokens.push_back(client.create("Писатель")["token"].get<std::string>());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      threads.emplace_back([this, i] {
        // n only grows, so a writer's acknowledged number is a lower bound on what the database
        // holds for that member from then on.
        for (int n = 1; !stop; ++n) {
          auto r = client.send("PATCH", "/api/profile", json{{"text", std::to_string(n)}}, tokens[i]);
          // Only successful answers move the mark; a failed request leaves the previous number in
          // place.
          if (r.status == 200 || r.status == 204) acknowledged[i] = n;
        }
      });
    }
    threads.emplace_back([this] {
      while (!stop) {
        // Only 201 answers count as created rooms; their tokens are appended under the mutex
        // because the test thread reads the list concurrently.
        auto r = client.send("POST", "/api/rooms", json{{"name", "Новый"}, {"title", "Комната"}});
        if (r.status != 201) continue;
        std::lock_guard lock(mutex);
        created.push_back(r.json()["token"].get<std::string>());
      }
    });
  }
  ~Writers() { finish(); }
  // Sets stop, then joins; a second call does nothing, since threads that were already joined are
  // no longer joinable.
  void finish() {
    stop = true;
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  std::vector<int> acknowledged_now() const {
    return {acknowledged[0].load(), acknowledged[1].load(), acknowledged[2].load()};
  }
  std::vector<std::string> created_now() {
    std::lock_guard lock(mutex);
    return created;
  }

  Client client;
  std::vector<std::string> tokens;
  std::atomic<int> acknowledged[3] = {0, 0, 0};
  std::mutex mutex;
  std::vector<std::string> created;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
};

TEST(Backup, ACopyTakenWhileWritersRunRestoresEverythingAcknowledgedBeforeIt) {
  TestServer server;
  TempDir backups;
  const std::string copy = backups.path() + "/rooms-backup.db";
  Writers writers(server.port());
  // Waits for more than 20 acknowledged writes from the third member, so that the copy is taken
  // while traffic is running.
  ASSERT_TRUE(testing::wait_until([&] { return writers.acknowledged_now()[2] > 20; }, std::chrono::seconds(20)));
  // Taken before the command starts, so each recorded value was committed before the copy's read
  // transaction began.
  auto before_numbers = writers.acknowledged_now();
  auto before_rooms = writers.created_now();
  ASSERT_EQ(backup_command(server.db_path(), copy, backups.path() + "/log"), 0)
      << read_file(backups.path() + "/log");
  auto during = writers.acknowledged_now();
  writers.finish();
  EXPECT_NE(read_file(backups.path() + "/log").find("backed up"), std::string::npos);
  // The writers went on while the copy was taken: it did not stop them.
  EXPECT_GT(during[0] + during[1] + during[2], before_numbers[0] + before_numbers[1] + before_numbers[2]);

  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // backup_sqlite creates the partial file with mode 0600, and the rename keeps that mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(copy + ".partial"));

  // Restored as the README says: the copy becomes the database of a service
  // started on it.
  TempDir restored;
  const std::string db = restored.path() + "/rooms.db";
  std::filesystem::copy_file(copy, db);
  EXPECT_EQ(integrity(db), "ok");
  TestServer again(TestServer::quiet_options(), db);
  Client client(again.port());
  // The kept value may exceed the one recorded before the backup, because writes went on while the
  // copy ran; it may never be lower.
  for (std::size_t i = 0; i < writers.tokens.size(); ++i) {
    auto room = client.send("GET", "/api/room", std::nullopt, writers.tokens[i]);
    ASSERT_EQ(room.status, 200);
    int kept = std::stoi(room.json()["members"][0]["text"].get<std::string>());
    EXPECT_GE(kept, before_numbers[i]) << "writer " << i;
  }
  ASSERT_FALSE(before_rooms.empty());
  for (const auto& token : before_rooms) {
    EXPECT_EQ(client.send("GET", "/api/room", std::nullopt, token).status, 200);
  }
}

TEST(Backup, RefusalsLeaveNoFileBehind) {
  TempDir dir;
  const std::string db = dir.path() + "/rooms.db";
  struct Case {
    const char* name;
    std::string source;
    std::string destination;
    const char* error;
  };
  std::ofstream(dir.path() + "/taken") << "keep me";
  std::ofstream(dir.path() + "/garbage.db") << "this is not a database, only text that is long enough to look like one";
  // The four cases are refused at different steps: a missing source, an existing destination, text
  // that is not a database (this fails during the copy, after the partial file exists), and a
  // PostgreSQL URL, which is refused first.
  const Case cases[] = {
      {"no database", dir.path() + "/missing.db", dir.path() + "/a", "no database at"},
      {"destination exists", dir.path() + "/garbage.db", dir.path() + "/taken", "never replaces"},
      {"not a database", dir.path() + "/garbage.db", dir.path() + "/b", "copying"},
      {"postgres", "postgresql://localhost/tamber", dir.path() + "/c", "pg_dump"},
  };
  for (const auto& c : cases) {
    auto r = backup_sqlite(c.source, c.destination);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    // Checked for every case, including the one that got far enough to create the partial file.
    EXPECT_FALSE(std::filesystem::exists(c.destination + ".partial")) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/a"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/b"));
  // open_existing never passes the create flag, so a missing source is never created as a side
  // effect.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing.db"));
  EXPECT_EQ(read_file(dir.path() + "/taken"), "keep me");
}

// A file that appears at the name after the check for one, while the copy
// is made, is kept: the copy is refused its name and goes.
TEST(Backup, AFileMadeAtTheNameMeanwhileIsNeverReplaced) {
  TempDir dir;
  const std::string db = dir.path() + "/rooms.db";
  {
    // A real database with one room, closed at the end of this scope before the backup opens it.
    auto storage = Storage::open(db, Durability::process_crash);
    ASSERT_TRUE(storage) << storage.error();
    ASSERT_TRUE((*storage)->create_room("t", "a", "hash", 100, 0));
  }
  const std::string destination = dir.path() + "/copy.db";
  bool placed = false;
  // The hook runs after the copy is checked and synced but before it is named, so the new file
  // appears after the up-front existence check.
  auto r = backup_sqlite(db, destination, [&] {
    std::ofstream(destination) << "someone else's file";
    placed = true;
  });
  ASSERT_TRUE(placed);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("never replaces"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(destination), "someone else's file");
  EXPECT_FALSE(std::filesystem::exists(destination + ".partial"));
  // Without anyone in the way, the same call names its copy.
  auto again = backup_sqlite(db, dir.path() + "/second.db", [] {});
  ASSERT_TRUE(again) << again.error();
  // The count comes from the single room created above.
  EXPECT_EQ(again->rooms, 1);
}

}  // namespace
}  // namespace tamber::service
