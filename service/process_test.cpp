/*
 * Runs the built tamber-service executable as a child and checks what an operator sees: the ready
 * line, exit statuses, the default data folder, durability across SIGKILL, descriptor limits,
 * trusted-range warnings and the SQLite file lock. ServiceProcess spawns the child with its
 * standard output on a pipe, and each test reads the ready line before making any request.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "service/test_client.h"
#include "service/test_server.h"

extern char** environ;

namespace tamber::service {
namespace {

using nlohmann::json;
using testing::Client;

// The tamber-service executable as an operator runs it.
class ServiceProcess {
 public:
  // With max_files the executable runs under `ulimit -n`, and its standard
  // error goes to err_path when given.
  explicit ServiceProcess(std::vector<std::string> args, std::vector<std::string> env = {},
                          int max_files = 0, const std::string& err_path = "") {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is captured; standard error stays the test's own unless err_path sends
    // it to a file.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (!err_path.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    args.insert(args.begin(), TAMBER_SERVICE_BIN);
    std::string program = TAMBER_SERVICE_BIN;
    if (max_files > 0) {
      // With max_files 40 the arguments become sh, -c, the script, the executable, then the rest.
      // Inside the script $0 is the executable and $@ the rest, so exec replaces the shell and the
      // service runs under the new limit.
      args.insert(args.begin(), {"-c", "ulimit -n " + std::to_string(max_files) + " && exec \"$0\" \"$@\""});
      args.insert(args.begin(), "sh");
      program = "/bin/sh";
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (auto& e : env) env_text.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
  }
  ~ServiceProcess() {
    // A child still running when the test ends is killed and reaped. wait() sets pid_ to -1, so a
    // child already waited for is skipped here.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_) std::fclose(out_);
  }

  std::string line() {
    char buf[512];
    // Reads one line of at most 511 characters; end of file or an error gives an empty string.
    if (!std::fgets(buf, sizeof buf, out_)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string rest() {
    std::string s;
    char buf[4096];
    // Reads until end of file, which comes only when the child has closed its standard output,
    // normally by exiting.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out_)) > 0;) s.append(buf, n);
    return s;
  }

  // The port from the ready line; 0 when the line is not the expected one.
  std::uint16_t ready() {
    std::smatch m;
    std::string l = line();
    // The whole line must match, so any other first line, including the empty one at end of file,
    // yields port 0, which the tests assert against.
    if (!std::regex_match(l, m, std::regex("^listening on http://127\\.0\\.0\\.1:(\\d+)$"))) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
  }

  void signal(int sig) { ::kill(pid_, sig); }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

std::vector<std::string> base_args(const std::string& db) {
  return {"--listen", "127.0.0.1:0", "--db", db, "--quiet"};
}

TEST(ServiceProcess, PrintsReadyLineAndStopsCleanlyOnSigterm) {
  testing::TempDir dir;
  // Each signal gets a fresh process on the same database, and each must end in a normal exit with
  // status 0, not in death by the signal.
  for (int sig : {SIGTERM, SIGINT}) {
    ServiceProcess p(base_args(dir.path() + "/rooms.db"));
    auto port = p.ready();
    ASSERT_NE(port, 0);
    EXPECT_EQ(testing::call(port, "GET", "/healthz").status, 200);
    p.signal(sig);
    int status = p.wait();
    EXPECT_TRUE(WIFEXITED(status)) << sig;
    EXPECT_EQ(WEXITSTATUS(status), 0) << sig;
  }
}

TEST(ServiceProcess, HelpAndBadArguments) {
  {
    ServiceProcess p({"--help"});
    std::string text = p.rest();
    EXPECT_NE(text.find("--rate-per-minute"), std::string::npos);
    int status = p.wait();
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  {
    ServiceProcess p({"--bogus", "1"});
    // Bad arguments print nothing on standard output and exit with 2, unlike the status 1 of the
    // start-up failures below.
    EXPECT_EQ(p.rest(), "");  // errors go to standard error
    EXPECT_EQ(WEXITSTATUS(p.wait()), 2);
  }
}

TEST(ServiceProcess, DefaultDatabaseIsCreatedInTheDataFolder) {
  testing::TempDir dir;
  // No --db is given, so the database goes under the folder named by XDG_DATA_HOME, here the
  // temporary folder.
  ServiceProcess p({"--listen", "127.0.0.1:0", "--quiet"}, {"XDG_DATA_HOME=" + dir.path()});
  auto port = p.ready();
  ASSERT_NE(port, 0);
  Client(port).create();
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/app.tamber.widget/rooms.db"));
}

TEST(ServiceProcess, AcknowledgedWritesSurviveKill9) {
  // Both sync modes must keep a write the service answered with 200, even though the process is
  // killed with no chance to flush.
  for (const char* sync : {"normal", "full"}) {
    testing::TempDir dir;
    std::string db = dir.path() + "/rooms.db";
    std::string token;
    json acknowledged;
    {
      auto args = base_args(db);
      args.insert(args.end(), {"--sync", sync});
      ServiceProcess p(args);
      auto port = p.ready();
      ASSERT_NE(port, 0);
      Client client(port);
      token = client.create("Аня", "Свои")["token"];
      auto reply = client.send("PATCH", "/api/profile", json{{"status", "away"}, {"text", "ушла"}}, token);
      ASSERT_EQ(reply.status, 200);
      acknowledged = reply.json();
      p.signal(SIGKILL);
      int status = p.wait();
      ASSERT_TRUE(WIFSIGNALED(status));
    }
    ServiceProcess again(base_args(db));
    auto port = again.ready();
    ASSERT_NE(port, 0);
    auto room = Client(port).send("GET", "/api/room", std::nullopt, token);
    ASSERT_EQ(room.status, 200) << sync;
    // The room after restart must equal the PATCH reply exactly, so nothing acknowledged may be
    // lost or altered.
    EXPECT_EQ(room.json(), acknowledged) << sync;
  }
}

TEST(ServiceProcess, BusyPortIsReportedNotIgnored) {
  testing::TempDir dir;
  ServiceProcess first(base_args(dir.path() + "/a.db"));
  auto port = first.ready();
  ASSERT_NE(port, 0);
  // The second process asks for the port the first holds, on a different database file, so only
  // the busy port can stop it.
  ServiceProcess second({"--listen", "127.0.0.1:" + std::to_string(port), "--db", dir.path() + "/b.db"});
  EXPECT_EQ(second.rest(), "");
  int status = second.wait();
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(ServiceProcess, RunningOutOfDescriptorsNeitherSpinsNorStopsServing) {
  testing::TempDir dir;
  std::string err = dir.path() + "/err.log";
  // A limit of 40 descriptors against 80 held connections makes accept fail while they are open.
  // Standard error goes to a file so the failures can be counted.
  ServiceProcess p(base_args(dir.path() + "/rooms.db"), {}, 40, err);
  auto port = p.ready();
  ASSERT_NE(port, 0);
  std::vector<int> held;
  for (int i = 0; i < 80; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    held.push_back(fd);
  }
  ::usleep(1000 * 1000);
  for (int fd : held) ::close(fd);
  EXPECT_EQ(testing::call(port, "GET", "/healthz").status, 200);
  p.signal(SIGTERM);
  EXPECT_EQ(WEXITSTATUS(p.wait()), 0);

  std::ifstream log(err);
  int failures = 0;
  for (std::string line; std::getline(log, line);) failures += line.starts_with("accept failed");
  EXPECT_GT(failures, 0) << "the descriptor limit was never reached";
  // A retry loop without a pause logs thousands of lines in that second.
  EXPECT_LT(failures, 100);
}

// Under a low descriptor limit, one client's idle connections neither run
// the service out of descriptors nor keep an honest client waiting.
TEST(ServiceProcess, IdleConnectionsOfOneClientLeaveRoomForOthers) {
  testing::TempDir dir;
  std::string err = dir.path() + "/err.log";
  auto args = base_args(dir.path() + "/rooms.db");
  args.insert(args.end(), {"--max-connections-per-client", "20"});
  ServiceProcess p(args, {}, 64, err);
  auto port = p.ready();
  ASSERT_NE(port, 0);
  std::vector<int> held;
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    held.push_back(fd);
  }
  ::usleep(300 * 1000);
  EXPECT_EQ(testing::call(port, "GET", "/healthz").status, 200);
  for (int fd : held) ::close(fd);
  p.signal(SIGTERM);
  EXPECT_EQ(WEXITSTATUS(p.wait()), 0);
  std::ifstream log(err);
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("accept failed"), std::string::npos) << text;
}

TEST(ServiceProcess, ATrustedRangeWiderThanAPrivateNetworkIsWarnedOf) {
  testing::TempDir dir;
  std::string err = dir.path() + "/err.log";
  auto args = base_args(dir.path() + "/rooms.db");
  args.insert(args.end(), {"--trust-proxy", "127.0.0.1,::1,10.0.0.0/8,fc00::/7", "--trust-proxy", "0.0.0.0/0",
                           "--trust-proxy", "::/1"});
  ServiceProcess p(args, {}, 0, err);
  ASSERT_NE(p.ready(), 0);
  std::ifstream log(err);
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "tamber-service: warning: --trust-proxy 0.0.0.0/0 is wider than any private network: anyone in it can "
            "name any client address in X-Forwarded-For and so pick their own rate-limit budget\n"
            "tamber-service: warning: --trust-proxy ::/1 is wider than any private network: anyone in it can "
            "name any client address in X-Forwarded-For and so pick their own rate-limit budget\n");
}

TEST(ServiceProcess, ASecondProcessOnTheSameSqliteFileIsRefused) {
  testing::TempDir dir;
  std::string db = dir.path() + "/rooms.db";
  std::string err = dir.path() + "/err.log";
  ServiceProcess first(base_args(db));
  ASSERT_NE(first.ready(), 0);
  {
    ServiceProcess second(base_args(db), {}, 0, err);
    EXPECT_EQ(second.rest(), "");
    // The refused process exits with 1 before any ready line. Its standard error carries the
    // lock's message behind the service's prefix.
    EXPECT_EQ(WEXITSTATUS(second.wait()), 1);
  }
  std::ifstream log(err);
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "tamber-service: database " + db +
                      " is in use by another tamber-service; run one process per SQLite file, "
                      "or share a PostgreSQL database between several\n");
  // Once the first has gone, the file is free again.
  first.signal(SIGTERM);
  first.wait();
  // The lock goes with the first process, so a third process on the same file starts.
  ServiceProcess third(base_args(db));
  EXPECT_NE(third.ready(), 0);
}

}  // namespace
}  // namespace tamber::service
