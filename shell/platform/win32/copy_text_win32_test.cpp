// The invite check and the Windows clipboard together, as the copy_text
// command runs them in the program.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "copy_text.h"
#include "fake_window_shell.h"
#include "system_clipboard_fixture.h"
#include "win32_clipboard.h"

namespace tamber::win32 {
namespace {

using testing::put_text_and_marker;
using testing::read_clipboard;
using testing::widen;
using testing::Window;

// The in-memory shell, handing out a real window's handle as the caller's.
class ShellWithWindow final : public tamber::testing::FakeWindowShell {
 public:
  // Registers "main" in the fake so label checks pass; only the handle answer is real.
  explicit ShellWithWindow(HWND window) : window_(window) { add_window("main"); }
  // Any other label fails, like a missing window.
  Result<NativeHandle> native_handle(std::string_view label) override {
    if (label != "main") return fail("no such window");
    return NativeHandle{NativeHandle::Kind::win32, window_};
  }

 private:
  HWND window_;
};

// Accepted links must begin with this base; the refused cases vary port, host and tail around it.
const Settings local_test{"http://127.0.0.1:8080"};
// A 32-character code; the last refused case drops one character.
const std::string code = "Ab9_-cDEfghijKLMNopqrsTUVwxyz012";

TEST(CopyText, AcceptedLinkLandsOnTheClipboard) {
  Window window;
  ASSERT_NE(window.get(), nullptr) << "CreateWindowEx failed: " << GetLastError();
  ShellWithWindow shell(window.get());
  Win32ClipboardWriter writer;
  const std::string link = local_test.api_base + "/#join=" + code;
  ASSERT_TRUE(copy_text(shell, writer, "main", local_test, link));
  const auto read = read_clipboard(window.get());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, widen(link));
  // The writer opened the clipboard with the handle taken from `native_handle`, so that window
  // ends up as owner.
  EXPECT_EQ(GetClipboardOwner(), window.get());
}

TEST(CopyText, RefusedTextLeavesTheClipboardUntouched) {
  Window window;
  ASSERT_NE(window.get(), nullptr) << "CreateWindowEx failed: " << GetLastError();
  ShellWithWindow shell(window.get());
  Win32ClipboardWriter writer;
  const std::string refused[] = {
      "",
      "http://127.0.0.1:8081/#join=" + code,
      "https://rooms.tamber.app/#join=" + code,
      "http://127.0.0.1:8080/#join=" + code + "\n",
      "http://127.0.0.1:8080/#join=" + code.substr(1),
  };
  for (const std::string& text : refused) {
    // Earlier text plus a marker format, so a rewrite with the same text would still show.
    put_text_and_marker(window.get(), L"earlier content");
    // The sequence number moves on any clipboard change, so an equal value proves it was not even
    // emptied.
    const DWORD sequence = GetClipboardSequenceNumber();
    const Status status = copy_text(shell, writer, "main", local_test, text);
    ASSERT_FALSE(status) << text;
    EXPECT_EQ(status.error(), "invalid_invite");
    // Not even emptied and refilled: the clipboard saw no change at all.
    EXPECT_EQ(GetClipboardSequenceNumber(), sequence) << text;
    const auto read = read_clipboard(window.get());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text, L"earlier content");
    EXPECT_TRUE(read->has(testing::marker_format()));
  }
}

}  // namespace
}  // namespace tamber::win32
