#include "service/room_cache.h"

#include <gtest/gtest.h>

#include "service/test_photo.h"

namespace tamber::service {
namespace {

// A room whose members' photos come to about `photo_bytes` of base64, each
// a real JPEG within the photo limit (the first member's token hash is
// "hash-" and the id).
Room room_with_photo(const std::string& id, std::size_t photo_bytes) {
  Room r;
  r.id = id;
  r.title = "t";
  r.revision = 1;
  constexpr std::size_t kEach = 120000;
  for (std::size_t left = photo_bytes, n = 0; n == 0 || left > 0; ++n) {
    std::size_t take = std::min(left, kEach) / 4 * 4;
    std::optional<std::string> photo;
    if (take >= 1024) photo = testing::jpeg_base64_of_length(take);
    std::string suffix = n == 0 ? "" : std::to_string(n);
    r.members.push_back(Member{id + "-m" + suffix, "n", "here", "", photo, 0, "hash-" + id + suffix});
    left -= std::min(left, kEach);
  }
  return r;
}

TEST(RoomCache, StaysWithinItsBytesAndDropsTheLeastRecentlyUsed) {
  RoomCache cache(1024 * 1024);
  for (int i = 0; i < 4; ++i) cache.put(room_with_photo("r" + std::to_string(i), 240 * 1024));
  ASSERT_EQ(cache.room_count(), 4u);
  ASSERT_NE(cache.session("hash-r0"), nullptr);  // r0 is now the most recently used
  cache.put(room_with_photo("r4", 240 * 1024));
  cache.put(room_with_photo("r5", 240 * 1024));
  EXPECT_LE(cache.bytes(), 1024u * 1024u);
  EXPECT_TRUE(cache.revision("r0"));
  EXPECT_FALSE(cache.revision("r1"));
  EXPECT_FALSE(cache.revision("r2"));
  EXPECT_TRUE(cache.revision("r5"));
  EXPECT_EQ(cache.session("hash-r1"), nullptr) << "an evicted room takes its sessions along";
}

TEST(RoomCache, ARoomLargerThanTheBudgetIsStillServed) {
  RoomCache cache(64 * 1024);
  cache.put(room_with_photo("big", 200 * 1024));
  EXPECT_TRUE(cache.record("big", "big-m"));
  cache.put(room_with_photo("next", 10));
  EXPECT_FALSE(cache.revision("big"));
  EXPECT_TRUE(cache.revision("next"));
}

TEST(RoomCache, PollsAreHandedOverOnceAndSurviveARefreshOfTheRoom) {
  RoomCache cache;
  cache.put(room_with_photo("r", 10));
  auto* s = cache.session("hash-r");
  ASSERT_NE(s, nullptr);
  cache.note_poll(*s, 100);
  cache.note_poll(*s, 160);
  cache.put(room_with_photo("r", 20));  // a change committed meanwhile
  auto polls = cache.take_polls();
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].member_id, "r-m");
  EXPECT_EQ(polls[0].room_id, "r");
  EXPECT_EQ(polls[0].at, 160);
  EXPECT_TRUE(cache.take_polls().empty());
}

// Two writes to one room run on different database threads; their answers
// may come back in either order, and the older must not replace the newer.
TEST(RoomCache, AnOlderRevisionArrivingLateChangesNothing) {
  RoomCache cache;
  Room newer = room_with_photo("r", 10);
  newer.revision = 7;
  newer.members[0].text = "newer";
  Room older = newer;
  older.revision = 6;
  older.members[0].text = "older";
  cache.put(newer);
  cache.put(older);
  EXPECT_EQ(cache.revision("r"), 7);
  EXPECT_NE(cache.record("r", "r-m")->find("newer"), std::string::npos);
  auto held = cache.revisions();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].room_id, "r");
  EXPECT_EQ(held[0].revision, 7);
}

}  // namespace
}  // namespace tamber::service
