#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/room.h"
#include "service/sqlite_db.h"
#include "shell/core/result.h"

namespace tamber::service {

enum class Durability {
  // Every commit survives a crash of the process (WAL, synchronous=NORMAL).
  process_crash,
  // Every commit also survives power loss and OS crashes (synchronous=FULL).
  machine_crash,
};

// Rooms, members and invites in SQLite. Secrets arrive here already hashed.
// Every write is one transaction; each returns the room as committed so the
// caller can refresh what it serves from memory.
class Storage {
 public:
  static Result<std::unique_ptr<Storage>> open(const std::string& path, Durability durability);

  struct Enrolled {
    std::string member_id;
    Room room;
  };

  // max_rooms 0 means no limit. Errors: service_full.
  Result<Enrolled> create_room(const std::string& title, const std::string& name,
                               const std::string& token_hash, std::int64_t now,
                               std::size_t max_rooms);

  // Consumes the invite and adds the member in one transaction; a full room
  // leaves the invite unused. Errors: invite_unavailable, room_full.
  Result<Enrolled> join_room(const std::string& invite_hash, const std::string& name,
                             const std::string& token_hash, std::int64_t now);

  // Errors: session_required when the member no longer exists.
  Result<Room> update_profile(const std::string& member_id, const ProfileChange& change,
                              std::int64_t now);

  // Errors: session_required.
  Status add_invite(const std::string& member_id, const std::string& invite_hash,
                    std::int64_t now, std::int64_t expires);

  // The room as it stands after the member left, or nullopt when the last
  // member left and the room is gone. Errors: session_required.
  Result<std::optional<Room>> leave(const std::string& member_id);

  // Whether the database answers at all, for the health probe.
  Status ping();

  // Every room with its members, for filling memory at start.
  Result<std::vector<Room>> load_rooms();

 private:
  explicit Storage(std::unique_ptr<Database> db) : db_(std::move(db)) {}
  Result<Room> read_room(const std::string& room_id);
  Result<std::string> insert_member(const std::string& room_id, const std::string& name,
                                    const std::string& token_hash, std::int64_t now);
  Status bump_revision(const std::string& room_id);
  Result<Statement> statement(const char* sql);

  std::unique_ptr<Database> db_;
};

}  // namespace tamber::service
