/*
 * Runs a real nginx master in the foreground on a free loopback port as a proxy in front of the
 * given node ports. Its configuration is written into a temporary folder and reuses the routing
 * map and hash lines of the example site. The constructor writes the configuration, spawns nginx
 * and waits until its port accepts. reload rewrites the configuration and signals the master, and
 * the destructor asks it to quit and reaps it. When /usr/sbin/nginx is not executable, nothing is
 * started.
 */
#include "service/test_nginx.h"

#include "service/test_postgres.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tamber::service::testing {
namespace {

// The routing lines of the example site, so that what is tested is what an
// operator installs.
std::string example_routing(std::string* hash_line) {
  std::ifstream in(std::string(TAMBER_SERVICE_SOURCE_DIR) + "/deploy/nginx-tamber.conf");
  std::stringstream text;
  text << in.rdbuf();
  std::string site = text.str();
  // The map block runs from its opening line to the first following line that starts with '}', and
  // the returned text includes that brace (map_end + 2).
  auto map = site.find("map $http_authorization $routing_key {");
  auto map_end = site.find("\n}", map);
  auto hash = site.find("hash $routing_key");
  if (map == std::string::npos || map_end == std::string::npos || hash == std::string::npos) {
    throw std::runtime_error("the example site has no routing map and hash");
  }
  *hash_line = site.substr(hash, site.find('\n', hash) - hash);
  return site.substr(map, map_end + 2 - map);
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A completed connect on loopback means something listens on the port, and the probe socket is
  // closed at once.
  bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return up;
}

}  // namespace

TestNginx::TestNginx(const std::vector<std::uint16_t>& nodes) {
  // Returning here leaves pid_ at -1, so running() is false and the destructor does nothing.
  if (::access("/usr/sbin/nginx", X_OK) != 0) return;
  port_ = free_loopback_port();
  // As root, nginx's workers run as nobody and keep large bodies in files here.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  write_config(nodes);
  std::string d = dir_.path();
  std::vector<std::string> args = {"/usr/sbin/nginx", "-c", d + "/nginx.conf", "-p", d, "-e",
                                   d + "/error.log"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // pid_ is the master itself, because the configuration says daemon off and nginx stays in the
  // foreground.
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start nginx");
  }
  if (!wait_until([&] { return accepts(port_); }, std::chrono::seconds(10))) {
    throw std::runtime_error("nginx did not start; see " + d + "/error.log");
  }
}

TestNginx::~TestNginx() {
  // SIGQUIT asks the master for a graceful shutdown, and waitpid reaps it.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGQUIT);
  ::waitpid(pid_, nullptr, 0);
}

void TestNginx::write_config(const std::vector<std::uint16_t>& nodes) {
  std::string d = dir_.path();
  std::string hash;
  std::string map = example_routing(&hash);
  std::ofstream conf(d + "/nginx.conf");
  // The pid file, the error log and every temporary-file path point into the test folder.
  conf << "daemon off; worker_processes 1;\n"
       << "pid " << d << "/nginx.pid; error_log " << d << "/error.log;\n"
       << "events { worker_connections 256; }\n"
       << "http { access_log off;\n"
       << "  client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
       << "  fastcgi_temp_path " << d << "/f; uwsgi_temp_path " << d << "/u; scgi_temp_path " << d << "/s;\n"
       << "  " << map << "\n"
       << "  upstream nodes { " << hash << "\n";
  for (auto node : nodes) conf << "    server 127.0.0.1:" << node << ";\n";
  // Upstream keepalive works only with HTTP/1.1 and an empty Connection header toward the nodes,
  // and the location below sets both.
  conf << "    keepalive 8; }\n"
       << "  server { listen 127.0.0.1:" << port_ << ";\n"
       << "    client_max_body_size 320k; large_client_header_buffers 4 32k;\n"
       << "    location / { proxy_pass http://nodes; proxy_http_version 1.1;\n"
       << "      proxy_set_header Connection \"\";\n"
       << "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for; } } }\n";
}

void TestNginx::reload(const std::vector<std::uint16_t>& nodes) {
  write_config(nodes);
  // The master answers SIGHUP by starting workers on the new configuration
  // and telling the old ones to finish; once they are gone, every new
  // connection meets the new set of nodes.
  auto old = children_of(pid_);
  ::kill(pid_, SIGHUP);
  // Workers listed before the signal are the old ones. The reload is done once none of them is
  // alive and the master has at least one child again.
  bool done = wait_until([&] {
    for (pid_t w : old) {
      if (::kill(w, 0) == 0) return false;
    }
    return !children_of(pid_).empty();
  }, std::chrono::seconds(10));
  if (!done) throw std::runtime_error("nginx did not take up its new configuration");
}

}  // namespace tamber::service::testing
