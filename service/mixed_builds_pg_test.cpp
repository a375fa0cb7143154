#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "service/test_client.h"
#include "service/test_postgres.h"
#include "service/test_server.h"

extern char** environ;

namespace tamber::service {
namespace {

using nlohmann::json;
using namespace std::chrono;
using testing::Client;
using testing::TestPostgres;
using testing::wait_until;

// A tamber-service executable run as an operator runs it: this build's, or
// the release before's (scripts/build_release_before.sh). Both run on the
// real clock, which decides when an invite one node made expires for the
// other.
class Node {
 public:
  static std::string release_before() { return TAMBER_RELEASE_BEFORE_BIN; }

  Node(const std::string& binary, const std::string& db, const std::string& log,
       std::vector<std::string> more = {})
      : port_(testing::free_loopback_port()) {
    std::vector<std::string> args = {binary, "--listen", "127.0.0.1:" + std::to_string(port_), "--db", db,
                                     "--quiet", "--rate-per-minute", "0", "--enroll-per-hour", "0"};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + binary);
  }
  ~Node() { stop(); }

  std::uint16_t port() const { return port_; }
  bool answers() const {
    try {
      return testing::call(port_, "GET", "/healthz").status == 200;
    } catch (const std::exception&) {
      return false;  // not listening yet
    }
  }
  // SIGTERM, as a rolling upgrade takes a node out.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

bool routed(const std::string& token) { return token.find('.') != std::string::npos; }

// A room created through `node`: whether its token is `routed`, kept in `out`.
bool created_with(const Client& node, bool routed_token, json& out) {
  auto r = node.send("POST", "/api/rooms", json{{"name", "Первая"}, {"title", "Своя"}});
  if (r.status != 201) return false;
  out = r.json();
  return routed(out["token"]) == routed_token;
}

// One node of this build and one of the release before on one database, as
// during a rolling upgrade: a member enrolled on either is served by both,
// whichever node each call reaches, and this build issues tokens the older
// one cannot read only once no such node is left.
TEST(MixedBuilds, MembersEnrolledOnEitherBuildAreServedByBoth) {
  if (!std::filesystem::exists(Node::release_before())) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "no " << Node::release_before() << "; run scripts/build_release_before.sh";
    GTEST_SKIP() << "no " << Node::release_before() << "; run scripts/build_release_before.sh";
  }
  const std::string db = TestPostgres::shared().fresh_url();
  testing::TempDir dir;
  Node current(TAMBER_SERVICE_BIN, db, dir.path() + "/current.log", {"--service-enroll-per-hour", "0"});
  ASSERT_TRUE(wait_until([&] { return current.answers(); }, seconds(20)))
      << "this build did not start; see " << dir.path() << "/current.log";
  Node older(Node::release_before(), db, dir.path() + "/older.log");
  ASSERT_TRUE(wait_until([&] { return older.answers(); }, seconds(20)))
      << "the older build did not start; see " << dir.path() << "/older.log";
  Client on_current(current.port()), on_older(older.port());
  // Once the older node listens for changes, this build's tokens carry no key.
  json kept;
  ASSERT_TRUE(wait_until([&] { return created_with(on_current, false, kept); }, seconds(20)))
      << "this build kept issuing routed tokens beside the older one: " << kept.dump();

  struct Order {
    const char* name;
    const Client* enrol;
    const Client* other;
  };
  for (const Order order : {Order{"enrolled on this build", &on_current, &on_older},
                            Order{"enrolled on the older build", &on_older, &on_current}}) {
    SCOPED_TRACE(order.name);
    json owner = order.enrol->create("Аня", "Смешанная");
    std::string owner_token = owner["token"];
    ASSERT_FALSE(routed(owner_token));
    long long revision = owner["room"]["revision"];
    // Polled through the other node.
    auto seen = order.other->send("GET", "/api/room", std::nullopt, owner_token);
    ASSERT_EQ(seen.status, 200) << seen.body;
    EXPECT_EQ(seen.json()["id"], owner["room"]["id"]);
    // A change through the other node reaches a poll on the first.
    auto patched = order.other->send("PATCH", "/api/profile", json{{"text", "через другой"}}, owner_token);
    ASSERT_EQ(patched.status, 200) << patched.body;
    EXPECT_TRUE(wait_until([&] {
      auto r = order.enrol->send("GET", "/api/room?since=" + std::to_string(revision), std::nullopt, owner_token);
      return r.status == 200 && r.json()["members"][0]["text"] == "через другой";
    }, seconds(10)));
    // An invite made through the other node admits through the first, and
    // the new member is served by both.
    auto invite = order.other->send("POST", "/api/invite", std::nullopt, owner_token);
    ASSERT_EQ(invite.status, 201) << invite.body;
    auto joined = order.enrol->send("POST", "/api/join", json{{"name", "Боря"}, {"invite", invite.json()["invite"]}});
    ASSERT_EQ(joined.status, 201) << joined.body;
    std::string friend_token = joined.json()["token"];
    for (const Client* node : {order.enrol, order.other}) {
      EXPECT_EQ(node->send("GET", "/api/room", std::nullopt, friend_token).status, 200);
    }
    // Leaving through the other node ends the session on both; the owner stays.
    ASSERT_EQ(order.other->send("DELETE", "/api/membership", std::nullopt, friend_token).status, 204);
    for (const Client* node : {order.enrol, order.other}) {
      EXPECT_TRUE(wait_until([&] { return node->send("GET", "/api/room", std::nullopt, friend_token).status == 401; },
                             seconds(10)));
      auto room = node->send("GET", "/api/room", std::nullopt, owner_token);
      ASSERT_EQ(room.status, 200);
      EXPECT_EQ(room.json()["members"].size(), 1u);
    }
  }

  // The older node leaves: tokens carry their routing key again, and every
  // member enrolled meanwhile keeps their room.
  older.stop();
  json later;
  ASSERT_TRUE(wait_until([&] { return created_with(on_current, true, later); }, seconds(20)))
      << "no routed token once the older node left";
  EXPECT_EQ(on_current.send("GET", "/api/room", std::nullopt, kept["token"]).status, 200);
  EXPECT_EQ(on_current.send("GET", "/api/room", std::nullopt, later["token"]).status, 200);
}

}  // namespace
}  // namespace tamber::service
