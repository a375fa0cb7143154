#include "service/api_call.h"

#include <unordered_map>

namespace tamber::service {

// Keeping what memory holds in step with the database: the periodic upkeep,
// other nodes' announcements, and the check after hearing none for a while.

void Api::maintain(Done done) {
  auto polls = cache_.take_polls();
  std::vector<Storage::Poll> batch;
  batch.reserve(polls.size());
  for (auto& p : polls) batch.push_back({std::move(p.member_id), std::move(p.room_id), p.at});
  std::int64_t now = now_seconds();
  std::int64_t idle = static_cast<std::int64_t>(options_.room_idle_days) * 24 * 60 * 60;
  std::int64_t idle_before = idle > 0 ? now - idle : 0;
  call(
      nullptr,
      [batch = std::move(batch), now, idle_before](Storage& s) -> Result<std::vector<std::string>> {
        if (auto r = s.record_polls(batch); !r) return fail(r.error());
        return s.purge(now, idle_before);
      },
      [this, done = std::move(done)](Result<std::vector<std::string>> removed) {
        if (!removed) return done(fail(removed.error()));
        for (const auto& id : *removed) cache_.erase(id);
        done(ok());
      });
}

void Api::room_changed(const std::string& room_id, std::int64_t revision) {
  auto cached = cache_.revision(room_id);
  if (!cached) return;
  if (revision == 0) return cache_.erase(room_id);
  if (*cached >= revision) return;
  call(
      nullptr, [room_id](Storage& s) { return s.room(room_id); },
      [this, room_id](Result<std::optional<Room>> room) {
        if (room && *room) return cache_.put(**room);
        // Gone, or unknown now: the next call of one of its members reads it again.
        cache_.erase(room_id);
      });
}

void Api::revalidate(Done done) {
  auto held = cache_.revisions();
  if (held.empty()) return done(ok());
  struct Found {
    std::vector<std::string> gone;
    std::vector<Room> changed;
  };
  call(
      nullptr,
      [held](Storage& s) -> Result<Found> {
        std::vector<std::string> ids;
        ids.reserve(held.size());
        for (const auto& h : held) ids.push_back(h.room_id);
        auto now = s.revisions(ids);
        if (!now) return fail(now.error());
        std::unordered_map<std::string, std::int64_t> current;
        for (auto& r : *now) current.emplace(std::move(r.room_id), r.revision);
        Found found;
        for (const auto& h : held) {
          auto it = current.find(h.room_id);
          if (it == current.end()) {
            found.gone.push_back(h.room_id);
          } else if (it->second != h.revision) {
            auto room = s.room(h.room_id);
            if (!room) return fail(room.error());
            if (*room) {
              found.changed.push_back(std::move(**room));
            } else {
              found.gone.push_back(h.room_id);
            }
          }
        }
        return found;
      },
      [this, done = std::move(done)](Result<Found> found) {
        if (!found) return done(fail(found.error()));
        for (const auto& id : found->gone) cache_.erase(id);
        for (const auto& room : found->changed) cache_.put(room);
        done(ok());
      });
}

}  // namespace tamber::service
