#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace tamber::service {

// A value bound to a statement's ?N placeholder; never spliced into SQL text.
using SqlParam = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

// The rows a statement returned, as text (NULL as nullopt), and how many rows
// it changed.
struct SqlRows {
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::int64_t changed = 0;

  bool empty() const { return rows.empty(); }
  std::string text(std::size_t row, std::size_t column) const;
  std::int64_t integer(std::size_t row, std::size_t column) const;
};

// The error of a call that could not reach the database in time (or at all),
// as opposed to one the database refused. Details follow after a colon.
inline constexpr std::string_view kStorageUnavailable = "storage_unavailable";
std::unexpected<std::string> unavailable(std::string_view detail);
bool is_unavailable(const std::string& error);
// Unavailable because the call's deadline passed.
std::unexpected<std::string> timed_out();
bool is_timed_out(const std::string& error);

// One connection to the database engine, as the storage uses it. The SQL is
// written once, with ?1..?N placeholders; each engine supplies its schema and
// the few statements that differ.
class SqlConnection {
 public:
  virtual ~SqlConnection() = default;

  virtual Result<SqlRows> query(const char* sql, std::initializer_list<SqlParam> params) = 0;

  // Starts a transaction that later writes cannot fail to upgrade.
  virtual Status begin() = 0;
  virtual Status commit() = 0;
  virtual void rollback() = 0;

  // Held until the transaction ends: serialises room creation so that the
  // room limit holds across nodes.
  virtual Status lock_rooms() = 0;
  // Tells every other node, once the transaction commits, that the room
  // changed; revision 0 means it is gone.
  virtual Status announce(std::string_view room_id, std::int64_t revision) = 0;
  // Names this node in its announcements, so that its own change feed can
  // tell them from other nodes' (the node has its own writes in memory).
  virtual void set_origin(std::string) {}
  // (id, revision) of those rooms of a JSON array of ids that still exist.
  virtual Result<SqlRows> room_revisions(std::string_view ids_json) = 0;
  // Raises each member's `seen` and each room's `active` to the latest of
  // the given polls (never lowers them), in the same few statements however
  // many polls there are. Polls of members gone meanwhile are skipped.
  struct Polls {
    std::vector<std::string_view> member_ids;
    std::vector<std::string_view> room_ids;
    std::vector<std::int64_t> at;
  };
  virtual Status record_polls(const Polls& polls) = 0;
  // Whether every node on this database reads tokens that carry a routing
  // key. A database of one node (the embedded engine) has no other node.
  virtual Result<bool> every_node_reads_routed_tokens() { return true; }

  // Calls made after this time fail as unavailable instead of starting; an
  // engine that waits on a server also gives up waiting at this time.
  using Deadline = std::chrono::steady_clock::time_point;
  // Virtual so that a layer over a connection can pass it on.
  virtual void set_deadline(Deadline deadline) { deadline_ = deadline; }

 protected:
  Status in_time() const;
  Deadline deadline_ = Deadline::max();
};

// BEGIN on construction, ROLLBACK unless commit() succeeded.
class SqlTransaction {
 public:
  static Result<SqlTransaction> begin(SqlConnection& db);
  SqlTransaction(SqlTransaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  SqlTransaction& operator=(SqlTransaction&&) = delete;
  ~SqlTransaction() {
    if (db_) db_->rollback();
  }
  Status commit();

 private:
  explicit SqlTransaction(SqlConnection& db) : db_(&db) {}
  SqlConnection* db_;
};

}  // namespace tamber::service
