#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tamber::service::testing {

// A primary and a standby made from it with pg_basebackup, each on a free
// loopback port, as an operator would run them for failover. Synchronous: a
// commit is acknowledged only once the standby has it. Asynchronous: at
// once, so a failover can lose the last commits. For one test.
class TestPostgresPair {
 public:
  enum class Replication { synchronous, asynchronous };
  explicit TestPostgresPair(Replication replication = Replication::synchronous);
  ~TestPostgresPair();

  // Both hosts, the one that takes writes chosen by libpq.
  std::string url() const;
  // SIGKILL to the primary's postmaster and every process it started: the
  // machine gone, with nothing flushed or said goodbye.
  void kill_primary();
  // The standby becomes the primary; returns once it takes writes.
  void promote_standby();
  // Returns once the standby has replayed everything the primary committed.
  void wait_replicated();
  // Stops the primary sending what it commits (SIGSTOP to its WAL senders):
  // with asynchronous replication, commits from now on are the primary's
  // alone, and a failover loses them.
  void hold_replication();

 private:
  void start(const std::string& data, std::uint16_t port, bool primary, pid_t& pid);
  void wait_ready(std::uint16_t port);
  void stop(pid_t& pid);
  std::string dir_;
  std::string bin_;
  std::uint16_t primary_port_ = 0;
  std::uint16_t standby_port_ = 0;
  pid_t primary_ = -1;
  pid_t standby_ = -1;
  Replication replication_;
};

}  // namespace tamber::service::testing
