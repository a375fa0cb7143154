#include "service/api_call.h"

#include <algorithm>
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

void Api::room_changed(const std::string& room_id, std::int64_t revision, bool own) {
  auto cached = cache_.revision(room_id);
  if (!cached) return;
  if (revision == 0) return cache_.erase(room_id);
  if (revision == *cached) return;  // applied already
  // One of this node's writes from before the one held, heard late: what is
  // held was read after it committed, so it is in there.
  if (own && revision < *cached) return;
  if (own && revision > *cached && writing_.contains(room_id)) {
    // Most likely the answer of that very write, heard before it arrived:
    // settled when the write ends.
    auto& owed = owed_[room_id];
    owed = std::max(owed, revision);
    return;
  }
  // Held, but no member has asked this node for it since it came into
  // memory (enrolled here, routed to another node): whichever node serves it
  // has it fresh. Dropping it costs nothing; reading it would cost the
  // database a read at every change.
  if (!cache_.requested(room_id)) return cache_.erase(room_id);
  if (auto it = stale_.find(room_id); it != stale_.end()) {
    it->second = std::max(it->second, revision);
    return;  // a read is due already
  }
  ++rereads_;
  // Below the revision held: the database may have gone back.
  if (revision < *cached) return read_above(room_id, *cached);
  call(
      nullptr, [room_id](Storage& s) { return s.room(room_id); },
      [this, room_id, revision](Result<std::optional<Room>> room) {
        if (!room) {
          // A failed read says nothing about the room. Its members are
          // better served the revision held than refused for the length of
          // an outage; it is read again once the database answers.
          auto& wanted = stale_[room_id];
          wanted = std::max(wanted, revision);
          return;
        }
        if (*room) return cache_.put(**room);
        cache_.erase(room_id);
      });
}

void Api::end_write(const std::string& room_id) {
  auto it = writing_.find(room_id);
  if (it == writing_.end() || --it->second > 0) return;
  writing_.erase(it);
  auto owed = owed_.find(room_id);
  if (owed == owed_.end()) return;
  std::int64_t revision = owed->second;
  owed_.erase(owed);
  // Its answer never came (or came for an earlier revision): read it.
  room_changed(room_id, revision);
}

void Api::take(const Room& room) {
  auto held = cache_.revision(room.id);
  if (!held || *held <= room.revision) return cache_.put(room);
  // Mostly the answer of an earlier write arriving after a later one's;
  // then the database holds the newer room already and the read finds it.
  read_above(room.id, *held);
}

void Api::read_above(const std::string& room_id, std::int64_t held) {
  call(
      nullptr, [room_id, held, ms = now_millis()](Storage& s) { return s.room_above(room_id, held, ms); },
      [this, room_id, held](Result<std::optional<Room>> room) {
        if (!room) {
          auto& wanted = stale_[room_id];
          wanted = std::max(wanted, held);
          return;
        }
        if (*room) return cache_.put(**room);
        cache_.erase(room_id);
      });
}

void Api::contacted() {
  if (stale_.empty() || refreshing_) return;
  std::vector<RoomCache::Held> held;
  for (const auto& [id, wanted] : stale_) {
    if (auto revision = cache_.revision(id)) held.push_back({id, *revision});
  }
  refreshing_ = true;
  reread(std::move(held), [this](Status) { refreshing_ = false; });
}

void Api::revalidate(Done done) { reread(cache_.revisions(), std::move(done)); }

void Api::reread(std::vector<RoomCache::Held> held, Done done) {
  // What storage answers is the truth, even below an announced revision (a
  // standby that took over without the last commit: the room is then raised
  // above what was held); but a mark made or raised while the read ran is
  // for a change it may have missed, and stays.
  auto settle_marks = [this, marks = stale_] {
    for (const auto& [id, wanted] : marks) {
      auto it = stale_.find(id);
      if (it != stale_.end() && it->second == wanted) stale_.erase(it);
    }
    std::erase_if(stale_, [this](const auto& mark) { return !cache_.revision(mark.first); });
  };
  if (held.empty()) {
    settle_marks();
    return done(ok());
  }
  struct Found {
    std::vector<std::string> gone;
    std::vector<Room> changed;
  };
  call(
      nullptr,
      [held, now_ms = now_millis()](Storage& s) -> Result<Found> {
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
            // Below the revision held, the database lost commits: the room
            // is raised above them.
            auto room = it->second < h.revision ? s.room_above(h.room_id, h.revision, now_ms)
                                                : s.room(h.room_id);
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
      [this, settle_marks, done = std::move(done)](Result<Found> found) {
        if (!found) return done(fail(found.error()));
        for (const auto& id : found->gone) cache_.erase(id);
        for (const auto& room : found->changed) cache_.put(room);
        settle_marks();
        done(ok());
      });
}

}  // namespace tamber::service
