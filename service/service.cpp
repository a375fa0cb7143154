#include "service/service.h"

#include <utility>  // Boost 1.74's asio headers need it first under GCC 12

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <sys/resource.h>

#include <filesystem>
#include <future>
#include <iostream>

#include "service/api.h"
#include "service/backup.h"
#include "service/change_feed.h"
#include "service/counted_connection.h"
#include "service/http_server.h"
#include "service/metrics.h"
#include "service/metrics_server.h"
#include "service/postgres_connection.h"
#include "service/private_files.h"
#include "service/process_lock.h"
#include "service/secrets.h"
#include "service/storage_pool.h"
#include "service/trusted_proxies.h"

namespace tamber::service {
namespace {

// Database threads of a node on the shared engine: enough that a slow call
// does not hold up the others, few enough that many nodes fit the server's
// connection limit.
constexpr std::size_t kPostgresThreads = 3;

// Connections stop being taken while descriptors are left for the database,
// the metrics listener and the answers that refuse further connections.
std::size_t connections_the_descriptors_allow() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1'000'000;
  const std::size_t files = limit.rlim_cur;
  const std::size_t reserve = std::min<std::size_t>(64, files / 4);
  return std::max<std::size_t>(files - reserve, 1);
}

}  // namespace

struct Service::Parts {
  std::unique_ptr<ProcessLock> lock;
  Options options;
  std::unique_ptr<Metrics> metrics;  // outlives the io_context: connections end in its destructor
  boost::asio::io_context io{1};
  std::unique_ptr<Api> api;
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<ChangeFeed> feed;
  std::unique_ptr<MetricsServer> metrics_server;
  std::optional<boost::asio::steady_timer> upkeep;
  std::optional<boost::asio::steady_timer> recheck;
  std::optional<boost::asio::steady_timer> stale_retry;
  std::optional<boost::asio::signal_set> signals;

  void maintain(std::function<void()> done = [] {}) {
    api->maintain([done = std::move(done)](Status s) {
      if (!s) std::clog << "maintenance failed: " << s.error() << std::endl;
      done();
    });
    // Only where other nodes share the database can another node be the one
    // a room's members are sent to; a node of its own keeps what it holds.
    if (feed) api->age_out();
  }

  void schedule_upkeep() {
    upkeep->expires_after(options.maintenance_interval);
    upkeep->async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      maintain();
      schedule_upkeep();
    });
  }

  // A room whose read failed once (a database that timed out, or was
  // failing over) is read again within a second of the database answering.
  void schedule_stale_retry() {
    stale_retry->expires_after(std::chrono::seconds(1));
    stale_retry->async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      api->retry_stale();
      schedule_stale_retry();
    });
  }

  // The feed listens (again): what changed while nobody listened is checked
  // against the rooms held, until that succeeds or the feed is lost again.
  void revalidate() {
    api->revalidate([this](Status s) {
      if (s || !feed || !feed->listening()) return;
      std::clog << "checking the rooms held failed: " << s.error() << std::endl;
      recheck->expires_after(std::chrono::milliseconds(500));
      recheck->async_wait([this](const boost::system::error_code& ec) {
        if (!ec && feed && feed->listening()) revalidate();
      });
    });
  }

  void shutdown() {
    server->stop();
    if (metrics_server) metrics_server->stop();
    if (feed) feed->stop();
    if (upkeep) upkeep->cancel();
    if (recheck) recheck->cancel();
    if (stale_retry) stale_retry->cancel();
    maintain();  // the last polls gathered; run() returns once written
    if (signals) signals->cancel();
  }
};

Service::Service() : parts_(std::make_unique<Parts>()) {}
Service::~Service() = default;

Result<std::unique_ptr<Service>> Service::open(Options options, const Clock& clock) {
  if (options.db_path.empty()) {
    auto path = default_db_path();
    if (!path) return fail(path.error());
    options.db_path = *path;
  }
  std::error_code ec;
  bool shared = is_postgres_url(options.db_path);
  if (!shared) {
    if (auto s = make_database_private(options.db_path); !s) return fail(s.error());
  }
  if (options.installer && !std::filesystem::is_regular_file(*options.installer, ec)) {
    return fail("installer " + *options.installer + " is not a readable file");
  }
  std::unique_ptr<Service> service(new Service());
  auto& p = *service->parts_;
  if (!shared) {
    auto lock = ProcessLock::acquire(options.db_path);
    if (!lock) return fail(lock.error());
    p.lock = std::move(*lock);
  }
  if (options.metrics_port) p.metrics = std::make_unique<Metrics>(Api::route_paths(), Api::kPollPath);
  // Each database thread has a connection of its own; the embedded engine has
  // one writer at a time anyway, so one thread serves it.
  std::vector<std::unique_ptr<Storage>> storages;
  std::size_t threads = shared ? kPostgresThreads : 1;
  auto origin = new_uuid();
  if (!origin) return fail(origin.error());
  // Opening may wait for a server that is just starting; serving has not begun.
  auto open_timeout = std::max<std::chrono::milliseconds>(options.db_timeout, std::chrono::seconds(10));
  for (std::size_t i = 0; i < threads; ++i) {
    auto storage = Storage::open(options.db_path, options.durability, open_timeout);
    if (!storage) return fail(storage.error());
    (*storage)->set_origin(*origin);
    if (p.metrics) {
      (*storage)->wrap_connection(
          [&m = *p.metrics](std::unique_ptr<SqlConnection> db) { return counted_connection(std::move(db), m); });
    }
    storages.push_back(std::move(*storage));
  }

  p.options = std::move(options);
  p.api = std::make_unique<Api>(
      p.options, std::make_unique<StoragePool>(p.io, std::move(storages), p.options.db_timeout),
      clock);
  ServerLimits limits;
  limits.request_timeout = p.options.request_timeout;
  limits.idle_timeout = p.options.idle_timeout;
  limits.log_requests = p.options.log_requests;
  limits.log_polls = p.options.log_polls;
  limits.metrics = p.metrics.get();
  limits.max_connections = p.options.max_connections.value_or(connections_the_descriptors_allow());
  limits.max_connections_per_client = p.options.max_connections_per_client;
  limits.max_buffered = p.options.max_buffered_mb * 1024 * 1024;
  limits.ipv6_prefix = p.options.ipv6_prefix;
  limits.clock = &clock;
  limits.proxies = std::make_shared<const TrustedProxies>(
      TrustedProxies::parse(p.options.trusted_proxies).value_or(TrustedProxies()));
  auto server =
      HttpServer::bind(p.io, p.options.listen_host, p.options.listen_port, *p.api, limits);
  if (!server) return fail(server.error());
  p.server = std::move(*server);
  if (p.metrics) {
    auto metrics_server =
        MetricsServer::bind(p.io, p.options.metrics_host, *p.options.metrics_port, *p.metrics);
    if (!metrics_server) return fail(metrics_server.error());
    p.metrics_server = std::move(*metrics_server);
    p.metrics->set_sampler([&p] {
      const RoomCache& cache = p.api->cache();
      Metrics::Sample s{cache.room_count(), cache.bytes(), cache.evictions(), p.api->rereads(),
                        std::nullopt};
      if (p.feed) s.feed_listening = p.feed->listening();
      return s;
    });
  }
  if (shared) {
    Api* api = p.api.get();
    p.recheck.emplace(p.io);
    p.feed = std::make_unique<ChangeFeed>(
        p.io, p.options.db_path, p.options.db_timeout, *origin,
        [api](const std::string& room, std::int64_t revision, bool own) {
          api->room_changed(room, revision, own);
        },
        [&p](bool listening) {
          if (p.metrics) p.metrics->feed_reset(listening);
          if (listening) p.revalidate();
        });
    p.feed->start();
  }
  p.upkeep.emplace(p.io);
  p.maintain();
  p.schedule_upkeep();
  p.stale_retry.emplace(p.io);
  p.schedule_stale_retry();
  p.server->start();
  if (p.metrics_server) p.metrics_server->start();
  return service;
}

std::uint16_t Service::port() const { return parts_->server->port(); }

std::optional<std::uint16_t> Service::metrics_port() const {
  if (!parts_->metrics_server) return std::nullopt;
  return parts_->metrics_server->port();
}

std::string Service::url() const {
  const auto& host = parts_->options.listen_host;
  bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port());
}

void Service::run(bool stop_on_signals) {
  auto& p = *parts_;
  if (stop_on_signals) {
    p.signals.emplace(p.io, SIGINT, SIGTERM);
    p.signals->async_wait([&p](const boost::system::error_code& ec, int) {
      if (!ec) p.shutdown();
    });
  }
  p.io.run();
  p.signals.reset();
}

void Service::maintain_now() {
  std::promise<void> done;
  boost::asio::post(parts_->io, [&] { parts_->maintain([&] { done.set_value(); }); });
  done.get_future().wait();
}

bool Service::listening_for_changes() const {
  std::promise<bool> done;
  boost::asio::post(parts_->io, [&] { done.set_value(parts_->feed && parts_->feed->listening()); });
  return done.get_future().get();
}

void Service::stop() {
  boost::asio::post(parts_->io, [&p = *parts_] { p.shutdown(); });
}

int run_service(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (!args.empty() && args.front() == "backup") return run_backup(args.subspan(1), out, err);
  auto options = parse_options(args);
  if (!options) {
    err << "tamber-service: " << options.error() << "\n\n" << usage_text();
    return 2;
  }
  if (options->help) {
    out << usage_text() << backup_usage_text();
    return 0;
  }
  // Each kept-alive poller holds a descriptor; the usual soft limit of 1024
  // is below what one instance is meant to carry.
  if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Parsed already; what is wide is said before anything else happens.
  for (const auto& entry : TrustedProxies::parse(options->trusted_proxies)->wider_than_private()) {
    err << "tamber-service: warning: --trust-proxy " << entry
        << " is wider than any private network: anyone in it can name any client address in "
           "X-Forwarded-For and so pick their own rate-limit budget\n";
  }
  SystemClock clock;
  const std::string metrics_host = options->metrics_host;
  auto service = Service::open(std::move(*options), clock);
  if (!service) {
    err << "tamber-service: " << service.error() << '\n';
    return 1;
  }
  out << "listening on " << (*service)->url() << std::endl;
  if (auto port = (*service)->metrics_port()) {
    bool v6 = metrics_host.find(':') != std::string::npos;
    out << "metrics on http://" << (v6 ? "[" + metrics_host + "]" : metrics_host) << ':' << *port << "/metrics"
        << std::endl;
  }
  (*service)->run(true);
  return 0;
}

}  // namespace tamber::service
