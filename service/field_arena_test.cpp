/*
 * Checks where the field arena places allocations, when it falls back to the heap, and that a
 * request reader reuses its arena over heads of any size.
 */
#include "service/field_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service/request_reader.h"

namespace tamber::service {
namespace {

TEST(FieldArenaTest, HandsOutAlignedRoomUntilFullThenTheHeap) {
  FieldArena arena;
  void* a = arena.allocate(3, 1);
  // a takes bytes 0 to 2. For b, (3 + 15) & ~15 gives offset 16, so b is aligned and past a.
  void* b = arena.allocate(16, 16);
  EXPECT_TRUE(arena.holds(a));
  EXPECT_TRUE(arena.holds(b));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 16, 0u);
  EXPECT_GE(static_cast<char*>(b), static_cast<char*>(a) + 3) << "no overlap";
  // At offset 32, 4096 bytes exceed the 4064 left, so this allocation comes from the heap.
  void* big = arena.allocate(FieldArena::kSize, 8);
  EXPECT_FALSE(arena.holds(big));
  arena.deallocate(big, FieldArena::kSize, 8);
  // The arena is reset only after the heap block is freed through it. After the reset the arena
  // hands out offset 0 again.
  arena.reset();
  EXPECT_EQ(arena.allocate(3, 1), a) << "a reset arena starts over";
}

TEST(FieldArenaTest, TheRestOfTheArenaIsUsedBeforeTheHeap) {
  FieldArena arena;
  // Here 4088 bytes are taken, the next 8 fit exactly at offset 4088, and the arena is then full.
  // The single byte after that exceeds the 0 left and goes to the heap.
  void* most = arena.allocate(FieldArena::kSize - 8, 1);
  void* tail = arena.allocate(8, 8);
  void* over = arena.allocate(1, 1);
  EXPECT_TRUE(arena.holds(most));
  EXPECT_TRUE(arena.holds(tail));
  EXPECT_FALSE(arena.holds(over));
  arena.deallocate(over, 1, 1);
}

// A reader reuses its arena request after request: a head larger than the
// arena and the small one after it both come out whole.
TEST(FieldArenaTest, ReaderParsesHeadsLargerThanItsArenaAndThenSmallOnes) {
  // The second argument, 64 KB, is the header limit, so a head well over the 4096-byte arena is
  // still accepted.
  RequestReader reader(1024, 64 * 1024);
  std::string filler(300, 'x');
  std::string big_head = "GET /api/room?since=1 HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 30; ++i) big_head += "X-Filler-" + std::to_string(i) + ": " + filler + "\r\n";
  big_head += "Authorization: Bearer big\r\nOrigin: tamber://localhost\r\n\r\n";
  const std::string& big = big_head;
  ASSERT_GT(big.size(), FieldArena::kSize);
  const std::string small = "GET /healthz HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer small\r\n\r\n";
  // The order big, small, big shows that a small head after a big one carries nothing over, and
  // that the arena serves again afterwards.
  for (const std::string* bytes : {&big, &small, &big}) {
    auto e = reader.next(*bytes);
    ASSERT_EQ(e.kind, RequestReader::Event::Kind::request);
    const bool is_big = bytes == &big;
    EXPECT_EQ(e.request.authorization, is_big ? "Bearer big" : "Bearer small");
    // The small head sends no Origin, so that field comes out empty.
    EXPECT_EQ(e.request.origin, is_big ? "tamber://localhost" : "");
    EXPECT_EQ(e.request.path, is_big ? "/api/room" : "/healthz");
    EXPECT_TRUE(reader.reusable());
  }
}

}  // namespace
}  // namespace tamber::service
