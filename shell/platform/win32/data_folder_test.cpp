/*
 * Checks web_view_data_folder in two ways. The first uses the real known-folder lookup and
 * compares it with LOCALAPPDATA. The others pass lambdas as the folder reader to pin down how the
 * separator is joined and which folders yield none.
 */
#include "data_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace tamber::win32 {
namespace {

TEST(DataFolder, IsTheIdentifierUnderTheUsersLocalApplicationData) {
  // Wine and Windows both publish the same folder in LOCALAPPDATA.
  wchar_t expected[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", expected, MAX_PATH);
  ASSERT_GT(length, 0u);
  // GetEnvironmentVariableW returns the size it needs, terminator included, when the buffer is too
  // small. Requiring less than MAX_PATH therefore proves `expected` holds the whole value and is
  // terminated.
  ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
  const auto folder = web_view_data_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, std::wstring(expected) + L"\\app.tamber.widget");
}

TEST(DataFolder, JoinsWithExactlyOneSeparator) {
  // A folder without a trailing separator gets one backslash; "C:\\", which already ends in one,
  // gets none.
  const auto plain = web_view_data_folder([] { return std::optional<std::wstring>(L"C:\\Data"); });
  const auto trailing =
      web_view_data_folder([] { return std::optional<std::wstring>(L"C:\\"); });
  EXPECT_EQ(plain, L"C:\\Data\\app.tamber.widget");
  EXPECT_EQ(trailing, L"C:\\app.tamber.widget");
}

TEST(DataFolder, UnresolvedFolderMeansTheWebViewDefault) {
  EXPECT_EQ(web_view_data_folder([] { return std::optional<std::wstring>(); }), std::nullopt);
  // An empty folder gives none as well. It returns before the join looks at the folder's last
  // character.
  EXPECT_EQ(web_view_data_folder([] { return std::optional<std::wstring>(L""); }), std::nullopt);
}

}  // namespace
}  // namespace tamber::win32
