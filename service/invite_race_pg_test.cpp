/*
 * Checks against a real PostgreSQL that an invite created at the moment its maker leaves never
 * survives the maker. Each trial races add_invite on one Storage against leave on another. A raw
 * connection then counts the maker's invite rows, and the test tries to join with the new code.
 * Three Storage handles on the same fresh database play separate nodes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "service/postgres_connection.h"
#include "service/secrets.h"
#include "service/storage.h"
#include "service/test_postgres.h"

namespace tamber::service {
namespace {

using namespace std::chrono;
using testing::TestPostgres;

std::unique_ptr<Storage> open_storage(const std::string& url) {
  auto s = Storage::open(url, Durability::process_crash, seconds(10));
  EXPECT_TRUE(s) << s.error();
  // A failed open gives nullptr, so the caller's ASSERT_TRUE stops the test instead of it
  // dereferencing an empty result.
  return s ? std::move(*s) : nullptr;
}

// An invite made while its maker leaves, on two connections as two nodes
// would have them: whichever comes first, no invite of the member is left
// afterwards, and none admits anybody. (Without the maker's row locked, most
// trials left one.)
TEST(InviteRace, AnInviteMadeWhileItsMakerLeavesDoesNotOutliveThem) {
  const std::string url = TestPostgres::shared().fresh_url();
  auto setup = open_storage(url);
  auto inviting = open_storage(url);
  auto leaving = open_storage(url);
  auto check = PostgresConnection::open(url, seconds(10));
  ASSERT_TRUE(setup && inviting && leaving && check);
  auto room = setup->create_room("t", "owner", secret_hash("owner"), 100, 0);
  ASSERT_TRUE(room) << room.error();

  constexpr int kTrials = 20;
  int invited = 0, left_behind = 0;
  for (int i = 0; i < kTrials; ++i) {
    const std::string n = std::to_string(i);
    // Each trial admits a new member through its own seat invite, so every race is against a
    // member who has not left yet.
    ASSERT_TRUE(setup->add_invite(room->member_id, secret_hash("seat" + n), 100, 1000));
    auto member = setup->join_room(secret_hash("seat" + n), "m", secret_hash("token" + n), 100);
    ASSERT_TRUE(member) << member.error();
    const std::string code = "code" + n;
    std::atomic<bool> go{false};
    Status made = fail("unset");
    Result<std::optional<Room>> gone = fail("unset");
    std::thread a([&] {
      // Both threads spin on the flag, so the two calls start as close together as the scheduler
      // allows.
      while (!go) {}
      made = inviting->add_invite(member->member_id, secret_hash(code), 100, 1000);
    });
    std::thread b([&] {
      while (!go) {}
      gone = leaving->leave(member->member_id, 100);
    });
    go = true;
    a.join();
    b.join();
    ASSERT_TRUE(gone) << gone.error();
    if (made) {
      ++invited;
    } else {
      // Losing the race is acceptable only with session_required, meaning the leave came first and
      // the maker had no session left.
      EXPECT_EQ(made.error(), "session_required");
    }
    auto rows = (*check)->query("SELECT count(*) FROM invites WHERE made_by = ?1",
                                {std::string_view(member->member_id)});
    ASSERT_TRUE(rows) << rows.error();
    // A trial counts as leaving something behind if any invite row of the member remains,
    // whichever call won.
    if (rows->integer(0, 0) != 0) ++left_behind;
    auto joined = setup->join_room(secret_hash(code), "late", secret_hash("late" + n), 100);
    ASSERT_FALSE(joined) << "trial " << i << ": the invite admitted someone after its maker left";
    // Whether or not the invite was made, joining with its code must be refused as
    // invite_unavailable (410), never admitted.
    EXPECT_EQ(joined.error(), "invite_unavailable");
  }
  EXPECT_EQ(left_behind, 0) << "of " << kTrials << " trials (" << invited << " made an invite)";
}

}  // namespace
}  // namespace tamber::service
