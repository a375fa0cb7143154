#include "config.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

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

#ifdef TAMBER_STYLE_CSS
// The colour lives twice, in the sheet and here; this keeps them one.
TEST(PageBackground, IsThePageSheetsBackgroundColour) {
  std::ifstream sheet(TAMBER_STYLE_CSS);
  ASSERT_TRUE(sheet) << TAMBER_STYLE_CSS;
  std::stringstream text;
  text << sheet.rdbuf();
  char hex[8];
  std::snprintf(hex, sizeof hex, "#%02x%02x%02x", config::page_background.red,
                config::page_background.green, config::page_background.blue);
  EXPECT_NE(text.str().find("--bg: " + std::string(hex) + ";"), std::string::npos) << hex;
}
#endif

}  // namespace
}  // namespace tamber
