#include "config.h"

#include <gtest/gtest.h>

namespace tamber {
namespace {

TEST(PagePolicy, ListsTheDirectivesInOrderWithTheDefaultBaseInConnectSrc) {
  const std::string expected =
      "default-src 'self'; "
      "connect-src tamber-ipc://localhost http://ipc.localhost https://ipc.localhost " +
      std::string(config::default_api_base) +
      " http://127.0.0.1:*; "
      "img-src 'self' data:; style-src 'self'; object-src 'none'; base-uri 'none'; "
      "frame-src 'none'; form-action 'none'";
  EXPECT_EQ(config::page_policy(), expected);
}

TEST(PagePolicy, HasNoScriptSrcOfItsOwn) {
  EXPECT_EQ(config::page_policy().find("script-src"), std::string_view::npos);
}

}  // namespace
}  // namespace tamber
