/*
 * Runs a throwaway PostgreSQL server for a test process. The constructor finds the installed
 * binaries, runs initdb into a fresh temporary folder and starts the server, and shared() keeps
 * one instance for the whole process. Each test gets its own schema through fresh_url. stop,
 * start, pause, resume and Frozen let tests cut, restart or silence the server or some of its
 * backends, by sending signals to pids found through /proc.
 */
#include "service/test_postgres.h"

#include "service/test_server.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tamber::service::testing {

std::string postgres_bin() {
  std::string best;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    auto bin = e.path() / "bin";
    // This keeps the greatest path by string comparison, so .../16/bin wins over .../15/bin.
    if (std::filesystem::exists(bin / "initdb") && bin.string() > best) best = bin.string();
  }
  if (best.empty()) throw std::runtime_error("no PostgreSQL server under /usr/lib/postgresql");
  return best;
}

pid_t spawn_as_server_user(std::vector<std::string> args, const std::string& log) {
  if (::geteuid() == 0) {
    // setpriv drops to nobody and execs the program, and posix_spawnp finds setpriv on PATH.
    args.insert(args.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  // stderr becomes a copy of stdout, so both streams go to the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

std::string admin_url(std::uint16_t port) {
  return "postgresql://postgres@127.0.0.1:" + std::to_string(port) + "/postgres";
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // Entries that are not processes have no stat file to read and are skipped.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold spaces, so read after the ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
  }
  return out;
}

TestPostgres& TestPostgres::shared() {
  // The server is built on the first call and destroyed when the process exits, which stops it and
  // removes its folder.
  static TestPostgres server;
  return server;
}

TestPostgres::TestPostgres() {
  bin_ = postgres_bin();
  auto base = std::filesystem::temp_directory_path() / "tamber-pg-XXXXXX";
  std::string pattern = base.string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // The folder goes to uid and gid 65534, which the error message calls nobody, so the server
  // running as that user can write in it.
  if (::geteuid() == 0 && ::chown(dir_.c_str(), 65534, 65534) != 0) {
    throw std::runtime_error("cannot hand " + dir_ + " to nobody");
  }
  pid_t init = spawn_as_server_user({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "postgres", "-A", "trust",
                      "--no-sync", "-E", "UTF8", "--locale=C"},
                     dir_ + "/initdb.log");
  int status = 0;
  ::waitpid(init, &status, 0);
  // An initdb that did not exit normally with 0 leaves the reason in its log.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("initdb failed; see " + dir_ + "/initdb.log");
  }
  port_ = free_loopback_port();
  start();
}

TestPostgres::~TestPostgres() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void TestPostgres::start() {
  // -k puts the Unix socket in the test folder, and listen_addresses keeps TCP on loopback only.
  pid_ = spawn_as_server_user({bin_ + "/postgres", "-D", dir_ + "/data", "-p", std::to_string(port_), "-k", dir_,
                "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c",
                "full_page_writes=off", "-c", "max_connections=200"},
               dir_ + "/postgres.log");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // This polls with a real connection every 50 ms for up to 30 s. start also runs after stop,
  // reusing the same data and port.
  while (std::chrono::steady_clock::now() < deadline) {
    PGconn* c = PQconnectdb(admin_url(port_).c_str());
    bool up = PQstatus(c) == CONNECTION_OK;
    PQfinish(c);
    if (up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("PostgreSQL did not start; see " + dir_ + "/postgres.log");
}

void TestPostgres::stop() {
  if (pid_ <= 0) return;
  signal_all(SIGCONT);  // a paused server would never get to shut down
  ::kill(pid_, SIGINT);  // fast shutdown: connections are cut, commits are kept
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // pid_ is reset so that a second stop, such as the destructor's, does nothing.
  pid_ = -1;
}

void TestPostgres::signal_all(int signal) {
  if (pid_ <= 0) return;
  // The postmaster first: stopped, it starts no new backend meanwhile.
  ::kill(pid_, signal);
  // The children are listed only after the postmaster has received the signal.
  for (pid_t child : children_of(pid_)) ::kill(child, signal);
}

TestPostgres::Frozen::Frozen(TestPostgres& server, const std::string& client) {
  PGconn* c = PQconnectdb(admin_url(server.port_).c_str());
  const char* values[] = {client.c_str()};
  PGresult* r = PQexecParams(c,
                             "SELECT pid FROM pg_stat_activity WHERE application_name = $1 "
                             "AND query NOT LIKE 'LISTEN%'",
                             1, nullptr, values, nullptr, nullptr, 0);
  // Only the backends that match at this moment are stopped, and if none match, count() stays 0.
  // The query column holds each backend's latest statement, which is how the LISTEN connection is
  // left out.
  for (int i = 0; i < PQntuples(r); ++i) pids_.push_back(std::stoi(PQgetvalue(r, i, 0)));
  PQclear(r);
  PQfinish(c);
  for (pid_t pid : pids_) ::kill(pid, SIGSTOP);
}

void TestPostgres::Frozen::thaw() {
  for (pid_t pid : pids_) ::kill(pid, SIGCONT);
  // pids_ is cleared so that the destructor, after an explicit thaw, signals nothing.
  pids_.clear();
}

void TestPostgres::pause() { signal_all(SIGSTOP); }
void TestPostgres::resume() { signal_all(SIGCONT); }

std::string TestPostgres::fresh_url() {
  // The process id keeps names apart between test binaries sharing the server, and the counter
  // keeps them apart between calls: pid 4242's second call makes t4242_2.
  std::string schema = "t" + std::to_string(::getpid()) + "_" + std::to_string(++schemas_);
  PGconn* c = PQconnectdb(admin_url(port_).c_str());
  PGresult* r = PQexec(c, ("CREATE SCHEMA " + schema).c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error("cannot create schema " + schema);
  // %3D is an encoded '=', so libpq passes -csearch_path=<schema> as a server option and
  // unqualified table names resolve in that schema.
  return admin_url(port_) + "?options=-csearch_path%3D" + schema;
}

}  // namespace tamber::service::testing
