/*
 * Wraps an SqlConnection so that each call returning a Status or Result is tallied in Metrics as
 * ok, timed out or failed, and the inner result is handed back unchanged. rollback, set_origin and
 * set_deadline pass straight through untallied. counted_connection builds it and takes ownership
 * of the inner connection.
 */
#include "service/counted_connection.h"

namespace tamber::service {
namespace {

class CountedConnection final : public SqlConnection {
 public:
  CountedConnection(std::unique_ptr<SqlConnection> inner, Metrics& metrics)
      : inner_(std::move(inner)), metrics_(metrics) {}

  Result<SqlRows> query(const char* sql, std::initializer_list<SqlParam> params) override {
    return counted(inner_->query(sql, params));
  }
  Status begin() override { return counted(inner_->begin()); }
  Status commit() override { return counted(inner_->commit()); }
  // rollback returns nothing, so there is no outcome to count.
  void rollback() override { inner_->rollback(); }
  Status lock_rooms() override { return counted(inner_->lock_rooms()); }
  Status announce(std::string_view room_id, std::int64_t revision) override {
    return counted(inner_->announce(room_id, revision));
  }
  Result<SqlRows> room_revisions(std::string_view ids_json) override {
    return counted(inner_->room_revisions(ids_json));
  }
  void set_origin(std::string origin) override { inner_->set_origin(std::move(origin)); }
  Status record_polls(const Polls& polls) override { return counted(inner_->record_polls(polls)); }
  Result<bool> every_node_reads_routed_tokens() override {
    return counted(inner_->every_node_reads_routed_tokens());
  }
  // The deadline is the inner connection's to keep: it is what gives up.
  void set_deadline(Deadline deadline) override { inner_->set_deadline(deadline); }

 private:
  template <class R>
  R counted(R result) {
    using Outcome = Metrics::DatabaseOutcome;
    // Success is tested first; only a failed result has its error read, and is_timed_out then
    // splits timeouts from other failures.
    metrics_.database_call(result                          ? Outcome::ok
                           : is_timed_out(result.error()) ? Outcome::timed_out
                                                          : Outcome::failed);
    return result;
  }

  std::unique_ptr<SqlConnection> inner_;
  // Only a reference is held: the Metrics must outlive this connection.
  Metrics& metrics_;
};

}  // namespace

// Destroying the returned wrapper destroys the inner connection with it.
std::unique_ptr<SqlConnection> counted_connection(std::unique_ptr<SqlConnection> inner, Metrics& metrics) {
  return std::make_unique<CountedConnection>(std::move(inner), metrics);
}

}  // namespace tamber::service
