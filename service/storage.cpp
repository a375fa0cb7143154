#include "service/storage.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "service/postgres_connection.h"
#include "service/secrets.h"

namespace tamber::service {
namespace {

Member read_member(const SqlRows& rows, std::size_t r) {
  const auto& row = rows.rows[r];
  return Member{rows.text(r, 0), rows.text(r, 1), rows.text(r, 2), rows.text(r, 3), row[4],
                rows.integer(r, 5), rows.text(r, 6)};
}

}  // namespace

Result<std::unique_ptr<Storage>> Storage::open(const std::string& target,
                                               Durability durability,
                                               std::chrono::milliseconds timeout) {
  std::unique_ptr<SqlConnection> db;
  if (is_postgres_url(target)) {
    auto pg = PostgresConnection::open(target, timeout);
    if (!pg) return fail(pg.error());
    db = std::move(*pg);
  } else {
    auto lite = SqliteConnection::open(target, durability);
    if (!lite) return fail(lite.error());
    db = std::move(*lite);
  }
  return std::make_unique<Storage>(std::move(db));
}

Result<Room> Storage::read_room(const std::string& room_id) {
  auto head = db_->query("SELECT id, title, revision FROM rooms WHERE id = ?1", {room_id});
  if (!head) return fail(head.error());
  if (head->empty()) return fail("storage: room vanished");
  Room room;
  room.id = head->text(0, 0);
  room.title = head->text(0, 1);
  room.revision = head->integer(0, 2);
  auto members = db_->query(
      "SELECT id, name, status, text, photo, updated, token_hash FROM members "
      "WHERE room_id = ?1 ORDER BY seq",
      {room_id});
  if (!members) return fail(members.error());
  for (std::size_t r = 0; r < members->rows.size(); ++r) {
    room.members.push_back(read_member(*members, r));
  }
  return room;
}

// Asked at each enrolment, after its commit (a failed question must not undo
// it), so that a node of an older build that has just joined gets no token
// it cannot read. When the answer is unknown, the token goes without its
// key: that costs routing, never a session.
bool Storage::routed_tokens_read() {
  auto every = db_->every_node_reads_routed_tokens();
  return every && *every;
}

Result<std::string> Storage::insert_member(const std::string& room_id, const std::string& name,
                                           const std::string& token_hash, std::int64_t now) {
  auto id = new_uuid();
  if (!id) return fail(id.error());
  auto r = db_->query(
      "INSERT INTO members (id, room_id, token_hash, name, status, text, photo, updated, seen) "
      "VALUES (?1, ?2, ?3, ?4, 'here', '', NULL, ?5, ?5)",
      {*id, room_id, token_hash, name, now});
  if (!r) return fail(r.error());
  return *id;
}

namespace {

// The next revision is above the last and at least the clock in
// milliseconds: revisions a failover lost were issued before now, so they
// are never issued again, and a page holding one still sees the next change.
std::int64_t revision_floor(std::int64_t now, std::int64_t now_ms) {
  return std::max(now * 1000, now_ms);
}

}  // namespace

// Also takes the room's row lock, so that whatever the transaction counts
// afterwards (members, seats) cannot change under it on a shared engine.
// Returns the new revision, or 0 when the room is gone.
Result<std::int64_t> Storage::bump_revision(const std::string& room_id, std::int64_t now,
                                            std::int64_t now_ms) {
  auto r = db_->query(
      "UPDATE rooms SET revision = CASE WHEN revision + 1 > ?3 THEN revision + 1 ELSE ?3 END, "
      "active = ?2 WHERE id = ?1 RETURNING revision",
      {room_id, now, revision_floor(now, now_ms)});
  if (!r) return fail(r.error());
  return r->empty() ? 0 : r->integer(0, 0);
}

Result<Storage::Enrolled> Storage::create_room(const std::string& title,
                                               const std::string& name,
                                               const std::string& token_hash,
                                               std::int64_t now, std::size_t max_rooms) {
  auto tx = SqlTransaction::begin(*db_);
  if (!tx) return fail(tx.error());
  if (max_rooms > 0) {
    if (auto s = db_->lock_rooms(); !s) return fail(s.error());
    auto count = db_->query("SELECT COUNT(*) FROM rooms", {});
    if (!count) return fail(count.error());
    if (static_cast<std::size_t>(count->integer(0, 0)) >= max_rooms) return fail("service_full");
  }
  auto room_id = new_uuid();
  if (!room_id) return fail(room_id.error());
  auto r = db_->query("INSERT INTO rooms (id, title, revision, active) VALUES (?1, ?2, 1, ?3)",
                      {*room_id, title, now});
  if (!r) return fail(r.error());
  auto member_id = insert_member(*room_id, name, token_hash, now);
  if (!member_id) return fail(member_id.error());
  auto room = read_room(*room_id);
  if (!room) return fail(room.error());
  if (auto c = tx->commit(); !c) return fail(c.error());
  return Enrolled{*member_id, std::move(*room), routed_tokens_read()};
}

Result<Storage::Enrolled> Storage::join_room(const std::string& invite_hash,
                                             const std::string& name,
                                             const std::string& token_hash,
                                             std::int64_t now, std::int64_t now_ms) {
  auto tx = SqlTransaction::begin(*db_);
  if (!tx) return fail(tx.error());
  // Consuming is one conditional delete: of two uses at once only one finds the row.
  // An invite whose maker has left admits nobody, even one that outlived them
  // (made by a build that left it behind).
  auto used = db_->query(
      "DELETE FROM invites WHERE code_hash = ?1 AND expires > ?2 "
      "AND (made_by IS NULL OR EXISTS (SELECT 1 FROM members WHERE members.id = invites.made_by)) "
      "RETURNING room_id",
      {invite_hash, now});
  if (!used) return fail(used.error());
  if (used->rows.size() != 1) return fail("invite_unavailable");
  std::string room_id = used->text(0, 0);
  auto revision = bump_revision(room_id, now, now_ms);
  if (!revision) return fail(revision.error());
  if (*revision == 0) return fail("invite_unavailable");
  auto count = db_->query("SELECT COUNT(*) FROM members WHERE room_id = ?1", {room_id});
  if (!count) return fail(count.error());
  // Rolling back leaves the invite unused for when a seat frees up.
  if (static_cast<std::size_t>(count->integer(0, 0)) >= kMaxMembers) return fail("room_full");
  auto member_id = insert_member(room_id, name, token_hash, now);
  if (!member_id) return fail(member_id.error());
  auto room = read_room(room_id);
  if (!room) return fail(room.error());
  if (auto s = db_->announce(room_id, room->revision); !s) return fail(s.error());
  if (auto c = tx->commit(); !c) return fail(c.error());
  return Enrolled{*member_id, std::move(*room), routed_tokens_read()};
}

Result<Room> Storage::update_profile(const std::string& member_id, const ProfileChange& change,
                                     std::int64_t now, std::int64_t now_ms) {
  auto tx = SqlTransaction::begin(*db_);
  if (!tx) return fail(tx.error());
  auto flag = [](bool b) { return SqlParam(std::int64_t{b ? 1 : 0}); };
  auto text = [](const std::optional<std::string>& v) {
    return v ? SqlParam(std::string_view(*v)) : SqlParam(nullptr);
  };
  std::optional<std::string> photo = change.photo ? *change.photo : std::nullopt;
  // Absent fields are bound as NULL together with a flag, so one statement
  // covers every combination and the photo can still be set to NULL.
  auto r = db_->query(
      "UPDATE members SET "
      "name = CASE WHEN ?2 = 1 THEN ?3 ELSE name END, "
      "status = CASE WHEN ?4 = 1 THEN ?5 ELSE status END, "
      "text = CASE WHEN ?6 = 1 THEN ?7 ELSE text END, "
      "photo = CASE WHEN ?8 = 1 THEN ?9 ELSE photo END, "
      "updated = ?10, seen = ?10 WHERE id = ?1 RETURNING room_id",
      {member_id, flag(change.name.has_value()), text(change.name),
       flag(change.status.has_value()), text(change.status), flag(change.text.has_value()),
       text(change.text), flag(change.photo.has_value()), text(photo), now});
  if (!r) return fail(r.error());
  if (r->empty()) return fail("session_required");
  std::string room_id = r->text(0, 0);
  if (auto b = bump_revision(room_id, now, now_ms); !b) return fail(b.error());
  auto room = read_room(room_id);
  if (!room) return fail(room.error());
  if (auto s = db_->announce(room_id, room->revision); !s) return fail(s.error());
  if (auto c = tx->commit(); !c) return fail(c.error());
  return room;
}

Status Storage::add_invite(const std::string& member_id, const std::string& invite_hash,
                           std::int64_t now, std::int64_t expires, std::size_t max_live) {
  auto tx = SqlTransaction::begin(*db_);
  if (!tx) return fail(tx.error());
  // Takes the member's row lock (an update that changes nothing), held to
  // the commit: a leave running at the same time either waits for this
  // invite and then deletes it with the member's others, or has deleted the
  // member first, and then there is nobody to make an invite for. A plain
  // read would let the leave slip in between it and the insert, and leave
  // the invite behind, admitting people on behalf of someone gone.
  auto member = db_->query("UPDATE members SET seen = seen WHERE id = ?1 RETURNING room_id", {member_id});
  if (!member) return fail(member.error());
  if (member->empty()) return fail("session_required");
  std::string room_id = member->text(0, 0);
  if (max_live > 0) {
    auto live = db_->query("SELECT COUNT(*) FROM invites WHERE room_id = ?1 AND expires > ?2",
                           {room_id, now});
    if (!live) return fail(live.error());
    if (static_cast<std::size_t>(live->integer(0, 0)) >= max_live) return fail("too_many_invites");
  }
  auto r = db_->query("INSERT INTO invites (code_hash, room_id, expires, made_by) VALUES (?1, ?2, ?3, ?4)",
                      {invite_hash, room_id, expires, member_id});
  if (!r) return fail(r.error());
  return tx->commit();
}

Result<std::optional<Room>> Storage::leave(const std::string& member_id, std::int64_t now,
                                           std::int64_t now_ms) {
  auto tx = SqlTransaction::begin(*db_);
  if (!tx) return fail(tx.error());
  auto r = db_->query("DELETE FROM members WHERE id = ?1 RETURNING room_id", {member_id});
  if (!r) return fail(r.error());
  if (r->empty()) return fail("session_required");
  std::string room_id = r->text(0, 0);
  // An invite speaks for the member who made it: once they are gone it
  // admits nobody. (The room's own go with the room, below.)
  if (auto d = db_->query("DELETE FROM invites WHERE made_by = ?1", {member_id}); !d) return fail(d.error());
  if (auto b = bump_revision(room_id, now, now_ms); !b) return fail(b.error());
  auto count = db_->query("SELECT COUNT(*) FROM members WHERE room_id = ?1", {room_id});
  if (!count) return fail(count.error());
  if (count->integer(0, 0) == 0) {
    if (auto d = db_->query("DELETE FROM rooms WHERE id = ?1", {room_id}); !d) {
      return fail(d.error());
    }
    if (auto s = db_->announce(room_id, 0); !s) return fail(s.error());
    if (auto c = tx->commit(); !c) return fail(c.error());
    return std::optional<Room>();
  }
  auto room = read_room(room_id);
  if (!room) return fail(room.error());
  if (auto s = db_->announce(room_id, room->revision); !s) return fail(s.error());
  if (auto c = tx->commit(); !c) return fail(c.error());
  return std::optional<Room>(std::move(*room));
}

Result<std::optional<Room>> Storage::room_of_token(const std::string& token_hash) {
  auto r = db_->query("SELECT room_id FROM members WHERE token_hash = ?1", {token_hash});
  if (!r) return fail(r.error());
  if (r->empty()) return std::optional<Room>();
  return room(r->text(0, 0));
}

Result<std::optional<Room>> Storage::room(const std::string& room_id) {
  // One snapshot for the room and its members; on the embedded engine this
  // also keeps a writer from slipping in between the two reads.
  auto tx = SqlTransaction::begin(*db_);
  if (!tx) return fail(tx.error());
  auto exists = db_->query("SELECT 1 FROM rooms WHERE id = ?1", {room_id});
  if (!exists) return fail(exists.error());
  if (exists->empty()) return std::optional<Room>();
  auto room = read_room(room_id);
  if (!room) return fail(room.error());
  if (auto c = tx->commit(); !c) return fail(c.error());
  return std::optional<Room>(std::move(*room));
}

Result<std::optional<Room>> Storage::room_above(const std::string& room_id, std::int64_t held,
                                                std::int64_t now_ms) {
  auto tx = SqlTransaction::begin(*db_);
  if (!tx) return fail(tx.error());
  // Conditional, so that of several nodes finding the same loss one raises
  // it and the others read the raised room.
  auto raised = db_->query("UPDATE rooms SET revision = ?3 WHERE id = ?1 AND revision < ?2 RETURNING revision",
                           {room_id, held, std::max(held + 1, now_ms)});
  if (!raised) return fail(raised.error());
  auto exists = db_->query("SELECT 1 FROM rooms WHERE id = ?1", {room_id});
  if (!exists) return fail(exists.error());
  if (exists->empty()) return std::optional<Room>();
  auto room = read_room(room_id);
  if (!room) return fail(room.error());
  if (!raised->empty()) {
    if (auto s = db_->announce(room_id, room->revision); !s) return fail(s.error());
  }
  if (auto c = tx->commit(); !c) return fail(c.error());
  return std::optional<Room>(std::move(*room));
}

Status Storage::record_polls(const std::vector<Poll>& polls) {
  if (polls.empty()) return ok();
  SqlConnection::Polls batch;
  batch.member_ids.reserve(polls.size());
  batch.room_ids.reserve(polls.size());
  batch.at.reserve(polls.size());
  for (const auto& p : polls) {
    batch.member_ids.push_back(p.member_id);
    batch.room_ids.push_back(p.room_id);
    batch.at.push_back(p.at);
  }
  auto tx = SqlTransaction::begin(*db_);
  if (!tx) return fail(tx.error());
  if (auto s = db_->record_polls(batch); !s) return fail(s.error());
  return tx->commit();
}

Result<std::vector<std::string>> Storage::purge(std::int64_t now, std::int64_t idle_before) {
  auto tx = SqlTransaction::begin(*db_);
  if (!tx) return fail(tx.error());
  if (auto r = db_->query("DELETE FROM invites WHERE expires <= ?1", {now}); !r) {
    return fail(r.error());
  }
  auto gone = db_->query("DELETE FROM rooms WHERE active < ?1 RETURNING id", {idle_before});
  if (!gone) return fail(gone.error());
  std::vector<std::string> ids;
  for (std::size_t r = 0; r < gone->rows.size(); ++r) {
    ids.push_back(gone->text(r, 0));
    if (auto s = db_->announce(ids.back(), 0); !s) return fail(s.error());
  }
  if (auto c = tx->commit(); !c) return fail(c.error());
  return ids;
}

Status Storage::ping() {
  auto r = db_->query("SELECT 1", {});
  if (!r) return fail(r.error());
  return ok();
}

Result<std::vector<Room>> Storage::load_rooms() {
  auto ids = db_->query("SELECT id FROM rooms", {});
  if (!ids) return fail(ids.error());
  std::vector<Room> rooms;
  rooms.reserve(ids->rows.size());
  for (std::size_t r = 0; r < ids->rows.size(); ++r) {
    auto room = read_room(ids->text(r, 0));
    if (!room) return fail(room.error());
    rooms.push_back(std::move(*room));
  }
  return rooms;
}

Result<std::vector<Storage::Revision>> Storage::revisions(
    const std::vector<std::string>& room_ids) {
  // One statement for any number of rooms: the ids travel as one bound
  // JSON array.
  auto r = db_->room_revisions(nlohmann::json(room_ids).dump());
  if (!r) return fail(r.error());
  std::vector<Revision> out;
  out.reserve(r->rows.size());
  for (std::size_t i = 0; i < r->rows.size(); ++i) out.push_back({r->text(i, 0), r->integer(i, 1)});
  return out;
}

}  // namespace tamber::service
