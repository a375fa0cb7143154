#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/test_client.h"
#include "service/test_server.h"

namespace tamber::service::testing {

// The newest PostgreSQL server's bin folder under /usr/lib/postgresql.
std::string postgres_bin();
// Starts a PostgreSQL program with its output appended to `log`. As root
// it runs as nobody (the server refuses root); setpriv execs it in place, so
// the pid is the program's own and signals reach it directly.
pid_t spawn_as_server_user(std::vector<std::string> args, const std::string& log);
// postgresql:// URL of the superuser's database on a loopback port.
std::string admin_url(std::uint16_t port);
// The processes a server started (its backends and helpers).
std::vector<pid_t> children_of(pid_t parent);

// A real PostgreSQL server for one test binary: initdb in a temporary folder,
// listening on a free loopback port with its socket in that folder. initdb
// refuses to run as root, so as root the server runs as `nobody`.
class TestPostgres {
 public:
  // Started on first use, stopped when the process ends.
  static TestPostgres& shared();
  ~TestPostgres();

  // A URL of a schema of its own, so each test starts from empty tables.
  std::string fresh_url();
  std::uint16_t port() const { return port_; }
  // Fast shutdown and start again on the same data and port.
  void stop();
  void start();
  // SIGSTOP, then SIGCONT, to the server and every process it started (the
  // backends serving open connections answer on their own otherwise): a
  // server that is there but silent.
  void pause();
  void resume();
  // The backends serving one client's statements (those connected with
  // application_name `client`), but not its LISTEN connection: stopped,
  // they leave the client's calls waiting while it still hears others'
  // changes. Resumed on destruction, and by stop().
  class Frozen {
   public:
    Frozen(TestPostgres& server, const std::string& client);
    ~Frozen() { thaw(); }
    void thaw();
    std::size_t count() const { return pids_.size(); }

   private:
    std::vector<pid_t> pids_;
  };

 private:
  TestPostgres();
  void signal_all(int signal);
  std::string dir_;
  std::string bin_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int schemas_ = 0;
};

// Two nodes on one fresh database, as behind a proxy.
struct TwoNodes {
  explicit TwoNodes(Options options = TestServer::quiet_options())
      : db(TestPostgres::shared().fresh_url()), a(options, db), b(options, db) {}
  std::string db;
  TestServer a;
  TestServer b;
  Client on_a{a.port()};
  Client on_b{b.port()};
};

}  // namespace tamber::service::testing
