#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamber::service {

struct Member {
  std::string id;
  std::string name;
  std::string status;
  std::string text;
  std::optional<std::string> photo;
  std::int64_t updated = 0;  // unix seconds
  std::string token_hash;    // never leaves the service
};

struct Room {
  std::string id;
  std::string title;
  std::int64_t revision = 0;
  std::vector<Member> members;  // in join order
};

// The caller's own card fields; an absent field keeps its stored value.
struct ProfileChange {
  std::optional<std::string> name;
  std::optional<std::string> status;
  std::optional<std::string> text;
  std::optional<std::optional<std::string>> photo;  // engaged null removes the photo
};

inline constexpr std::size_t kMaxMembers = 8;

}  // namespace tamber::service
