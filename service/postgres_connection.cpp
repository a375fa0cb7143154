#include "service/postgres_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "service/schema.h"
#include "service/schema_upgrade.h"

namespace tamber::service {
namespace {

// Held while a node upgrades the schema, so that nodes starting together
// upgrade it once: the others wait, then find it done.
constexpr const char* kLockSchema = "SELECT pg_advisory_lock(7411000)";
constexpr const char* kUnlockSchema = "SELECT pg_advisory_unlock(7411000)";

// libpq's complaint on one line, for the log.
std::string one_line(std::string_view raw) {
  std::string text;
  for (char c : raw) {
    bool space = c == '\n' || c == '\t' || c == ' ';
    if (space && (text.empty() || text.back() == ' ')) continue;
    text += space ? ' ' : c;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}


bool good(PGresult* res) {
  auto status = PQresultStatus(res);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace

std::string error_text(pg_conn* conn) { return one_line(conn ? PQerrorMessage(conn) : "out of memory"); }

bool is_postgres_url(const std::string& target) {
  return target.starts_with("postgresql://") || target.starts_with("postgres://");
}

Result<std::unique_ptr<PostgresConnection>> PostgresConnection::open(
    const std::string& url, std::chrono::milliseconds timeout, std::span<const Migration> steps) {
  std::unique_ptr<PostgresConnection> db(new PostgresConnection(url));
  db->set_deadline(std::chrono::steady_clock::now() + timeout);
  // The URL may hold a password: name the engine's complaint, not the URL.
  if (auto s = db->connect(); !s) {
    std::string why = s.error().substr(s.error().find(": ") + 2);
    return fail("cannot connect to PostgreSQL: " + why);
  }
  if (auto s = db->upgrade(steps); !s) return fail(s.error());
  db->set_deadline(Deadline::max());
  return db;
}

// The schema's version lives in a table of its own, absent until the first
// step has run.
class PostgresSchema final : public SchemaStore {
 public:
  explicit PostgresSchema(PostgresConnection& db) : db_(db) {}

  SqlEngine engine() const override { return SqlEngine::postgres; }
  Status run(const std::string& script) override { return db_.command(script.c_str()); }

  Result<bool> has_column(std::string_view table, std::string_view column) override {
    auto r = db_.query(
        "SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() "
        "AND table_name = ?1 AND column_name = ?2",
        {table, column});
    if (!r) return fail(r.error());
    return !r->empty();
  }

  Result<int> version() override {
    auto present = db_.query("SELECT to_regclass('schema_version') IS NOT NULL", {});
    if (!present) return fail(present.error());
    if (present->text(0, 0) != "t") return 0;
    auto r = db_.query("SELECT max(version) FROM schema_version", {});
    if (!r) return fail(r.error());
    return static_cast<int>(r->integer(0, 0));
  }

  Status set_version(int version) override {
    if (auto s = db_.command("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);"
                             "DELETE FROM schema_version;");
        !s) {
      return s;
    }
    auto r = db_.query("INSERT INTO schema_version (version) VALUES (?1)", {std::int64_t{version}});
    if (!r) return fail(r.error());
    return ok();
  }

  Status begin() override { return db_.begin(); }
  Status commit() override { return db_.commit(); }
  void rollback() override { db_.rollback(); }

 private:
  PostgresConnection& db_;
};

Status PostgresConnection::upgrade(std::span<const Migration> steps) {
  if (auto s = command("SET client_min_messages = warning"); !s) return s;
  if (auto s = command(kLockSchema); !s) return s;
  PostgresSchema schema(*this);
  auto upgraded = upgrade_schema(schema, steps);
  // A failed unlock leaves the lock to end with the connection, which the
  // caller drops when opening fails.
  auto unlocked = command(kUnlockSchema);
  if (!upgraded) return fail(upgraded.error());
  return unlocked;
}

PostgresConnection::~PostgresConnection() { drop(); }

void PostgresConnection::drop() {
  // Non-blocking by then, so the goodbye it sends cannot hang on a full socket.
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  connecting_ = false;
}

std::unexpected<std::string> PostgresConnection::lost() {
  std::string text = error_text(conn_);
  drop();
  return unavailable(text);
}

Status PostgresConnection::wait_for(short events, bool keep_on_timeout) {
  for (;;) {
    int ms = -1;
    if (deadline_ != Deadline::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ -
                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        if (!keep_on_timeout) drop();
        return timed_out();
      }
      ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd fd{PQsocket(conn_), events, 0};
    int n = ::poll(&fd, 1, ms);
    if (n > 0) return ok();
    if (n < 0 && errno != EINTR) return lost();
  }
}

// The handshake step by step rather than PQconnectdb, which would wait on a
// silent server for as long as the operating system lets it.
Status PostgresConnection::connect() {
  auto now = std::chrono::steady_clock::now();
  // An attempt older than this is not coming back; the operating system
  // would give up on it about now too.
  if (conn_ && connecting_ && now - connect_started_ > std::chrono::seconds(30)) drop();
  if (!conn_) {
    conn_ = PQconnectStart(url_.c_str());
    if (!conn_ || PQstatus(conn_) == CONNECTION_BAD) return lost();
    connecting_ = true;
    connect_started_ = now;
    connect_step_ = PGRES_POLLING_WRITING;
  }
  while (connect_step_ != PGRES_POLLING_OK) {
    if (connect_step_ == PGRES_POLLING_FAILED) return lost();
    short events = connect_step_ == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (auto s = wait_for(events, true); !s) return s;
    connect_step_ = PQconnectPoll(conn_);
  }
  connecting_ = false;
  if (PQsetnonblocking(conn_, 1) != 0) return lost();
  return ok();
}

Status PostgresConnection::usable() {
  if (auto s = in_time(); !s) return s;
  if (conn_ && !connecting_ && PQstatus(conn_) == CONNECTION_OK) return ok();
  if (in_transaction_) return unavailable("connection lost");
  if (!connecting_) drop();
  return connect();
}

Result<PGresult*> PostgresConnection::exec(const char* sql, int nparams,
                                           const char* const* values) {
  if (auto s = usable(); !s) return fail(s.error());
  int sent = nparams < 0 ? PQsendQuery(conn_, sql)
                         : PQsendQueryParams(conn_, sql, nparams, nullptr, values, nullptr,
                                             nullptr, 0);
  if (!sent) return lost();
  for (;;) {
    int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) return lost();
    // The server may be sending while we send: read that, or both stall.
    if (auto s = wait_for(POLLOUT | POLLIN); !s) return fail(s.error());
    if (!PQconsumeInput(conn_)) return lost();
  }
  // A script answers with a result per statement; the first failure is the
  // one to report, else the last result.
  PGresult* kept = nullptr;
  for (;;) {
    while (PQisBusy(conn_)) {
      if (auto s = wait_for(POLLIN); !s) {
        PQclear(kept);
        return fail(s.error());
      }
      if (!PQconsumeInput(conn_)) {
        PQclear(kept);
        return lost();
      }
    }
    PGresult* res = PQgetResult(conn_);
    if (!res) break;
    if (kept && !good(kept)) {
      PQclear(res);
    } else {
      PQclear(kept);
      kept = res;
    }
  }
  if (PQstatus(conn_) != CONNECTION_OK) {
    PQclear(kept);
    return lost();
  }
  if (!kept || !good(kept)) {
    std::string error = kept ? one_line(PQresultErrorMessage(kept)) : error_text(conn_);
    PQclear(kept);
    return fail("storage: " + error);
  }
  return kept;
}

Status PostgresConnection::command(const char* sql) {
  auto res = exec(sql, -1, nullptr);
  if (!res) return fail(res.error());
  PQclear(*res);
  return ok();
}

// ?N → $N. Only our own constant SQL passes here, never a value.
const std::string& PostgresConnection::translated(const char* sql) {
  auto it = sql_.find(sql);
  if (it != sql_.end()) return it->second;
  std::string out;
  for (const char* p = sql; *p; ++p) out += *p == '?' ? '$' : *p;
  return sql_.emplace(sql, std::move(out)).first->second;
}

Result<SqlRows> PostgresConnection::query(const char* sql,
                                          std::initializer_list<SqlParam> params) {
  std::vector<std::string> texts;
  texts.reserve(params.size());
  std::vector<const char*> values;
  for (const auto& p : params) {
    if (auto* n = std::get_if<std::int64_t>(&p)) {
      texts.push_back(std::to_string(*n));
    } else if (auto* t = std::get_if<std::string_view>(&p)) {
      texts.emplace_back(*t);
    } else {
      texts.emplace_back();
    }
  }
  std::size_t i = 0;
  for (const auto& p : params) {
    values.push_back(std::holds_alternative<std::nullptr_t>(p) ? nullptr : texts[i].c_str());
    ++i;
  }
  auto done = exec(translated(sql).c_str(), static_cast<int>(values.size()), values.data());
  if (!done) return fail(done.error());
  PGresult* res = *done;
  SqlRows out;
  int rows = PQntuples(res), columns = PQnfields(res);
  out.rows.resize(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    auto& row = out.rows[static_cast<std::size_t>(r)];
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(res, r, c)) {
        row.emplace_back();
      } else {
        row.emplace_back(std::string(PQgetvalue(res, r, c),
                                     static_cast<std::size_t>(PQgetlength(res, r, c))));
      }
    }
  }
  const char* changed = PQcmdTuples(res);
  out.changed = changed && *changed ? std::stoll(changed) : 0;
  PQclear(res);
  return out;
}

Status PostgresConnection::begin() {
  if (auto s = command("BEGIN"); !s) return s;
  in_transaction_ = true;
  return ok();
}

Status PostgresConnection::commit() {
  auto s = command("COMMIT");
  in_transaction_ = false;
  return s;
}

void PostgresConnection::rollback() {
  in_transaction_ = false;
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) return;
  // Past the deadline a rollback still must not leave the transaction open
  // on a connection that is kept: drop the connection instead.
  if (!in_time()) return drop();
  (void)command("ROLLBACK");
}

Status PostgresConnection::lock_rooms() {
  auto r = query("SELECT pg_advisory_xact_lock(7411001)", {});
  if (!r) return fail(r.error());
  return ok();
}

Status PostgresConnection::announce(std::string_view room_id, std::int64_t revision) {
  // "room revision origin": a reader that knows only the first two fields
  // stops at the second space.
  std::string payload = std::string(room_id) + " " + std::to_string(revision);
  if (!origin_.empty()) payload += " " + origin_;
  auto r = query("SELECT pg_notify('tamber_rooms', ?1)", {std::string_view(payload)});
  if (!r) return fail(r.error());
  return ok();
}

Result<bool> PostgresConnection::every_node_reads_routed_tokens() {
  // Every node listens on one connection, whose statement says what its
  // build reads (kListen); the builds before that sent a bare LISTEN. A
  // client of another role shows no statement, and might be a node: it
  // counts against. A node killed without a goodbye keeps its connection
  // until the server finds it gone, which holds routing off meanwhile.
  auto r = query(
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
      "AND backend_type = 'client backend' AND pid <> pg_backend_pid() "
      "AND (query = '<insufficient privilege>' OR "
      "(query LIKE 'LISTEN ' || ?1 || '%' AND strpos(query, ?2) = 0))",
      {std::string_view(kChannel), std::string_view(kReadsRoutedTokens)});
  if (!r) return fail(r.error());
  return r->integer(0, 0) == 0;
}

Result<SqlRows> PostgresConnection::room_revisions(std::string_view ids_json) {
  return query(
      "SELECT id, revision FROM rooms WHERE id IN (SELECT json_array_elements_text(?1::json))",
      {ids_json});
}

namespace {

// A PostgreSQL array literal of texts, every element quoted, so that no
// value can end an element or the array.
std::string text_array(const std::vector<std::string_view>& values) {
  std::string out = "{";
  for (auto v : values) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : v) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

std::string integer_array(const std::vector<std::int64_t>& values) {
  std::string out = "{";
  for (auto v : values) {
    if (out.size() > 1) out += ',';
    out += std::to_string(v);
  }
  return out + "}";
}

}  // namespace

Status PostgresConnection::record_polls(const Polls& polls) {
  std::string members = text_array(polls.member_ids);
  std::string rooms = text_array(polls.room_ids);
  std::string at = integer_array(polls.at);
  // One statement: both updates read the same unnested batch. A member or
  // room may appear more than once: the latest poll counts.
  auto r = query(
      "WITH p AS (SELECT * FROM unnest(?1::text[], ?2::text[], ?3::bigint[]) AS p(member_id, room_id, at)), "
      "seen AS (UPDATE members SET seen = q.at "
      "FROM (SELECT member_id, max(at) AS at FROM p GROUP BY member_id) AS q "
      "WHERE members.id = q.member_id AND members.seen < q.at) "
      "UPDATE rooms SET active = q.at FROM (SELECT room_id, max(at) AS at FROM p GROUP BY room_id) AS q "
      "WHERE rooms.id = q.room_id AND rooms.active < q.at",
      {std::string_view(members), std::string_view(rooms), std::string_view(at)});
  if (!r) return fail(r.error());
  return ok();
}

}  // namespace tamber::service
