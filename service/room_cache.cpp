#include "service/room_cache.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace tamber::service {

std::string iso_time(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void RoomCache::put(const Room& room) {
  erase(room.id);
  nlohmann::json members = nlohmann::json::array();
  Entry entry;
  entry.revision = room.revision;
  for (const auto& m : room.members) {
    members.push_back({{"id", m.id},
                       {"name", m.name},
                       {"status", m.status},
                       {"text", m.text},
                       {"photo", m.photo ? nlohmann::json(*m.photo) : nlohmann::json()},
                       {"updated", iso_time(m.updated)}});
    entry.token_hashes.push_back(m.token_hash);
    sessions_[m.token_hash] = Session{m.id, room.id};
  }
  nlohmann::json head = {{"id", room.id}, {"revision", room.revision}, {"title", room.title}};
  std::string text = head.dump();
  text.pop_back();  // reopen the object to append members and me
  text += ",\"members\":";
  text += members.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text += ",\"me\":\"";
  entry.before_me = std::move(text);
  rooms_[room.id] = std::move(entry);
}

void RoomCache::erase(const std::string& room_id) {
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return;
  for (const auto& hash : it->second.token_hashes) sessions_.erase(hash);
  rooms_.erase(it);
}

const RoomCache::Session* RoomCache::session(const std::string& token_hash) const {
  auto it = sessions_.find(token_hash);
  return it == sessions_.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> RoomCache::revision(const std::string& room_id) const {
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return std::nullopt;
  return it->second.revision;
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
