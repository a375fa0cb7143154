#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/room.h"

namespace tamber::service {

// What the poll path needs, held in memory so that "anything newer?" costs
// no SQL and no JSON. Filled from storage on demand and refreshed only after
// a transaction has committed, so it never shows what the disk may lose.
// Bounded by bytes: the least recently used rooms leave first, and come back
// from storage the next time one of their members calls.
class RoomCache {
  struct Entry;

 public:
  struct Session {
    std::string member_id;
    std::string room_id;
    std::int64_t polled = 0;  // last poll not yet written to storage
    bool pending = false;
    // The member's room, which outlives the session: a poll finds it
    // without looking its id up again.
    const Entry* room = nullptr;
  };
  struct Poll {
    std::string member_id;
    std::string room_id;
    std::int64_t at = 0;
  };

  // 0 means unbounded.
  explicit RoomCache(std::size_t max_bytes = 0) : max_bytes_(max_bytes) {}

  // A room older than the one held is ignored: answers of calls that ran at
  // the same time may arrive in any order.
  void put(const Room& room);
  void erase(const std::string& room_id);
  void clear();

  // Counts as a use of the member's room.
  Session* session(std::string_view token_hash);
  std::optional<std::int64_t> revision(const std::string& room_id) const;
  // Whether a member asked for the room (through session()) since it came
  // into memory.
  bool requested(const std::string& room_id) const;
  // Drops the rooms not asked for since the previous call; returns how many.
  std::size_t drop_unrequested();
  std::int64_t revision(const Session& session) const { return session.room->revision; }
  struct Held {
    std::string room_id;
    std::int64_t revision = 0;
  };
  std::vector<Held> revisions() const;
  // The room record as the given member sees it, serialised.
  std::optional<std::string> record(const std::string& room_id,
                                    std::string_view member_id) const;

  // Remembers a poll; take_polls hands over those not yet written.
  void note_poll(Session& session, std::int64_t now);
  std::vector<Poll> take_polls();

  std::size_t room_count() const { return rooms_.size(); }
  std::size_t bytes() const { return bytes_; }
  // Rooms that left to stay within the budget, since construction.
  std::uint64_t evictions() const { return evictions_; }

 private:
  struct Entry {
    std::int64_t revision = 0;
    // Everything of the record but the caller's id, which is spliced in
    // between these two halves: `me` is the only per-member field.
    std::string before_me;
    std::vector<std::string> token_hashes;
    std::size_t bytes = 0;
    std::list<std::string>::iterator use;
    // The period (of drop_unrequested) of the last request; 0: none yet.
    // Set on the poll path through a session's pointer to its room.
    mutable std::uint64_t requested = 0;
  };
  void evict();

  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::uint64_t evictions_ = 0;
  std::uint64_t period_ = 1;
  std::unordered_map<std::string, Entry> rooms_;
  // Found by a hash written into a caller's buffer, without a string made.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, Session, TextHash, std::equal_to<>> sessions_;
  std::list<std::string> uses_;  // room ids, most recently used first
  std::vector<std::string> pending_;  // token hashes with a poll to write
};

// ISO 8601 UTC with seconds, e.g. 2026-12-13T14:05:09Z.
std::string iso_time(std::int64_t unix_seconds);

}  // namespace tamber::service
