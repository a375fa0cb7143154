/*
 * Feeds resolve_data_dirs a fake environment built from a map, one case per row, and checks the
 * two directories or the absence of a result.
 */
#include "data_dirs.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace tamber::gtk {
namespace {

// An empty expected value means resolution must fail.
struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  std::optional<DataDirs> expected;
};

TEST(DataDirs, FollowsXdgRules) {
  const Case cases[] = {
      {"home only", {{"HOME", "/home/ann"}},
       DataDirs{"/home/ann/.local/share/app.x", "/home/ann/.cache/app.x"}},
      {"xdg wins over home",
       {{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}},
       DataDirs{"/d/app.x", "/c/app.x"}},
      {"trailing slashes dropped", {{"HOME", "/home/ann/"}, {"XDG_DATA_HOME", "/d//"}},
       DataDirs{"/d/app.x", "/home/ann/.cache/app.x"}},
      {"relative xdg ignored", {{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "rel/data"}},
       DataDirs{"/home/ann/.local/share/app.x", "/home/ann/.cache/app.x"}},
      {"empty xdg ignored", {{"HOME", "/h"}, {"XDG_CACHE_HOME", ""}},
       DataDirs{"/h/.local/share/app.x", "/h/.cache/app.x"}},
      {"root home", {{"HOME", "/"}}, DataDirs{"/.local/share/app.x", "/.cache/app.x"}},
      {"xdg root", {{"XDG_DATA_HOME", "/"}, {"XDG_CACHE_HOME", "/"}},
       DataDirs{"/app.x", "/app.x"}},
      {"no home", {}, std::nullopt},
      {"relative home", {{"HOME", "home"}}, std::nullopt},
      {"cache unresolvable", {{"XDG_DATA_HOME", "/d"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Absent keys give nullptr, as an unset variable would.
    auto env = [&](const char* key) -> const char* {
      auto it = c.env.find(key);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto got = resolve_data_dirs(env, "app.x");
    // Presence is asserted first so the field reads below never dereference an empty result.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->data, c.expected->data) << c.name;
      EXPECT_EQ(got->cache, c.expected->cache) << c.name;
    }
  }
}

}  // namespace
}  // namespace tamber::gtk
