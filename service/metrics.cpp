/*
 * Implements Metrics on prometheus-cpp. The constructor registers every family on one registry and
 * looks up each fixed series once, and the event methods then increment those stored pointers.
 * Request counters, keyed by route index, method and status, are created the first time a key is
 * seen and kept in request_series_. scrape reads state through the sampler, turns the sampler's
 * running totals into counter increments, and serializes the registry in the text format.
 */
#include "service/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <sstream>

namespace tamber::service {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// From a poll served from memory (well under a millisecond) to one stuck
// behind a slow database (seconds).
const prometheus::Histogram::BucketBoundaries kLatencyBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,     10};

// Methods come from the client: anything unexpected is one series.
std::string method_label(std::string_view method) {
  static constexpr std::array<std::string_view, 7> known = {"GET",    "HEAD",    "POST", "PATCH",
                                                            "DELETE", "OPTIONS", "PUT"};
  // Matching is exact and case-sensitive, so "get" is counted as "other".
  for (std::string_view k : known) {
    if (method == k) return std::string(k);
  }
  return "other";
}

}  // namespace

Metrics::Metrics(std::vector<std::string> routes, std::string poll_route)
    : routes_(std::move(routes)),
      registry_(std::make_shared<prometheus::Registry>()),
      requests_(BuildCounter()
                    .Name("tamber_http_requests_total")
                    .Help("Requests answered, by route, method and status")
                    .Register(*registry_)),
      latency_(BuildHistogram()
                   .Name("tamber_http_request_duration_seconds")
                   .Help("From a request's first byte until its answer was written, by route")
                   .Register(*registry_)),
      polls_(BuildCounter()
                 .Name("tamber_polls_total")
                 .Help("Polls of a room answered, by status: 200 changed, 204 unchanged")
                 .Register(*registry_)),
      open_connections_(BuildGauge()
                            .Name("tamber_http_open_connections")
                            .Help("Connections open on the public listener")
                            .Register(*registry_)
                            .Add({})),
      connections_(BuildCounter()
                       .Name("tamber_http_connections_total")
                       .Help("Connections accepted on the public listener")
                       .Register(*registry_)
                       .Add({})),
      cache_rooms_(BuildGauge()
                       .Name("tamber_cache_rooms")
                       .Help("Rooms held in memory")
                       .Register(*registry_)
                       .Add({})),
      cache_bytes_(BuildGauge()
                       .Name("tamber_cache_bytes")
                       .Help("Bytes of the rooms held in memory")
                       .Register(*registry_)
                       .Add({})),
      evictions_(BuildCounter()
                     .Name("tamber_cache_evictions_total")
                     .Help("Rooms that left memory to stay within its budget")
                     .Register(*registry_)
                     .Add({})),
      rereads_(BuildCounter()
                   .Name("tamber_room_rereads_total")
                   .Help("Rooms held in memory read again because another node changed them")
                   .Register(*registry_)
                   .Add({})),
      database_(BuildCounter()
                    .Name("tamber_database_calls_total")
                    .Help("Statements sent to the database, by outcome")
                    .Register(*registry_)),
      feed_listening_(BuildGauge()
                          .Name("tamber_change_feed_listening")
                          .Help("1 while this node hears other nodes' changes, else 0")
                          .Register(*registry_)),
      feed_reconnects_(BuildCounter()
                           .Name("tamber_change_feed_reconnects_total")
                           .Help("Times the change feed got its connection back after losing it")
                           .Register(*registry_)
                           .Add({})),
      rate_limited_(BuildCounter()
                        .Name("tamber_rate_limited_total")
                        .Help("Requests refused with 429 for going over a limit")
                        .Register(*registry_)
                        .Add({})),
      unlogged_(BuildCounter()
                    .Name("tamber_log_lines_unlogged_total")
                    .Help("Log lines left out to bound the log's rate")
                    .Register(*registry_)
                    .Add({})),
      refused_connections_(BuildCounter()
                               .Name("tamber_http_refused_connections_total")
                               .Help("Connections closed on arrival, by reason: per_client and total "
                                     "connection caps, descriptors running out")
                               .Register(*registry_)),
      buffer_refused_(BuildCounter()
                          .Name("tamber_http_buffer_refusals_total")
                          .Help("Requests answered 503 because the bytes held for all requests reached their cap")
                          .Register(*registry_)
                          .Add({})) {
  // The three series are stored in the order of ConnectionRefusal, because connection_refused
  // indexes this array by the enum's value.
  refused_connection_series_[0] = &refused_connections_.Add({{"reason", "per_client"}});
  refused_connection_series_[1] = &refused_connections_.Add({{"reason", "total"}});
  refused_connection_series_[2] = &refused_connections_.Add({{"reason", "descriptors"}});
  // "other" is appended after the caller's routes, so its index is always routes_.size() - 1,
  // which route_index returns for any unknown path.
  routes_.push_back("other");
  // If poll_route is not among the routes it maps to the "other" index, and answered then counts
  // no polls at all.
  poll_route_ = route_index(poll_route);
  for (const std::string& route : routes_) {
    // One histogram series per route, "other" included, so latency_series_ is indexed the same way
    // as routes_.
    latency_series_.push_back(&latency_.Add({{"route", route}}, kLatencyBuckets));
  }
  polls_changed_ = &polls_.Add({{"status", "200"}});
  polls_unchanged_ = &polls_.Add({{"status", "204"}});
  // The order follows DatabaseOutcome (ok, failed, timed_out), because database_call uses the
  // enum's value as the index.
  database_series_[0] = &database_.Add({{"outcome", "ok"}});
  database_series_[1] = &database_.Add({{"outcome", "failed"}});
  database_series_[2] = &database_.Add({{"outcome", "timeout"}});
}

Metrics::~Metrics() = default;

std::size_t Metrics::route_index(std::string_view path) const {
  // The loop stops before the trailing "other" entry. With routes {"/api/room", "/api/join",
  // "other"}, "/api/join" gives 1 and "/x" gives 2.
  for (std::size_t i = 0; i + 1 < routes_.size(); ++i) {
    if (routes_[i] == path) return i;
  }
  return routes_.size() - 1;
}

void Metrics::line_unlogged() { unlogged_.Increment(); }

void Metrics::connection_refused(ConnectionRefusal why) {
  // The enum's value picks the series: per_client gives 0, total 1 and descriptors 2.
  refused_connection_series_[static_cast<int>(why)]->Increment();
}

void Metrics::buffer_refused() { buffer_refused_.Increment(); }

void Metrics::connection_opened() {
  open_connections_.Increment();
  connections_.Increment();
}

// Only this call lowers the gauge, so each close must follow exactly one connection_opened for the
// count to stay right.
void Metrics::connection_closed() { open_connections_.Decrement(); }

void Metrics::answered(std::string_view method, std::string_view path, int status,
                       Clock::duration took) {
  const std::size_t route = route_index(path);
  std::string verb = method_label(method);
  // The second test stops polls being counted when poll_route fell back to "other", where any
  // unknown path would count. A GET of the poll route answered 204 increments polls_unchanged_,
  // and other statuses count no poll.
  if (route == poll_route_ && route + 1 != routes_.size() && verb == "GET") {
    if (status == 200) polls_changed_->Increment();
    if (status == 204) polls_unchanged_->Increment();
  }
  if (status == 429) rate_limited_.Increment();
  // The duration is converted to seconds as a double, the unit of kLatencyBuckets.
  latency_series_[route]->Observe(std::chrono::duration<double>(took).count());
  // The method is already reduced to one of eight labels, so the number of series stays within
  // routes × 8 × the statuses actually seen.
  auto key = std::make_tuple(route, std::move(verb), status);
  auto found = request_series_.find(key);
  if (found == request_series_.end()) {
    // The library's locking lookup runs only the first time a combination is seen; later answers
    // reuse the stored pointer.
    prometheus::Counter& series = requests_.Add({{"route", routes_[route]},
                                                 {"method", std::get<1>(key)},
                                                 {"status", std::to_string(status)}});
    found = request_series_.emplace(std::move(key), &series).first;
  }
  found->second->Increment();
}

void Metrics::database_call(DatabaseOutcome outcome) {
  // This runs on the database threads; it only reads the array filled in the constructor and
  // increments a library counter.
  database_series_[static_cast<int>(outcome)]->Increment();
}

// A reconnect is counted only for a true that follows a false. Repeated trues, or a true with no
// loss before it, count nothing: the sequence false, false, true counts one.
void Metrics::feed_reset(bool listening) {
  if (!listening) {
    feed_lost_ = true;
  } else if (feed_lost_) {
    feed_lost_ = false;
    feed_reconnects_.Increment();
  }
}

std::string Metrics::scrape() {
  if (sampler_) {
    Sample s = sampler_();
    cache_rooms_.Set(static_cast<double>(s.cache_rooms));
    cache_bytes_.Set(static_cast<double>(s.cache_bytes));
    // The sampler reports totals since start, so only the growth since the last scrape is added.
    // If 10 were seen and 14 are reported, the counter rises by 4 and 14 is remembered; a total
    // that drops adds nothing.
    if (s.cache_evictions > evictions_seen_) {
      evictions_.Increment(static_cast<double>(s.cache_evictions - evictions_seen_));
      evictions_seen_ = s.cache_evictions;
    }
    if (s.room_rereads > rereads_seen_) {
      rereads_.Increment(static_cast<double>(s.room_rereads - rereads_seen_));
      rereads_seen_ = s.room_rereads;
    }
    if (s.feed_listening) {
      // The series is created on first use, so a node whose sampler reports no feed exposes the
      // family with no series.
      if (!feed_series_) feed_series_ = &feed_listening_.Add({});
      feed_series_->Set(*s.feed_listening ? 1 : 0);
    }
  }
  std::ostringstream out;
  // Collect takes a snapshot of every family, which is rendered in the Prometheus text exposition
  // format.
  prometheus::TextSerializer().Serialize(out, registry_->Collect());
  return out.str();
}

}  // namespace tamber::service
