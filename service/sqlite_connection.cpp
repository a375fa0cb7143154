#include "service/sqlite_connection.h"

namespace tamber::service {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS rooms (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  revision INTEGER NOT NULL,
  active INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS members (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  status TEXT NOT NULL,
  text TEXT NOT NULL,
  photo TEXT,
  updated INTEGER NOT NULL,
  seen INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS members_room ON members(room_id);
CREATE TABLE IF NOT EXISTS invites (
  code_hash TEXT PRIMARY KEY,
  room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  expires INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS invites_room ON invites(room_id);
CREATE INDEX IF NOT EXISTS invites_expires ON invites(expires);
)sql";

// Databases made before rooms could expire lack the activity columns; their
// rooms count as active from the moment of the upgrade.
constexpr const char* kUpgrades[][2] = {
    {"SELECT 1 FROM pragma_table_info('rooms') WHERE name = 'active'",
     "ALTER TABLE rooms ADD COLUMN active INTEGER NOT NULL DEFAULT 0;"
     "UPDATE rooms SET active = CAST(strftime('%s', 'now') AS INTEGER)"},
    {"SELECT 1 FROM pragma_table_info('members') WHERE name = 'seen'",
     "ALTER TABLE members ADD COLUMN seen INTEGER NOT NULL DEFAULT 0"},
};

constexpr const char* kIndexes = "CREATE INDEX IF NOT EXISTS rooms_active ON rooms(active);";

}  // namespace

Result<std::unique_ptr<SqliteConnection>> SqliteConnection::open(const std::string& path,
                                                                 Durability durability) {
  auto db = Database::open(path);
  if (!db) return fail(db.error());
  const char* sync = durability == Durability::machine_crash ? "PRAGMA synchronous=FULL"
                                                             : "PRAGMA synchronous=NORMAL";
  for (const char* sql : {"PRAGMA journal_mode=WAL", sync, "PRAGMA foreign_keys=ON", kSchema}) {
    if (auto s = (*db)->exec(sql); !s) return fail(s.error());
  }
  std::unique_ptr<SqliteConnection> conn(new SqliteConnection(std::move(*db)));
  for (const auto& [probe, upgrade] : kUpgrades) {
    auto present = conn->query(probe, {});
    if (!present) return fail(present.error());
    if (present->empty()) {
      if (auto s = conn->db_->exec(upgrade); !s) return fail(s.error());
    }
  }
  // Invites used to be kept after use with a flag; now using one deletes it.
  auto flagged = conn->query("SELECT 1 FROM pragma_table_info('invites') WHERE name = 'used'", {});
  if (!flagged) return fail(flagged.error());
  if (!flagged->empty()) {
    if (auto s = conn->db_->exec("DELETE FROM invites WHERE used <> 0"); !s) return fail(s.error());
  }
  if (auto s = conn->db_->exec(kIndexes); !s) return fail(s.error());
  return conn;
}

Result<SqlRows> SqliteConnection::query(const char* sql, std::initializer_list<SqlParam> params) {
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

Status SqliteConnection::begin() { return db_->exec("BEGIN IMMEDIATE"); }
Status SqliteConnection::commit() { return db_->exec("COMMIT"); }
void SqliteConnection::rollback() { (void)db_->exec("ROLLBACK"); }

}  // namespace tamber::service
