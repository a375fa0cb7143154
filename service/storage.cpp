#include "service/storage.h"

#include "service/secrets.h"

namespace tamber::service {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS rooms (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  revision INTEGER NOT NULL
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
  updated INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS members_room ON members(room_id);
CREATE TABLE IF NOT EXISTS invites (
  code_hash TEXT PRIMARY KEY,
  room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  expires INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS invites_room ON invites(room_id);
)sql";


Member read_member(const Statement& s) {
  return Member{s.text(0), s.text(1), s.text(2), s.text(3), s.optional_text(4),
                s.integer(5), s.text(6)};
}

}  // namespace

Result<std::unique_ptr<Storage>> Storage::open(const std::string& path,
                                               Durability durability) {
  auto db = Database::open(path);
  if (!db) return fail(db.error());
  const char* sync = durability == Durability::machine_crash ? "PRAGMA synchronous=FULL"
                                                             : "PRAGMA synchronous=NORMAL";
  for (const char* sql : {"PRAGMA journal_mode=WAL", sync, "PRAGMA foreign_keys=ON", kSchema}) {
    if (auto s = (*db)->exec(sql); !s) return fail(s.error());
  }
  return std::unique_ptr<Storage>(new Storage(std::move(*db)));
}

Result<Statement> Storage::statement(const char* sql) {
  auto stmt = db_->prepare(sql);
  if (!stmt) return fail(stmt.error());
  return Result<Statement>(std::in_place, *stmt);
}

Result<Room> Storage::read_room(const std::string& room_id) {
  Room room;
  {
    auto s = statement("SELECT id, title, revision FROM rooms WHERE id = ?1");
    if (!s) return fail(s.error());
    s->bind(1, room_id);
    auto row = s->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("storage: room vanished");
    room.id = s->text(0);
    room.title = s->text(1);
    room.revision = s->integer(2);
  }
  auto s = statement(
      "SELECT id, name, status, text, photo, updated, token_hash FROM members "
      "WHERE room_id = ?1 ORDER BY seq");
  if (!s) return fail(s.error());
  s->bind(1, room_id);
  for (;;) {
    auto row = s->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    room.members.push_back(read_member(*s));
  }
  return room;
}

Result<std::string> Storage::insert_member(const std::string& room_id, const std::string& name,
                                           const std::string& token_hash, std::int64_t now) {
  auto id = new_uuid();
  if (!id) return fail(id.error());
  auto s = statement(
      "INSERT INTO members (id, room_id, token_hash, name, status, text, photo, updated) "
      "VALUES (?1, ?2, ?3, ?4, 'here', '', NULL, ?5)");
  if (!s) return fail(s.error());
  s->bind(1, *id).bind(2, room_id).bind(3, token_hash).bind(4, name).bind(5, now);
  if (auto r = s->run(); !r) return fail(r.error());
  return *id;
}

Status Storage::bump_revision(const std::string& room_id) {
  auto s = statement("UPDATE rooms SET revision = revision + 1 WHERE id = ?1");
  if (!s) return fail(s.error());
  s->bind(1, room_id);
  return s->run();
}

Result<Storage::Enrolled> Storage::create_room(const std::string& title,
                                               const std::string& name,
                                               const std::string& token_hash,
                                               std::int64_t now, std::size_t max_rooms) {
  auto tx = Transaction::begin(*db_);
  if (!tx) return fail(tx.error());
  if (max_rooms > 0) {
    auto s = statement("SELECT COUNT(*) FROM rooms");
    if (!s) return fail(s.error());
    auto row = s->step();
    if (!row) return fail(row.error());
    if (static_cast<std::size_t>(s->integer(0)) >= max_rooms) return fail("service_full");
  }
  auto room_id = new_uuid();
  if (!room_id) return fail(room_id.error());
  {
    auto s = statement("INSERT INTO rooms (id, title, revision) VALUES (?1, ?2, 1)");
    if (!s) return fail(s.error());
    s->bind(1, *room_id).bind(2, title);
    if (auto r = s->run(); !r) return fail(r.error());
  }
  auto member_id = insert_member(*room_id, name, token_hash, now);
  if (!member_id) return fail(member_id.error());
  auto room = read_room(*room_id);
  if (!room) return fail(room.error());
  if (auto c = tx->commit(); !c) return fail(c.error());
  return Enrolled{*member_id, std::move(*room)};
}

Result<Storage::Enrolled> Storage::join_room(const std::string& invite_hash,
                                             const std::string& name,
                                             const std::string& token_hash,
                                             std::int64_t now) {
  auto tx = Transaction::begin(*db_);
  if (!tx) return fail(tx.error());
  {
    auto s = statement(
        "UPDATE invites SET used = 1 WHERE code_hash = ?1 AND used = 0 AND expires > ?2");
    if (!s) return fail(s.error());
    s->bind(1, invite_hash).bind(2, now);
    if (auto r = s->run(); !r) return fail(r.error());
    if (db_->changes() != 1) return fail("invite_unavailable");
  }
  std::string room_id;
  {
    auto s = statement(
        "SELECT i.room_id, (SELECT COUNT(*) FROM members m WHERE m.room_id = i.room_id) "
        "FROM invites i WHERE i.code_hash = ?1");
    if (!s) return fail(s.error());
    s->bind(1, invite_hash);
    auto row = s->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("invite_unavailable");
    room_id = s->text(0);
    // Rolling back leaves the invite unused for when a seat frees up.
    if (static_cast<std::size_t>(s->integer(1)) >= kMaxMembers) return fail("room_full");
  }
  auto member_id = insert_member(room_id, name, token_hash, now);
  if (!member_id) return fail(member_id.error());
  if (auto r = bump_revision(room_id); !r) return fail(r.error());
  auto room = read_room(room_id);
  if (!room) return fail(room.error());
  if (auto c = tx->commit(); !c) return fail(c.error());
  return Enrolled{*member_id, std::move(*room)};
}

Result<Room> Storage::update_profile(const std::string& member_id, const ProfileChange& change,
                                     std::int64_t now) {
  auto tx = Transaction::begin(*db_);
  if (!tx) return fail(tx.error());
  std::string room_id;
  {
    // Absent fields are bound as NULL together with a flag, so one statement
    // covers every combination and the photo can still be set to NULL.
    auto s = statement(
        "UPDATE members SET "
        "name = CASE WHEN ?2 THEN ?3 ELSE name END, "
        "status = CASE WHEN ?4 THEN ?5 ELSE status END, "
        "text = CASE WHEN ?6 THEN ?7 ELSE text END, "
        "photo = CASE WHEN ?8 THEN ?9 ELSE photo END, "
        "updated = ?10 WHERE id = ?1 RETURNING room_id");
    if (!s) return fail(s.error());
    s->bind(1, member_id);
    s->bind(2, std::int64_t{change.name.has_value()}).bind_nullable(3, change.name);
    s->bind(4, std::int64_t{change.status.has_value()}).bind_nullable(5, change.status);
    s->bind(6, std::int64_t{change.text.has_value()}).bind_nullable(7, change.text);
    s->bind(8, std::int64_t{change.photo.has_value()})
        .bind_nullable(9, change.photo ? *change.photo : std::optional<std::string>());
    s->bind(10, now);
    auto row = s->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("session_required");
    room_id = s->text(0);
    if (auto rest = s->step(); !rest) return fail(rest.error());
  }
  if (auto r = bump_revision(room_id); !r) return fail(r.error());
  auto room = read_room(room_id);
  if (!room) return fail(room.error());
  if (auto c = tx->commit(); !c) return fail(c.error());
  return room;
}

Status Storage::add_invite(const std::string& member_id, const std::string& invite_hash,
                           std::int64_t now, std::int64_t expires) {
  auto tx = Transaction::begin(*db_);
  if (!tx) return fail(tx.error());
  {
    // Spent and expired codes are of no further use; dropping them here keeps
    // the table from growing with every invitation ever made.
    auto s = statement("DELETE FROM invites WHERE expires <= ?1 OR used = 1");
    if (!s) return fail(s.error());
    s->bind(1, now);
    if (auto r = s->run(); !r) return fail(r.error());
  }
  {
    auto s = statement(
        "INSERT INTO invites (code_hash, room_id, expires) "
        "SELECT ?2, room_id, ?3 FROM members WHERE id = ?1");
    if (!s) return fail(s.error());
    s->bind(1, member_id).bind(2, invite_hash).bind(3, expires);
    if (auto r = s->run(); !r) return fail(r.error());
    if (db_->changes() != 1) return fail("session_required");
  }
  return tx->commit();
}

Result<std::optional<Room>> Storage::leave(const std::string& member_id) {
  auto tx = Transaction::begin(*db_);
  if (!tx) return fail(tx.error());
  std::string room_id;
  {
    auto s = statement("DELETE FROM members WHERE id = ?1 RETURNING room_id");
    if (!s) return fail(s.error());
    s->bind(1, member_id);
    auto row = s->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("session_required");
    room_id = s->text(0);
    if (auto rest = s->step(); !rest) return fail(rest.error());
  }
  std::int64_t remaining = 0;
  {
    auto s = statement("SELECT COUNT(*) FROM members WHERE room_id = ?1");
    if (!s) return fail(s.error());
    s->bind(1, room_id);
    auto row = s->step();
    if (!row) return fail(row.error());
    remaining = s->integer(0);
  }
  if (remaining == 0) {
    auto s = statement("DELETE FROM rooms WHERE id = ?1");
    if (!s) return fail(s.error());
    s->bind(1, room_id);
    if (auto r = s->run(); !r) return fail(r.error());
    if (auto c = tx->commit(); !c) return fail(c.error());
    return std::optional<Room>();
  }
  if (auto r = bump_revision(room_id); !r) return fail(r.error());
  auto room = read_room(room_id);
  if (!room) return fail(room.error());
  if (auto c = tx->commit(); !c) return fail(c.error());
  return std::optional<Room>(std::move(*room));
}

Status Storage::ping() {
  auto s = statement("SELECT 1");
  if (!s) return fail(s.error());
  auto row = s->step();
  if (!row) return fail(row.error());
  return ok();
}

Result<std::vector<Room>> Storage::load_rooms() {
  std::vector<std::string> ids;
  {
    auto s = statement("SELECT id FROM rooms");
    if (!s) return fail(s.error());
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      ids.push_back(s->text(0));
    }
  }
  std::vector<Room> rooms;
  rooms.reserve(ids.size());
  for (const auto& id : ids) {
    auto room = read_room(id);
    if (!room) return fail(room.error());
    rooms.push_back(std::move(*room));
  }
  return rooms;
}

}  // namespace tamber::service
