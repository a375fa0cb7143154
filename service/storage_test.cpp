/*
 * Exercises Storage on a SQLite file in a fresh temporary directory: a join that fails changes
 * nothing, old-schema invites still admit, invites whose maker is gone admit nobody, only hashes
 * of secrets reach the disk, values are bound rather than spliced, and racing joins have one
 * winner. Each test builds state through create_room, add_invite and join_room. Some close their
 * Storage, edit the file with raw sqlite3, and then reopen it. The racing tests open two Storages
 * on one file, each with its own connection, and release both calls together.
 */
#include "service/storage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "service/secrets.h"
#include "service/test_server.h"

namespace tamber::service {
namespace {

class StorageTest : public ::testing::Test {
 protected:
  // Each call opens a new connection to the same file, so one test can hold several Storages at
  // once, as separate processes would.
  std::unique_ptr<Storage> open() {
    auto s = Storage::open(dir.path() + "/rooms.db", Durability::process_crash);
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }
  testing::TempDir dir;
};

using Joined = Result<Storage::Enrolled>;

// Releases both joins at once, so that the database, not thread start-up
// order, decides which one wins.
std::pair<Joined, Joined> race(const std::function<Joined()>& left,
                               const std::function<Joined()>& right) {
  std::atomic<bool> go{false};
  // Both start as errors, so a thread that never assigns its result shows up as a failure rather
  // than a value.
  Joined a = fail("unset"), b = fail("unset");
  std::thread ta([&] {
    // Spins until go is set, so neither join starts before both threads exist.
    while (!go) {}
    a = left();
  });
  std::thread tb([&] {
    while (!go) {}
    b = right();
  });
  go = true;
  ta.join();
  tb.join();
  return {std::move(a), std::move(b)};
}

TEST_F(StorageTest, JoinWithoutAnInviteChangesNothing) {
  auto storage = open();
  // max_rooms 0 means no limit; the creator's token is stored only as its hash.
  auto room = storage->create_room("t", "a", secret_hash("ta"), 100, 0);
  ASSERT_TRUE(room);
  auto joined = storage->join_room(secret_hash("nope"), "b", secret_hash("tb"), 100);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "invite_unavailable");
  auto rooms = storage->load_rooms();
  ASSERT_TRUE(rooms);
  ASSERT_EQ(rooms->size(), 1u);
  EXPECT_EQ((*rooms)[0].members.size(), 1u);
  // An unchanged revision shows the failed join stopped before bump_revision: its DELETE found no
  // invite, and the transaction did not commit.
  EXPECT_EQ((*rooms)[0].revision, room->room.revision);
}

// Invites made before their maker was kept: the database gains the column,
// and those invites still admit until they expire.
TEST_F(StorageTest, AnOlderDatabaseKeepsItsInvites) {
  {
    auto storage = open();
    auto room = storage->create_room("t", "a", secret_hash("ta"), 100, 0);
    ASSERT_TRUE(room);
    ASSERT_TRUE(storage->add_invite(room->member_id, secret_hash("old-code"), 100, 1000));
  }
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() + "/rooms.db").c_str(), &raw), SQLITE_OK);
    // Removes the maker column and its index and sets user_version to 3, so the next open starts
    // from the older schema with an invite that records no maker.
    EXPECT_EQ(sqlite3_exec(raw, "DROP INDEX invites_made_by; ALTER TABLE invites DROP COLUMN made_by;"
                                "PRAGMA user_version = 3", nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  auto storage = open();
  // The old invite has no maker on record, so join_room's made_by IS NULL branch admits it (200 is
  // before its expiry at 1000).
  auto joined = storage->join_room(secret_hash("old-code"), "b", secret_hash("tb"), 200);
  ASSERT_TRUE(joined) << joined.error();
  ASSERT_TRUE(storage->add_invite(joined->member_id, secret_hash("new-code"), 200, 1000));
  // leave deletes every invite b made, so new-code then fails below.
  ASSERT_TRUE(storage->leave(joined->member_id, 300));
  EXPECT_EQ(storage->join_room(secret_hash("new-code"), "c", secret_hash("tc"), 300).error(), "invite_unavailable");
}

// An invite left behind by its maker (a build that kept it when they left)
// admits nobody; one of a maker still there, or of nobody known, still does.
TEST_F(StorageTest, AnInviteWhoseMakerIsGoneAdmitsNobody) {
  auto storage = open();
  auto room = storage->create_room("t", "a", secret_hash("ta"), 100, 0);
  ASSERT_TRUE(room);
  ASSERT_TRUE(storage->add_invite(room->member_id, secret_hash("to-b"), 100, 1000));
  auto b = storage->join_room(secret_hash("to-b"), "b", secret_hash("tb"), 100);
  ASSERT_TRUE(b);
  ASSERT_TRUE(storage->add_invite(b->member_id, secret_hash("orphan"), 100, 1000));
  ASSERT_TRUE(storage->add_invite(room->member_id, secret_hash("kept"), 100, 1000));
  ASSERT_TRUE(storage->add_invite(room->member_id, secret_hash("unowned"), 100, 1000));
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() + "/rooms.db").c_str(), &raw), SQLITE_OK);
    // Deletes b behind Storage's back, so leave's cleanup never runs and b's invite stays, and
    // clears the maker of unowned.
    std::string sql = "DELETE FROM members WHERE id = '" + b->member_id +
                      "'; UPDATE invites SET made_by = NULL WHERE code_hash = '" +
                      secret_hash("unowned") + "'";
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  // join_room's EXISTS check finds no member with b's id, so the invite is refused even though it
  // has not expired.
  EXPECT_EQ(storage->join_room(secret_hash("orphan"), "c", secret_hash("tc"), 200).error(), "invite_unavailable");
  EXPECT_TRUE(storage->join_room(secret_hash("kept"), "d", secret_hash("td"), 200));
  EXPECT_TRUE(storage->join_room(secret_hash("unowned"), "e", secret_hash("te"), 200));
}

TEST_F(StorageTest, StoresOnlyHashesOfSecrets) {
  auto storage = open();
  auto room = storage->create_room("t", "a", secret_hash("the-token"), 100, 0);
  ASSERT_TRUE(room);
  ASSERT_TRUE(storage->add_invite(room->member_id, secret_hash("the-invite-code"), 100, 200));
  // Closes the connection before the raw bytes are read; the -wal file is read too when present,
  // since rows may still sit in it.
  storage.reset();
  std::string bytes;
  for (const char* suffix : {"", "-wal"}) {
    FILE* f = std::fopen((dir.path() + "/rooms.db" + suffix).c_str(), "rb");
    if (!f) continue;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    std::fclose(f);
  }
  EXPECT_EQ(bytes.find("the-token"), std::string::npos);
  EXPECT_EQ(bytes.find("the-invite-code"), std::string::npos);
  // The hash is found, so the searches above did scan the stored rows and not an empty buffer.
  EXPECT_NE(bytes.find(secret_hash("the-token")), std::string::npos);
}

TEST_F(StorageTest, ValuesAreBoundNotSpliced) {
  auto storage = open();
  // Spliced into SQL, this would close the literal and drop rooms; getting it back intact as both
  // title and name shows it was bound.
  std::string hostile = "x'); DROP TABLE rooms; --";
  auto room = storage->create_room(hostile, hostile, secret_hash("t"), 100, 0);
  ASSERT_TRUE(room) << room.error();
  auto rooms = storage->load_rooms();
  ASSERT_TRUE(rooms) << rooms.error();
  EXPECT_EQ((*rooms)[0].title, hostile);
  EXPECT_EQ((*rooms)[0].members[0].name, hostile);
}

// Two connections to one database, as two service processes would have:
// the invite-and-seat check must hold across them, not just within one.
TEST_F(StorageTest, RacingJoinsForTheLastSeatHaveOneWinner) {
  auto setup = open();
  auto room = setup->create_room("t", "m0", secret_hash("t0"), 100, 0);
  ASSERT_TRUE(room);
  // Six joins plus the creator make seven members; the expected final count of eight, with one
  // room_full, shows one seat is left.
  for (int i = 1; i < 7; ++i) {
    std::string code = "seat" + std::to_string(i);
    ASSERT_TRUE(setup->add_invite(room->member_id, secret_hash(code), 100, 1000));
    ASSERT_TRUE(setup->join_room(secret_hash(code), "m", secret_hash("t" + std::to_string(i)), 100));
  }
  ASSERT_TRUE(setup->add_invite(room->member_id, secret_hash("left"), 100, 1000));
  ASSERT_TRUE(setup->add_invite(room->member_id, secret_hash("right"), 100, 1000));
  // Closes the setup connection, so only a and b touch the file during the race.
  setup.reset();

  auto a = open();
  auto b = open();
  auto [ra, rb] = race([&] { return a->join_room(secret_hash("left"), "L", secret_hash("tl"), 100); },
                       [&] { return b->join_room(secret_hash("right"), "R", secret_hash("tr"), 100); });
  // Exactly one of the two joins must succeed.
  ASSERT_NE(ra.has_value(), rb.has_value()) << (ra ? "" : ra.error()) << " / " << (rb ? "" : rb.error());
  // Takes the loser's error, whichever side lost.
  EXPECT_EQ(ra ? rb.error() : ra.error(), "room_full");
  auto rooms = a->load_rooms();
  ASSERT_TRUE(rooms);
  EXPECT_EQ((*rooms)[0].members.size(), 8u);
}

TEST_F(StorageTest, RacingUsesOfOneInviteHaveOneWinner) {
  auto setup = open();
  auto room = setup->create_room("t", "m0", secret_hash("t0"), 100, 0);
  ASSERT_TRUE(room);
  ASSERT_TRUE(setup->add_invite(room->member_id, secret_hash("once"), 100, 1000));
  auto a = open();
  auto b = open();
  // Both consume the same invite; the conditional DELETE in join_room lets only one of them find
  // the row.
  auto [ra, rb] = race([&] { return a->join_room(secret_hash("once"), "A", secret_hash("ta"), 100); },
                       [&] { return b->join_room(secret_hash("once"), "B", secret_hash("tb"), 100); });
  ASSERT_NE(ra.has_value(), rb.has_value());
  EXPECT_EQ(ra ? rb.error() : ra.error(), "invite_unavailable");
}

}  // namespace
}  // namespace tamber::service
