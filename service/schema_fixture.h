#pragma once

#include <cstdint>
#include <string>

namespace tamber::service::testing {

// The databases of earlier builds kept as SQL text in testdata/schema/:
// two rooms, "Свои" (Анна, Борис, Вера) and "Работа" (Глеб), with invites.
// Each member's token is "fixture-token-" and the name in Latin letters.
inline constexpr const char* kFixtureLiveInvite = "FixtureInviteLive_0123456789-abc";
inline constexpr const char* kFixtureExpiredInvite = "FixtureInviteExpired_0123456789a";
// Only in the first build's database, flagged as used.
inline constexpr const char* kFixtureUsedInvite = "FixtureInviteUsed_0123456789-abc";

// The text of testdata/schema/<name>.sql.
std::string schema_fixture(const std::string& name);

// Checks through the API of a service running on an upgraded fixture that
// every room, member and unused invite is there and works: each member's
// poll, the live invite joins, the expired (and used) ones do not.
void expect_fixture_served(std::uint16_t port);

}  // namespace tamber::service::testing
