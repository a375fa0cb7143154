#include "service/room_cache.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "service/validation.h"

namespace tamber::service {

std::string iso_time(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// What a room costs beyond its serialised record: map nodes, session
// entries and their strings. An estimate; it only has to be the right size.
constexpr std::size_t kRoomOverhead = 256;
constexpr std::size_t kSessionOverhead = 192;

void RoomCache::put(const Room& room) {
  // Polls not yet written survive the refresh of their room.
  std::unordered_map<std::string, std::int64_t> unwritten;
  std::uint64_t requested = 0;
  if (auto old = rooms_.find(room.id); old != rooms_.end()) {
    if (old->second.revision > room.revision) return;
    requested = old->second.requested;
    for (const auto& hash : old->second.token_hashes) {
      auto s = sessions_.find(hash);
      if (s != sessions_.end() && s->second.pending) unwritten[hash] = s->second.polled;
    }
  }
  erase(room.id);
  nlohmann::json members = nlohmann::json::array();
  Entry entry;
  entry.revision = room.revision;
  entry.requested = requested;
  for (const auto& m : room.members) {
    // A photo stored before the rules grew stricter is shown as none, and
    // kept as it is until its member saves their card again.
    const bool shown = m.photo && photo_shown(*m.photo);
    members.push_back({{"id", m.id},
                       {"name", m.name},
                       {"status", m.status},
                       {"text", m.text},
                       {"photo", shown ? nlohmann::json(*m.photo) : nlohmann::json()},
                       {"updated", iso_time(m.updated)}});
    entry.token_hashes.push_back(m.token_hash);
    Session session{m.id, room.id};
    if (auto u = unwritten.find(m.token_hash); u != unwritten.end()) {
      session.polled = u->second;
      session.pending = true;
    }
    sessions_[m.token_hash] = std::move(session);
  }
  nlohmann::json head = {{"id", room.id}, {"revision", room.revision}, {"title", room.title}};
  std::string text = head.dump();
  text.pop_back();  // reopen the object to append members and me
  text += ",\"members\":";
  text += members.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text += ",\"me\":\"";
  text.shrink_to_fit();  // growth slack would be up to half of what is kept
  entry.before_me = std::move(text);
  entry.bytes = entry.before_me.capacity() + kRoomOverhead +
                room.members.size() * (kSessionOverhead + 64 + 36);
  bytes_ += entry.bytes;
  uses_.push_front(room.id);
  entry.use = uses_.begin();
  Entry& kept = rooms_[room.id] = std::move(entry);
  for (const auto& hash : kept.token_hashes) sessions_[hash].room = &kept;
  evict();
}

void RoomCache::evict() {
  // The room just put stays even when it alone is over the budget.
  while (max_bytes_ > 0 && bytes_ > max_bytes_ && rooms_.size() > 1) {
    std::string oldest = uses_.back();
    erase(oldest);
    ++evictions_;
  }
}

void RoomCache::erase(const std::string& room_id) {
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return;
  for (const auto& hash : it->second.token_hashes) sessions_.erase(hash);
  bytes_ -= it->second.bytes;
  uses_.erase(it->second.use);
  rooms_.erase(it);
}

void RoomCache::clear() {
  rooms_.clear();
  sessions_.clear();
  uses_.clear();
  pending_.clear();
  bytes_ = 0;
}

RoomCache::Session* RoomCache::session(std::string_view token_hash) {
  auto it = sessions_.find(token_hash);
  if (it == sessions_.end()) return nullptr;
  uses_.splice(uses_.begin(), uses_, it->second.room->use);
  it->second.room->requested = period_;
  return &it->second;
}

void RoomCache::note_poll(Session& session, std::int64_t now) {
  session.polled = now;
  if (session.pending) return;
  session.pending = true;
  // The key is found again through the member's room.
  for (const auto& hash : session.room->token_hashes) {
    auto s = sessions_.find(hash);
    if (s != sessions_.end() && &s->second == &session) {
      pending_.push_back(hash);
      return;
    }
  }
}

std::vector<RoomCache::Poll> RoomCache::take_polls() {
  std::vector<Poll> out;
  out.reserve(pending_.size());
  for (const auto& hash : pending_) {
    auto it = sessions_.find(hash);
    // A session whose room left the cache took its unwritten poll with it.
    if (it == sessions_.end() || !it->second.pending) continue;
    it->second.pending = false;
    out.push_back(Poll{it->second.member_id, it->second.room_id, it->second.polled});
  }
  pending_.clear();
  return out;
}

std::optional<std::int64_t> RoomCache::revision(const std::string& room_id) const {
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return std::nullopt;
  return it->second.revision;
}

bool RoomCache::requested(const std::string& room_id) const {
  auto it = rooms_.find(room_id);
  return it != rooms_.end() && it->second.requested != 0;
}

std::size_t RoomCache::drop_unrequested() {
  std::vector<std::string> idle;
  for (const auto& [id, entry] : rooms_) {
    if (entry.requested < period_) idle.push_back(id);
  }
  for (const auto& id : idle) erase(id);
  ++period_;
  return idle.size();
}

std::vector<RoomCache::Held> RoomCache::revisions() const {
  std::vector<Held> out;
  out.reserve(rooms_.size());
  for (const auto& [id, entry] : rooms_) out.push_back({id, entry.revision});
  return out;
}

std::optional<std::string> RoomCache::record(const std::string& room_id,
                                             std::string_view member_id) const {
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return std::nullopt;
  std::string out;
  out.reserve(it->second.before_me.size() + member_id.size() + 2);
  out += it->second.before_me;
  out += member_id;  // a UUID: nothing to escape
  out += "\"}";
  return out;
}

}  // namespace tamber::service
