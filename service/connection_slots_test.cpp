/*
 * Tests ConnectionSlots on its promises: a key stays dead once its slot is reused, a second remove
 * of the same key leaves the free list alone, keys never handed out are ignored by find and
 * remove, and heavy open-and-close churn reuses slots instead of growing the table.
 */
#include "service/connection_slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tamber::service {
namespace {

TEST(ConnectionSlotsTest, AReusedSlotDoesNotAnswerTheKeyOfItsFormerHolder) {
  ConnectionSlots<int> slots;
  int a = 1, b = 2, c = 3;
  auto ka = slots.add(&a);
  auto kb = slots.add(&b);
  slots.remove(ka);
  // a's slot is index 0 again, but remove raised its use count to 1, so kc is 1<<32 where ka was
  // 0.
  auto kc = slots.add(&c);  // takes a's slot
  EXPECT_NE(kc, ka);
  EXPECT_EQ(slots.find(ka), nullptr) << "a report for a closed connection finds nothing";
  EXPECT_EQ(slots.find(kc), &c);
  EXPECT_EQ(slots.find(kb), &b);
  EXPECT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots.items().size(), 2u);
}

TEST(ConnectionSlotsTest, RemovingTwiceFreesTheSlotOnce) {
  ConnectionSlots<int> slots;
  int a = 1, b = 2, c = 3;
  auto ka = slots.add(&a);
  slots.remove(ka);
  // live() rejects ka now that the slot's item is null and its use count has moved on, so index 0
  // is not pushed twice; otherwise kb and kc would both pop it.
  slots.remove(ka);  // stale: must not put the slot on the free list again
  auto kb = slots.add(&b);
  auto kc = slots.add(&c);
  EXPECT_EQ(slots.find(kb), &b);
  EXPECT_EQ(slots.find(kc), &c) << "two live connections never share a slot";
  EXPECT_EQ(slots.size(), 2u);
}

TEST(ConnectionSlotsTest, KeysNeverSeenFindNothing) {
  ConnectionSlots<int> slots;
  int a = 1;
  auto ka = slots.add(&a);
  // ka+1 names index 1, never made; adding 1<<32 names slot 0 at a use count it has not reached;
  // 99 and all-ones lie past the table's end.
  for (std::uint64_t key : {ka + 1, ka + (std::uint64_t{1} << 32), std::uint64_t{99}, ~std::uint64_t{0}}) {
    EXPECT_EQ(slots.find(key), nullptr) << key;
    slots.remove(key);
  }
  EXPECT_EQ(slots.find(ka), &a);
  EXPECT_EQ(slots.size(), 1u);
}

TEST(ConnectionSlotsTest, ChurnKeepsEveryLiveItemFindableAndTheTableSmall) {
  ConnectionSlots<int> slots;
  std::vector<int> items(64);
  std::vector<std::uint64_t> keys;
  std::set<std::uint64_t> dead;
  for (int round = 0; round < 50; ++round) {
    for (auto& item : items) keys.push_back(slots.add(&item));
    // Close all but every fourth, in an order unlike the opening one.
    std::vector<std::uint64_t> kept;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i % 4 == 0) {
        kept.push_back(keys[i]);
      } else {
        slots.remove(keys[i]);
        dead.insert(keys[i]);
      }
    }
    keys = kept;
    // keys holds the 16 kept from last round plus 64 new, so every fourth keeps 20 and the oldest
    // four are closed; 16 live plus 64 added gives the 80-slot bound.
    while (keys.size() > 16) {
      slots.remove(keys.front());
      dead.insert(keys.front());
      keys.erase(keys.begin());
    }
  }
  EXPECT_EQ(slots.size(), keys.size());
  for (auto k : keys) EXPECT_NE(slots.find(k), nullptr);
  for (auto k : dead) ASSERT_EQ(slots.find(k), nullptr) << k;
  EXPECT_EQ(slots.items().size(), keys.size());
  // Slots were reused rather than the table growing by 64 every round.
  EXPECT_LE(slots.slot_count(), 64u + 16u);
}

}  // namespace
}  // namespace tamber::service
