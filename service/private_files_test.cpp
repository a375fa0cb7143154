#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "service/test_client.h"
#include "service/test_server.h"

namespace tamber::service {
namespace {

using testing::Client;
using testing::TempDir;
using testing::TestServer;

unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Restores the process's umask when the test ends.
struct Umask {
  explicit Umask(mode_t mask) : old(::umask(mask)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

// Whatever the umask, no other local user can read the rooms: the folder the
// service makes is 0700, the database and the files beside it 0600.
TEST(PrivateFiles, TheDatabaseIsReadableByTheServiceAlone) {
  Umask open_umask(0);
  TempDir dir;
  const std::string folder = dir.path() + "/made/here";
  const std::string db = folder + "/rooms.db";
  {
    TestServer server(TestServer::quiet_options(), db);
    Client(server.port()).create();  // the engine's -wal and -shm files now exist
    EXPECT_EQ(mode_of(folder), 0700u);
    for (const std::string suffix : {"", "-wal", "-shm", ".lock"}) {
      EXPECT_EQ(mode_of(db + suffix), 0600u) << suffix;
    }
  }
}

TEST(PrivateFiles, FilesLeftReadableByAnEarlierVersionAreRestricted) {
  Umask open_umask(0);
  TempDir dir;
  const std::string db = dir.path() + "/rooms.db";
  // A folder that was there already is the operator's to set.
  ::chmod(dir.path().c_str(), 0755);
  {
    TestServer server(TestServer::quiet_options(), db);
    Client(server.port()).create();
  }
  for (const std::string suffix : {"", "-wal", "-shm", ".lock"}) {
    std::ofstream(db + suffix, std::ios::app).close();
    ::chmod((db + suffix).c_str(), 0644);
  }
  TestServer server(TestServer::quiet_options(), db);
  Client(server.port()).create();
  for (const std::string suffix : {"", "-wal", "-shm", ".lock"}) {
    EXPECT_EQ(mode_of(db + suffix), 0600u) << suffix;
  }
  EXPECT_EQ(mode_of(dir.path()), 0755u);
}

}  // namespace
}  // namespace tamber::service
