#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/room.h"

namespace tamber::service {

// What the poll path needs, held in memory so that "anything newer?" costs
// no SQL and no JSON. Filled from storage at start and refreshed only after
// a transaction has committed, so it never shows what the disk may lose.
class RoomCache {
 public:
  struct Session {
    std::string member_id;
    std::string room_id;
  };

  void put(const Room& room);
  void erase(const std::string& room_id);

  const Session* session(const std::string& token_hash) const;
  std::optional<std::int64_t> revision(const std::string& room_id) const;
  // The room record as the given member sees it, serialised.
  std::optional<std::string> record(const std::string& room_id,
                                    std::string_view member_id) const;
  std::size_t room_count() const { return rooms_.size(); }

 private:
  struct Entry {
    std::int64_t revision = 0;
    // Everything of the record but the caller's id, which is spliced in
    // between these two halves: `me` is the only per-member field.
    std::string before_me;
    std::vector<std::string> token_hashes;
  };
  std::unordered_map<std::string, Entry> rooms_;
  std::unordered_map<std::string, Session> sessions_;
};

// ISO 8601 UTC with seconds, e.g. 2026-12-13T14:05:09Z.
std::string iso_time(std::int64_t unix_seconds);

}  // namespace tamber::service
