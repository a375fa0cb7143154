#include "service/sqlite_connection.h"

#include <nlohmann/json.hpp>

#include "service/schema.h"
#include "service/schema_upgrade.h"

namespace tamber::service {
namespace {

// The schema's version lives in the file's header (user_version).
class SqliteSchema final : public SchemaStore {
 public:
  explicit SqliteSchema(Database& db) : db_(db) {}

  SqlEngine engine() const override { return SqlEngine::sqlite; }
  Status run(const std::string& script) override { return db_.exec(script.c_str()); }

  Result<bool> has_column(std::string_view table, std::string_view column) override {
    auto raw = db_.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    if (!raw) return fail(raw.error());
    Statement s(*raw);
    s.bind(1, table).bind(2, column);
    return s.step();
  }

  Result<int> version() override {
    auto raw = db_.prepare("PRAGMA user_version");
    if (!raw) return fail(raw.error());
    Statement s(*raw);
    auto row = s.step();
    if (!row) return fail(row.error());
    return *row ? static_cast<int>(s.integer(0)) : 0;
  }

  // A pragma takes no bound value; the number is our own.
  Status set_version(int version) override {
    return db_.exec(("PRAGMA user_version = " + std::to_string(version)).c_str());
  }

  Status begin() override { return db_.exec("BEGIN IMMEDIATE"); }
  Status commit() override { return db_.exec("COMMIT"); }
  void rollback() override { (void)db_.exec("ROLLBACK"); }

 private:
  Database& db_;
};

}  // namespace

Result<std::unique_ptr<SqliteConnection>> SqliteConnection::open(
    const std::string& path, Durability durability, std::span<const Migration> steps) {
  auto db = Database::open(path);
  if (!db) return fail(db.error());
  const char* sync = durability == Durability::machine_crash ? "PRAGMA synchronous=FULL"
                                                             : "PRAGMA synchronous=NORMAL";
  // Settings of this connection only, which write nothing to the file; the
  // switch to WAL does write, so it waits until the version is known to be
  // one this build may touch. Foreign keys must be on before any
  // transaction: inside one the pragma is ignored.
  for (const char* sql : {sync, "PRAGMA foreign_keys=ON"}) {
    if (auto s = (*db)->exec(sql); !s) return fail(s.error());
  }
  SqliteSchema schema(**db);
  if (auto s = upgrade_schema(schema, steps); !s) return fail(s.error());
  if (auto s = (*db)->exec("PRAGMA journal_mode=WAL"); !s) return fail(s.error());
  return std::unique_ptr<SqliteConnection>(new SqliteConnection(std::move(*db)));
}

Result<SqlRows> SqliteConnection::query(const char* sql, std::initializer_list<SqlParam> params) {
  if (auto s = in_time(); !s) return fail(s.error());
  auto raw = db_->prepare(sql);
  if (!raw) return fail(raw.error());
  Statement s(*raw);
  int index = 1;
  for (const auto& p : params) {
    if (auto* n = std::get_if<std::int64_t>(&p)) {
      s.bind(index, *n);
    } else if (auto* t = std::get_if<std::string_view>(&p)) {
      s.bind(index, *t);
    } else {
      s.bind_nullable(index, std::nullopt);
    }
    ++index;
  }
  SqlRows out;
  for (;;) {
    auto row = s.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    int columns = s.columns();
    auto& r = out.rows.emplace_back();
    r.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) r.push_back(s.optional_text(c));
  }
  out.changed = db_->changes();
  return out;
}

Status SqliteConnection::begin() {
  // A call that waited past its deadline for its turn is not started: its
  // caller has been told it failed.
  if (auto s = in_time(); !s) return s;
  return db_->exec("BEGIN IMMEDIATE");
}
Status SqliteConnection::commit() { return db_->exec("COMMIT"); }
void SqliteConnection::rollback() { (void)db_->exec("ROLLBACK"); }

Result<SqlRows> SqliteConnection::room_revisions(std::string_view ids_json) {
  return query("SELECT id, revision FROM rooms WHERE id IN (SELECT value FROM json_each(?1))",
               {ids_json});
}

Status SqliteConnection::record_polls(const Polls& polls) {
  // The whole batch travels as one bound JSON array of [member, room, at].
  nlohmann::json batch = nlohmann::json::array();
  for (std::size_t i = 0; i < polls.at.size(); ++i) {
    batch.push_back({polls.member_ids[i], polls.room_ids[i], polls.at[i]});
  }
  std::string text = batch.dump();
  // A member or room may appear more than once: the latest poll counts.
  auto seen = query(
      "UPDATE members SET seen = p.at FROM (SELECT json_extract(value, '$[0]') AS id, "
      "max(json_extract(value, '$[2]')) AS at FROM json_each(?1) GROUP BY 1) AS p "
      "WHERE members.id = p.id AND members.seen < p.at",
      {std::string_view(text)});
  if (!seen) return fail(seen.error());
  auto active = query(
      "UPDATE rooms SET active = p.at FROM (SELECT json_extract(value, '$[1]') AS id, "
      "max(json_extract(value, '$[2]')) AS at FROM json_each(?1) GROUP BY 1) AS p "
      "WHERE rooms.id = p.id AND rooms.active < p.at",
      {std::string_view(text)});
  if (!active) return fail(active.error());
  return ok();
}

}  // namespace tamber::service
