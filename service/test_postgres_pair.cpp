/*
 * Builds a primary and a streaming standby for a failover test. The constructor runs initdb,
 * starts the primary, copies it with pg_basebackup into a standby, and waits until the primary
 * reports the wanted replication state. Tests then kill the primary, promote the standby, wait for
 * replay or freeze the WAL senders, using signals and SQL sent by scalar over fresh connections.
 * Both servers live in one temporary folder, with their logs beside their data folders. The
 * destructor stops whatever is still running and removes the folder.
 */
#include "service/test_postgres_pair.h"

#include <libpq-fe.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "service/test_postgres.h"
#include "service/test_server.h"

namespace tamber::service::testing {
namespace {

void run(std::vector<std::string> args, const std::string& log) {
  pid_t pid = spawn_as_server_user(std::move(args), log);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Any exit other than a normal 0, including death by a signal, throws.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("failed; see " + log);
}

// The first column of the first row of `sql` on the server, or "" on failure.
std::string scalar(std::uint16_t port, const char* sql) {
  // connect_timeout keeps each poll against a stopped or dead server to about two seconds.
  PGconn* c = PQconnectdb((admin_url(port) + "?connect_timeout=2").c_str());
  std::string out;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql);
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

}  // namespace

TestPostgresPair::TestPostgresPair(Replication replication) : replication_(replication) {
  bin_ = postgres_bin();
  auto base = std::filesystem::temp_directory_path() / "tamber-pg-pair-XXXXXX";
  std::string pattern = base.string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  if (::geteuid() == 0 && ::chown(dir_.c_str(), 65534, 65534) != 0) {
    throw std::runtime_error("cannot hand " + dir_ + " to nobody");
  }
  // initdb's trust rules admit replication connections from loopback too.
  run({bin_ + "/initdb", "-D", dir_ + "/primary", "-U", "postgres", "-A", "trust", "--no-sync",
       "-E", "UTF8", "--locale=C"},
      dir_ + "/initdb.log");
  primary_port_ = free_loopback_port();
  start(dir_ + "/primary", primary_port_, true, primary_);
  // -R writes standby settings that point at the primary, and -X stream also copies the WAL
  // produced during the backup.
  run({bin_ + "/pg_basebackup", "-D", dir_ + "/standby", "-h", "127.0.0.1", "-p",
       std::to_string(primary_port_), "-U", "postgres", "-R", "-X", "stream", "--no-sync"},
      dir_ + "/basebackup.log");
  standby_port_ = free_loopback_port();
  start(dir_ + "/standby", standby_port_, false, standby_);
  // Until the standby streams, commits on the primary would wait for it.
  const char* wanted = replication_ == Replication::synchronous ? "sync" : "async";
  // The wait ends when the standby's sync_state reads "sync" or "async" as chosen. Until the
  // standby connects there is no row, and scalar gives "".
  bool streaming = wait_until([&] {
    return scalar(primary_port_, "SELECT sync_state FROM pg_stat_replication") == wanted;
  }, std::chrono::seconds(30));
  if (!streaming) throw std::runtime_error(std::string("the standby never became ") + wanted + "; see " + dir_);
}

TestPostgresPair::~TestPostgresPair() {
  // stop does nothing for a pid that is already -1, as it is after kill_primary.
  stop(primary_);
  stop(standby_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TestPostgresPair::url() const {
  // libpq tries the hosts in order and keeps the first that accepts writes, so after a promotion
  // the same URL reaches the former standby.
  return "postgresql://postgres@127.0.0.1:" + std::to_string(primary_port_) + ",127.0.0.1:" +
         std::to_string(standby_port_) + "/postgres?target_session_attrs=read-write";
}

void TestPostgresPair::start(const std::string& data, std::uint16_t port, bool primary, pid_t& pid) {
  std::vector<std::string> args = {bin_ + "/postgres", "-D", data, "-p", std::to_string(port),
                                   "-k", dir_, "-c", "listen_addresses=127.0.0.1", "-c",
                                   "fsync=off", "-c", "max_connections=100"};
  if (primary) {
    // Given on the command line, not written to the data folder: the standby
    // copied from it must not wait for a standby of its own once promoted.
    for (const char* setting : {"wal_level=replica", "max_wal_senders=4", "synchronous_commit=on"}) {
      args.insert(args.end(), {"-c", setting});
    }
    // With '*', any connected standby can be the synchronous one, and commits wait for its
    // acknowledgement.
    if (replication_ == Replication::synchronous) args.insert(args.end(), {"-c", "synchronous_standby_names=*"});
  }
  // Each log path is the data folder's path plus .log, so primary.log sits beside primary.
  pid = spawn_as_server_user(args, data + ".log");
  wait_ready(port);
}

void TestPostgresPair::wait_ready(std::uint16_t port) {
  if (!wait_until([&] { return scalar(port, "SELECT 1") == "1"; }, std::chrono::seconds(30))) {
    throw std::runtime_error("PostgreSQL did not start; see " + dir_);
  }
}

void TestPostgresPair::kill_primary() {
  if (primary_ <= 0) return;
  // A killed postmaster leaves its small System V segment behind; the seventh
  // line of postmaster.pid names it ("key id").
  int segment = -1;
  {
    std::ifstream pid_file(dir_ + "/primary/postmaster.pid");
    std::string line;
    for (int i = 0; i < 7 && std::getline(pid_file, line); ++i) {}
    // The line holds two numbers, and reading twice leaves the second one, the id, in segment:
    // "5432001 98306" gives 98306. A missing line leaves -1, and then nothing is removed.
    std::istringstream(line) >> std::ws >> segment >> segment;
  }
  // The children are listed before the kill, while they are still the postmaster's children.
  auto children = children_of(primary_);
  ::kill(primary_, SIGKILL);
  for (pid_t child : children) ::kill(child, SIGKILL);
  ::waitpid(primary_, nullptr, 0);
  primary_ = -1;
  // IPC_RMID removes the segment so that it does not outlive the test.
  if (segment >= 0) ::shmctl(segment, IPC_RMID, nullptr);
}

void TestPostgresPair::promote_standby() {
  // pg_promote with wait true returns t once promotion has finished within 30 seconds.
  if (scalar(standby_port_, "SELECT pg_promote(true, 30)") != "t") {
    throw std::runtime_error("the standby was not promoted; see " + dir_);
  }
}

void TestPostgresPair::wait_replicated() {
  bool caught_up = wait_until([&] {
    // The standby has caught up when its replayed position equals the primary's current WAL
    // position.
    return scalar(primary_port_, "SELECT replay_lsn = pg_current_wal_lsn() FROM pg_stat_replication") == "t";
  }, std::chrono::seconds(30));
  if (!caught_up) throw std::runtime_error("the standby did not catch up; see " + dir_);
}

void TestPostgresPair::hold_replication() {
  int held = 0;
  for (pid_t child : children_of(primary_)) {
    std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
    // cmdline holds the process title, which for a WAL sender contains "walsender".
    std::string title((std::istreambuf_iterator<char>(cmdline)), {});
    if (title.find("walsender") == std::string::npos) continue;
    ::kill(child, SIGSTOP);
    ++held;
  }
  if (held == 0) throw std::runtime_error("the primary has no WAL sender to hold; see " + dir_);
}

void TestPostgresPair::stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGINT);  // fast shutdown
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace tamber::service::testing
