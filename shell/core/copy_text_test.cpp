/*
 * Tests copy_text directly, against a fake shell with one window "main" and a fake clipboard, and
 * once through the page call path. They check that nothing is written on refusal, that every kind
 * of failure collapses to clipboard_unavailable, and that the clipboard's owner is the calling
 * window's handle.
 */
#include "copy_text.h"

#include <gtest/gtest.h>

#include "app.h"
#include "fake_clipboard_writer.h"
#include "fake_window_shell.h"

namespace tamber {
namespace {

using testing::FakeClipboardWriter;
using testing::FakeWindowShell;

// The link below is built on this same base, so it passes the invite check.
const Settings on_local_service{"http://127.0.0.1:8080"};
const std::string link = "http://127.0.0.1:8080/#join=AZaz09-_AZaz09-_AZaz09-_AZaz09-_";

class CopyText : public ::testing::Test {
 protected:
  CopyText() { shell.add_window("main"); }
  FakeWindowShell shell;
  FakeClipboardWriter clipboard;
};

TEST_F(CopyText, PutsTheLinkUnchangedOnTheClipboardOwnedByTheCaller) {
  ASSERT_TRUE(copy_text(shell, clipboard, "main", on_local_service, link));
  ASSERT_EQ(clipboard.writes.size(), 1u);
  EXPECT_EQ(clipboard.writes[0].text, link);
  EXPECT_EQ(clipboard.writes[0].owner.value, shell.native_handle("main")->value);
}

TEST_F(CopyText, RefusesOtherTextWithoutTouchingTheClipboard) {
  // The same link under a different service base is not an invite for this program.
  const Settings other{"https://rooms.tamber.app"};
  EXPECT_EQ(copy_text(shell, clipboard, "main", other, link).error(), "invalid_invite");
  EXPECT_EQ(copy_text(shell, clipboard, "main", on_local_service, "hello").error(), "invalid_invite");
  EXPECT_TRUE(clipboard.writes.empty());
  // The invite check comes before any shell call, so the fake's operation log stays empty.
  EXPECT_TRUE(shell.operations().empty()) << "not even the window handle is asked for";
}

TEST_F(CopyText, AnyFailureOfTheWriteIsClipboardUnavailable) {
  // The fake clipboard's own error text is replaced by the fixed code.
  clipboard.failure = "OpenClipboard failed";
  EXPECT_EQ(copy_text(shell, clipboard, "main", on_local_service, link).error(), "clipboard_unavailable");

  clipboard.failure.reset();
  // With the clipboard healthy again, the shell now fails to give a handle. That also maps to
  // clipboard_unavailable, and no write is attempted.
  shell.fail_operation("native_handle", "no handle");
  EXPECT_EQ(copy_text(shell, clipboard, "main", on_local_service, link).error(), "clipboard_unavailable");
  EXPECT_TRUE(clipboard.writes.empty());
}

TEST_F(CopyText, AWindowWithoutANativeHandleIsClipboardUnavailable) {
  // "gone" was never added, so find fails inside native_handle.
  EXPECT_EQ(copy_text(shell, clipboard, "gone", on_local_service, link).error(), "clipboard_unavailable");
  EXPECT_TRUE(clipboard.writes.empty());
}

// Goes through handle_page_call with the real dispatch, so the argument type error comes from
// string_arg before copy_text runs.
TEST_F(CopyText, ThroughThePageCallTheTextMustBeAString) {
  AppContext context;
  Settings local = on_local_service;
  App app{context, local, shell, clipboard};
  std::optional<Status> answer;
  handle_page_call(app, CommandCall{"copy_text", {{"text", 42}}, "main", "main", "tamber://localhost/",
                                    [&](Status s) { answer = s; }});
  EXPECT_EQ(answer->error(), "invalid args `text` for command `copy_text`: expected a string, got a number");
  handle_page_call(app, CommandCall{"copy_text", {{"text", link}}, "main", "main", "tamber://localhost/",
                                    [&](Status s) { answer = s; }});
  // A default Status is the success answer; the responder saw it and exactly one write happened.
  EXPECT_EQ(answer, Status());
  EXPECT_EQ(clipboard.writes.size(), 1u);
}

}  // namespace
}  // namespace tamber
