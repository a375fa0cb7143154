#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/room.h"
#include "service/sql_connection.h"
#include "service/sqlite_connection.h"
#include "common/result.h"

namespace tamber::service {

// Rooms, members and invites in a database: SQLite (a file path) or
// PostgreSQL (a postgresql:// URL), with the same statements and
// transactions on both. Secrets arrive here already hashed. Every write is
// one transaction that reads the room it changed before committing, so the
// caller can refresh what it serves from memory without a second read.
class Storage {
 public:
  // A server that does not answer within `timeout` fails the opening.
  static Result<std::unique_ptr<Storage>> open(
      const std::string& target, Durability durability,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  explicit Storage(std::unique_ptr<SqlConnection> db) : db_(std::move(db)) {}

  // Puts a layer (e.g. one that counts calls) between this storage and its
  // connection.
  template <class Wrap>
  void wrap_connection(Wrap wrap) {
    db_ = wrap(std::move(db_));
  }

  struct Enrolled {
    std::string member_id;
    Room room;
    // Whether the token may carry the room's routing key: every node on the
    // database reads such tokens.
    bool routed = false;
  };

  // max_rooms 0 means no limit. Errors: service_full.
  Result<Enrolled> create_room(const std::string& title, const std::string& name,
                               const std::string& token_hash, std::int64_t now,
                               std::size_t max_rooms);

  // Consumes the invite and adds the member in one transaction; a full room
  // leaves the invite unused. Errors: invite_unavailable, room_full.
  Result<Enrolled> join_room(const std::string& invite_hash, const std::string& name,
                             const std::string& token_hash, std::int64_t now,
                             std::int64_t now_ms = 0);

  // Errors: session_required when the member no longer exists.
  Result<Room> update_profile(const std::string& member_id, const ProfileChange& change,
                              std::int64_t now, std::int64_t now_ms = 0);

  // max_live 0 means no cap. Errors: session_required, too_many_invites.
  Status add_invite(const std::string& member_id, const std::string& invite_hash,
                    std::int64_t now, std::int64_t expires, std::size_t max_live = 0);

  // The room as it stands after the member left, or nullopt when the last
  // member left and the room is gone. Errors: session_required.
  Result<std::optional<Room>> leave(const std::string& member_id, std::int64_t now = 0,
                                    std::int64_t now_ms = 0);

  // The room a token belongs to, or nullopt for a token nobody holds.
  Result<std::optional<Room>> room_of_token(const std::string& token_hash);
  Result<std::optional<Room>> room(const std::string& room_id);
  // The room as the database has it, for a node that holds it at `held`.
  // Below `held`, the database has lost commits that someone was served (a
  // standby took over without them): the room then gets a revision above
  // both, announced, so that whoever holds a lost revision takes it, and a
  // lost revision is never issued again. nullopt when the room is gone.
  Result<std::optional<Room>> room_above(const std::string& room_id, std::int64_t held,
                                         std::int64_t now_ms);

  // Members' last polls, written together rather than one write per poll.
  struct Poll {
    std::string member_id;
    std::string room_id;
    std::int64_t at = 0;
  };
  Status record_polls(const std::vector<Poll>& polls);

  // Drops expired invites and rooms nobody has polled or changed since
  // idle_before (with their members and invites). Returns the rooms removed.
  Result<std::vector<std::string>> purge(std::int64_t now, std::int64_t idle_before);

  // Whether the database answers at all, for the health probe.
  Status ping();

  // Every room with its members.
  Result<std::vector<Room>> load_rooms();

  // The current revision of each of the given rooms that still exists.
  struct Revision {
    std::string room_id;
    std::int64_t revision = 0;
  };
  Result<std::vector<Revision>> revisions(const std::vector<std::string>& room_ids);

  // The name this node's announcements carry.
  void set_origin(std::string origin) { db_->set_origin(std::move(origin)); }

  // Calls that start after this time fail as unavailable; a wait on the
  // server ends at it.
  void set_deadline(SqlConnection::Deadline deadline) { db_->set_deadline(deadline); }

 private:
  Result<Room> read_room(const std::string& room_id);
  bool routed_tokens_read();
  Result<std::string> insert_member(const std::string& room_id, const std::string& name,
                                    const std::string& token_hash, std::int64_t now);
  Result<std::int64_t> bump_revision(const std::string& room_id, std::int64_t now,
                                     std::int64_t now_ms);

  std::unique_ptr<SqlConnection> db_;
};

}  // namespace tamber::service
