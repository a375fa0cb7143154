/*
 * Tests that Storage::record_polls writes a batch of polls in a fixed number of engine calls,
 * whatever its size, and only ever raises members' seen and rooms' active times. A Counting
 * wrapper is installed through wrap_connection before the rooms are seeded, so every statement,
 * transaction step and batch write passes its counter. The test compares the calls for one poll
 * with those for forty-eight, then reads the stored times back through the same wrapper.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "service/secrets.h"
#include "service/storage.h"
#include "service/test_server.h"

namespace tamber::service {
namespace {

// Passes every call on and counts them: what the engine is asked to do.
class Counting final : public SqlConnection {
 public:
  explicit Counting(std::unique_ptr<SqlConnection> inner) : inner_(std::move(inner)) {}
  Result<SqlRows> query(const char* sql, std::initializer_list<SqlParam> params) override {
    ++calls;
    return inner_->query(sql, params);
  }
  // The comma operator bumps the count, then yields the inner call's result unchanged.
  Status begin() override { return ++calls, inner_->begin(); }
  Status commit() override { return ++calls, inner_->commit(); }
  // Forwarded without counting, as set_deadline is.
  void rollback() override { inner_->rollback(); }
  Status lock_rooms() override { return ++calls, inner_->lock_rooms(); }
  Status announce(std::string_view room_id, std::int64_t revision) override {
    return ++calls, inner_->announce(room_id, revision);
  }
  Result<SqlRows> room_revisions(std::string_view ids) override { return ++calls, inner_->room_revisions(ids); }
  Status record_polls(const Polls& polls) override { return ++calls, inner_->record_polls(polls); }
  void set_deadline(Deadline deadline) override { inner_->set_deadline(deadline); }
  int calls = 0;

 private:
  std::unique_ptr<SqlConnection> inner_;
};

// rooms[r] and members[r] share an index; members[r][0] is the owner that create_room returned.
struct Seeded {
  std::vector<std::string> rooms;
  std::vector<std::vector<std::string>> members;  // per room
};

// `rooms` rooms of eight members, all made at time 100.
Seeded seed(Storage& storage, int rooms) {
  Seeded out;
  for (int r = 0; r < rooms; ++r) {
    auto made = storage.create_room("t", "a", secret_hash("owner" + std::to_string(r)), 100, 0);
    EXPECT_TRUE(made) << made.error();
    out.rooms.push_back(made->room.id);
    out.members.push_back({made->member_id});
    for (int m = 1; m < 8; ++m) {
      // r * 8 + m gives each member of each room its own number, e.g. room 1, member 3 gets 11, so
      // no invite code or secret repeats.
      std::string code = secret_hash("invite" + std::to_string(r * 8 + m));
      EXPECT_TRUE(storage.add_invite(made->member_id, code, 100, 1000));
      auto joined = storage.join_room(code, "b", secret_hash("member" + std::to_string(r * 8 + m)), 100);
      EXPECT_TRUE(joined) << joined.error();
      out.members.back().push_back(joined->member_id);
    }
  }
  return out;
}

TEST(PollWrites, AnyNumberOfPollsIsWrittenInTheSameFewCallsAndOnlyRaisesTimes) {
  testing::TempDir dir;
  auto opened = Storage::open(testing::fresh_database(dir), Durability::process_crash);
  ASSERT_TRUE(opened) << opened.error();
  auto& storage = **opened;
  // Set by the wrapping callback and stays null until Storage calls it, so calls_for needs that to
  // have happened first.
  Counting* db = nullptr;
  storage.wrap_connection([&db](std::unique_ptr<SqlConnection> inner) {
    auto counting = std::make_unique<Counting>(std::move(inner));
    db = counting.get();
    return counting;
  });
  auto seeded = seed(storage, 6);
  auto calls_for = [&](const std::vector<Storage::Poll>& polls) {
    int before = db->calls;
    EXPECT_TRUE(storage.record_polls(polls));
    return db->calls - before;
  };

  // The baseline: how many calls a batch of one poll costs.
  int one = calls_for({{seeded.members[0][0], seeded.rooms[0], 150}});
  std::vector<Storage::Poll> all;
  for (std::size_t r = 0; r < seeded.rooms.size(); ++r) {
    for (const auto& m : seeded.members[r]) all.push_back({m, seeded.rooms[r], 200});
  }
  // Six seeded rooms of eight members make 48 polls at time 200, which must cost exactly the
  // baseline.
  EXPECT_EQ(calls_for(all), one) << "calls grew with the " << all.size() << " polls";

  // What one batch does to what is stored, case by case.
  std::string gone_member = *new_uuid();
  const auto& m = seeded.members;
  const auto& rooms = seeded.rooms;
  EXPECT_TRUE(storage.record_polls({
      {m[1][0], rooms[1], 300},  // newer: raised
      {m[1][1], rooms[1], 150},  // older than the 200 stored: kept
      {m[2][0], rooms[2], 250},  // the same member twice: the later counts
      {m[2][0], rooms[2], 260},
      {gone_member, rooms[3], 400},  // nobody: skipped, the room is still seen
  }));
  // Yields -1 when the query fails or finds no row, so a missing member is never mistaken for a
  // stored time.
  auto seen = [&](const std::string& member) {
    auto r = db->query("SELECT seen FROM members WHERE id = ?1", {member});
    return r && !r->empty() ? r->integer(0, 0) : -1;
  };
  auto active = [&](const std::string& room) {
    auto r = db->query("SELECT active FROM rooms WHERE id = ?1", {room});
    return r && !r->empty() ? r->integer(0, 0) : -1;
  };
  // Raised from 150 to 200 by the 48-poll batch and not touched since.
  EXPECT_EQ(seen(m[0][0]), 200);
  EXPECT_EQ(seen(m[1][0]), 300);
  EXPECT_EQ(seen(m[1][1]), 200);
  EXPECT_EQ(seen(m[2][0]), 260);
  // Untouched although room 3 was polled: the unknown member's poll changes no member.
  EXPECT_EQ(seen(m[3][0]), 200);
  EXPECT_EQ(active(rooms[0]), 200);
  EXPECT_EQ(active(rooms[1]), 300);
  EXPECT_EQ(active(rooms[2]), 260);
  EXPECT_EQ(active(rooms[3]), 400);
  // Values that could end an element of an engine's list stay values.
  EXPECT_TRUE(storage.record_polls({{"a\",\"b\\", "}{'", 500}}));
  EXPECT_EQ(active(rooms[4]), 200);
}

}  // namespace
}  // namespace tamber::service
