/*
 * Checks the permission names and their order, the shape of the built grant table, the glob
 * matcher's anchoring and case rules, and check_permission across windows, page origins and
 * commands. It also checks that an added denial overrides the capability's grant.
 */
#include "permissions.h"

#include <gtest/gtest.h>

namespace tamber {
namespace {

// Listed alphabetically, the order the sorted allowed list must follow.
const std::vector<std::string> commands = {"close_window", "copy_text", "drag_window",
                                           "minimize",     "open_peer", "set_pin"};

TEST(PermissionTable, HoldsAnAllowAndADenyInKebabCaseForEachCommand) {
  std::vector<std::string> names;
  for (const Permission& p : permission_table()) names.emplace_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "allow-close-window", "deny-close-window", "allow-copy-text", "deny-copy-text",
                       "allow-drag-window", "deny-drag-window", "allow-minimize", "deny-minimize",
                       "allow-open-peer", "deny-open-peer", "allow-set-pin", "deny-set-pin"}));
}

// Compares entries by index, so this relies on build_grant_table sorting by command.
TEST(GrantTable, OneLocalGrantPerCommandForMainAndPeerWindows) {
  const GrantTable& table = grant_table();
  EXPECT_TRUE(table.denied.empty());
  ASSERT_EQ(table.allowed.size(), commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const CommandGrants& entry = table.allowed[i];
    EXPECT_EQ(entry.command, commands[i]);
    ASSERT_EQ(entry.grants.size(), 1u);
    EXPECT_EQ(entry.grants[0].origin, OriginKind::local);
    EXPECT_EQ(entry.grants[0].window_patterns, (std::vector<std::string>{"main", "peer-*"}));
    EXPECT_TRUE(entry.grants[0].webview_patterns.empty());
  }
}

struct GlobCase {
  std::string pattern;
  std::string label;
  bool matches;
};

class LabelMatches : public ::testing::TestWithParam<GlobCase> {};

TEST_P(LabelMatches, IsAnchoredAndCaseSensitive) {
  EXPECT_EQ(label_matches(GetParam().pattern, GetParam().label), GetParam().matches);
}

// "*-*-*" needs two hyphens, so "a-b" fails. The last case pits seven stars against 200 'a's with
// no 'b'; it must come out false without the blow-up a matcher that recurses at every star would
// suffer.
INSTANTIATE_TEST_SUITE_P(
    Table, LabelMatches,
    ::testing::Values(GlobCase{"main", "main", true}, GlobCase{"main", "Main", false},
                      GlobCase{"main", "mainx", false}, GlobCase{"main", "xmain", false},
                      GlobCase{"main", "", false}, GlobCase{"peer-*", "peer-", true},
                      GlobCase{"peer-*", "peer-x", true}, GlobCase{"peer-*", "Peer-x", false},
                      GlobCase{"peer-*", "xpeer-x", false}, GlobCase{"peer-*", "peer", false},
                      GlobCase{"*", "", true}, GlobCase{"a*b*c", "aXbYc", true}, GlobCase{"a*b*c", "aXbY", false},
                      GlobCase{"*-*-*", "a-b", false},
                      GlobCase{"a*a*a*a*a*a*a*b", std::string(200, 'a'), false}));

struct CheckCase {
  std::string window;
  std::string page_url;
  bool admitted;
};

class CheckPermission : public ::testing::TestWithParam<CheckCase> {};

// The webview label is set equal to the window label, so neither pattern list can admit a window
// the other refuses.
TEST_P(CheckPermission, AdmitsEveryCommandOnlyFromGrantedLocalWindows) {
  for (const std::string& command : commands) {
    const Status result =
        check_permission(grant_table(), CallSource{command, GetParam().window, GetParam().window, GetParam().page_url});
    EXPECT_EQ(result.has_value(), GetParam().admitted) << command;
    if (!GetParam().admitted) {
      EXPECT_EQ(result.error(), "Command " + command + " not allowed by ACL");
    }
  }
}

// Admitted only for "main" or "peer-" windows on one of the local origins. Case, extra characters,
// another host, another port, a host suffix, user info, about:blank and an empty URL are all
// refused.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckPermission,
    ::testing::Values(CheckCase{"main", "tamber://localhost/index.html", true},
                      CheckCase{"peer-", "tamber://localhost/index.html", true},
                      CheckCase{"peer-x", "tamber://localhost/index.html", true},
                      CheckCase{"main", "http://tamber.localhost/index.html", true},
                      CheckCase{"main", "https://tamber.localhost/", true},
                      CheckCase{"main", "https://tamber.localhost:443/", true},
                      CheckCase{"Main", "tamber://localhost/index.html", false},
                      CheckCase{"mainx", "tamber://localhost/index.html", false},
                      CheckCase{"peer", "tamber://localhost/index.html", false},
                      CheckCase{"other", "tamber://localhost/index.html", false},
                      CheckCase{"main", "https://evil.example/", false},
                      CheckCase{"main", "tamber://tamber.localhost/", false},
                      CheckCase{"main", "tamber://localhost:8080/", false},
                      CheckCase{"main", "http://tamber.localhost:8080/", false},
                      CheckCase{"main", "https://tamber.localhost.evil.com/", false},
                      CheckCase{"main", "https://tamber.localhost@evil.com/", false},
                      CheckCase{"main", "about:blank", false}, CheckCase{"main", "", false}));

// Built-in plugin commands and near-misses by case or trailing space have no grant, so every
// window is refused with the standard message.
TEST(CheckPermission, RefusesBuiltInOperationsFromEveryWindow) {
  for (std::string command : {"plugin:window|close", "plugin:event|listen", "set_title", "SET_PIN", "set_pin "}) {
    for (std::string window : {"main", "peer-x"}) {
      const Status result =
          check_permission(grant_table(), CallSource{command, window, window, "tamber://localhost/index.html"});
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Command " + command + " not allowed by ACL");
    }
  }
}

// Copies the built table and adds a local denial for minimize from "peer-*". The widget is then
// refused, while "main", which the denial does not match, is still admitted.
TEST(CheckPermission, ADenialWinsOverAGrant) {
  GrantTable table = grant_table();
  table.denied.push_back(CommandGrants{"minimize", {Grant{OriginKind::local, {"peer-*"}, {}}}});
  const CallSource from_widget{"minimize", "peer-x", "peer-x", "tamber://localhost/"};
  const CallSource from_main{"minimize", "main", "main", "tamber://localhost/"};
  EXPECT_EQ(check_permission(table, from_widget).error(), "Command minimize not allowed by ACL");
  EXPECT_TRUE(check_permission(table, from_main));
}

}  // namespace
}  // namespace tamber
