#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace tamber::service {

// What an operator watches and alerts on, in the Prometheus text format.
// Everything is called on the io_context thread, the scrape included, but
// database_call, which the database threads make (the library's counters
// are atomic, and its series are looked up before any thread starts). The
// parts that are state rather than events (cache fill, the change feed) are
// read through the sampler just before each scrape, so the code that owns
// that state needs no hook of its own.
class Metrics {
 public:
  using Clock = std::chrono::steady_clock;

  // Requests are counted under these paths; any other path counts as
  // "other", so that a scan of random URLs cannot grow the series unbounded.
  // GETs of `poll_route` are also counted as polls.
  Metrics(std::vector<std::string> routes, std::string poll_route);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The public listener.
  void connection_opened();
  void connection_closed();
  // A request answered, refusals included; `took` runs from its first byte
  // until its answer has been written.
  void answered(std::string_view method, std::string_view path, int status, Clock::duration took);

  // A log line left out to keep the log's rate bounded.
  void line_unlogged();
  // A connection closed as soon as it was accepted, and why.
  enum class ConnectionRefusal { per_client, total, descriptors };
  void connection_refused(ConnectionRefusal why);
  // A request cut off because the bytes held for all requests reached their cap.
  void buffer_refused();

  enum class DatabaseOutcome { ok, failed, timed_out };
  void database_call(DatabaseOutcome outcome);

  // The change feed lost or regained PostgreSQL (each means what other
  // nodes changed meanwhile is unknown).
  void feed_reset(bool listening);

  struct Sample {
    std::size_t cache_rooms = 0;
    std::size_t cache_bytes = 0;
    std::uint64_t cache_evictions = 0;        // since start
    std::uint64_t room_rereads = 0;           // since start
    std::optional<bool> feed_listening;       // nullopt: this node has no feed
  };
  void set_sampler(std::function<Sample()> sampler) { sampler_ = std::move(sampler); }

  std::string scrape();

 private:
  std::size_t route_index(std::string_view path) const;

  std::vector<std::string> routes_;  // "other" last
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& latency_;
  prometheus::Family<prometheus::Counter>& polls_;
  prometheus::Gauge& open_connections_;
  prometheus::Counter& connections_;
  prometheus::Gauge& cache_rooms_;
  prometheus::Gauge& cache_bytes_;
  prometheus::Counter& evictions_;
  prometheus::Counter& rereads_;
  prometheus::Family<prometheus::Counter>& database_;
  prometheus::Family<prometheus::Gauge>& feed_listening_;
  prometheus::Counter& feed_reconnects_;
  prometheus::Counter& rate_limited_;
  prometheus::Counter& unlogged_;
  prometheus::Family<prometheus::Counter>& refused_connections_;
  prometheus::Counter* refused_connection_series_[3];
  prometheus::Counter& buffer_refused_;
  // Series looked up once: a label lookup in the library takes a lock and
  // hashes every label, which the poll path should not pay for.
  std::map<std::tuple<std::size_t, std::string, int>, prometheus::Counter*> request_series_;
  std::vector<prometheus::Histogram*> latency_series_;
  prometheus::Counter* polls_changed_;
  prometheus::Counter* polls_unchanged_;
  prometheus::Counter* database_series_[3];
  prometheus::Gauge* feed_series_ = nullptr;
  std::size_t poll_route_;
  std::uint64_t evictions_seen_ = 0;
  std::uint64_t rereads_seen_ = 0;
  bool feed_lost_ = false;
  std::function<Sample()> sampler_;
};

}  // namespace tamber::service
