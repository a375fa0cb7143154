/*
 * Drives handle_page_call end to end against a fake window shell and clipboard, with three windows
 * set up before each test. The call helper records the answer and fails if there is more than one.
 * window_operations lists the shell's actions without the read-only queries has_window and
 * window_labels. Cases cover set_pin, commands that act on the caller, queued closing, shell
 * errors and refusals by the permission table.
 */
#include "app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_clipboard_writer.h"
#include "fake_window_shell.h"
#include "permissions.h"

namespace tamber {
namespace {

using nlohmann::json;
using testing::FakeClipboardWriter;
using testing::FakeWindowShell;

constexpr std::string_view local_page = "tamber://localhost/index.html";

class PageCalls : public ::testing::Test {
 protected:
  PageCalls() {
    shell.add_window("main");
    shell.add_window("peer-a");
    shell.add_window("peer-b");
  }

  // Sends one call and gives the answer it got, or none if unanswered.
  std::optional<Status> call(std::string command, json args, std::string window = "main",
                             std::string page = std::string(local_page)) {
    std::optional<Status> answer;
    int answers = 0;
    // The window label is passed as both the window and the webview label of the call.
    handle_page_call(app, CommandCall{std::move(command), std::move(args), window, window, std::move(page),
                                      [&](Status s) {
                                        answer = std::move(s);
                                        ++answers;
                                      }});
    // Only a second answer fails here; a call left unanswered shows up as nullopt.
    EXPECT_LE(answers, 1) << "a call is answered exactly once";
    return answer;
  }

  std::vector<std::string> window_operations() {
    std::vector<std::string> out;
    for (const auto& op : shell.operations()) {
      if (op.name != "has_window" && op.name != "window_labels") out.push_back(op.name + " " + op.label);
    }
    return out;
  }

  FakeWindowShell shell;
  FakeClipboardWriter clipboard;
  AppContext context;
  Settings settings{"http://127.0.0.1:8080"};
  App app{context, settings, shell, clipboard};
};

TEST_F(PageCalls, SetPinChangesOnlyTheCallingWindow) {
  EXPECT_EQ(call("set_pin", {{"pinned", true}}, "peer-a"), Status());
  EXPECT_TRUE(shell.window("peer-a")->always_on_top);
  EXPECT_FALSE(shell.window("main")->always_on_top);
  EXPECT_FALSE(shell.window("peer-b")->always_on_top);
  EXPECT_EQ(call("set_pin", {{"pinned", true}}, "peer-a"), Status()) << "the same value twice succeeds";
  EXPECT_EQ(call("set_pin", {{"pinned", false}}, "peer-a"), Status());
  EXPECT_FALSE(shell.window("peer-a")->always_on_top);
}

TEST_F(PageCalls, SetPinWithABadValueChangesNothing) {
  // A string, a number, null and a missing key are each refused with an error naming the pinned
  // argument, and no window operation follows.
  for (json args : {json{{"pinned", "true"}}, json{{"pinned", 1}}, json{{"pinned", nullptr}}, json::object()}) {
    const auto answer = call("set_pin", args);
    ASSERT_TRUE(answer && !*answer) << args;
    EXPECT_TRUE(answer->error().starts_with("invalid args `pinned` for command `set_pin`: ")) << answer->error();
  }
  EXPECT_TRUE(window_operations().empty());
}

TEST_F(PageCalls, WindowCommandsActOnTheCallerAndIgnoreArguments) {
  EXPECT_EQ(call("minimize", {{"window", "main"}, {"x", 1}}, "peer-a"), Status());
  EXPECT_EQ(call("drag_window", {{"window", "main"}}, "peer-b"), Status());
  EXPECT_EQ(call("close_window", json::array({1, 2}), "peer-b"), Status());
  // Each command acts on the calling window alone; a "window" argument and others are ignored.
  // drag_window and close_window show up as begin_move_drag and queue_close.
  EXPECT_THAT(window_operations(),
              ::testing::ElementsAre("minimize peer-a", "begin_move_drag peer-b", "queue_close peer-b"));
  EXPECT_TRUE(shell.window("peer-a")->minimized);
}

TEST_F(PageCalls, CloseIsOnlyQueuedAndTheWindowGoesLater) {
  EXPECT_EQ(call("close_window", json::object(), "main"), Status());
  // close_window answers before the window goes; only drain runs the queued close.
  EXPECT_TRUE(shell.window("main")) << "the window outlives its own call";
  shell.drain();
  EXPECT_FALSE(shell.window("main"));
  EXPECT_TRUE(shell.window("peer-a")) << "closing the main window leaves widgets open";
}

TEST_F(PageCalls, WindowOperationErrorsReachThePage) {
  // Failures are keyed by operation name, set_always_on_top with its argument, and their messages
  // come back unchanged as the call's error.
  shell.fail_operation("queue_close", "the event loop no longer accepts requests");
  shell.fail_operation("set_always_on_top(true)", "gone");
  EXPECT_EQ(call("close_window", json::object())->error(), "the event loop no longer accepts requests");
  EXPECT_EQ(call("set_pin", {{"pinned", true}})->error(), "gone");
  shell.drain();
  EXPECT_TRUE(shell.window("main"));
}

TEST_F(PageCalls, NamesThatAreNotCommandsAreRefusedBeforeAnythingRuns) {
  // Case changes, suffixes, the empty name and plugin-style names are refused by the permission
  // check before any command runs.
  for (std::string name : {"Minimize", "minimize2", "set_pin_", "SET_PIN", "", "plugin:window|close"}) {
    EXPECT_EQ(call(name, json::object())->error(), "Command " + name + " not allowed by ACL");
  }
  EXPECT_TRUE(window_operations().empty());
}

TEST_F(PageCalls, CallsFromUngrantedWindowsOrRemotePagesAreRefused) {
  // Labels are matched with case, so "Main" is not granted; a remote page URL is refused even from
  // the main window.
  shell.add_window("Main");
  EXPECT_EQ(call("minimize", json::object(), "Main")->error(), "Command minimize not allowed by ACL");
  EXPECT_EQ(call("minimize", json::object(), "main", "https://evil.example/")->error(),
            "Command minimize not allowed by ACL");
  EXPECT_TRUE(window_operations().empty());
}

TEST_F(PageCalls, AGrantedNameWithoutACommandIsNotFound) {
  GrantTable grants = grant_table();
  // Granting set_title to the local main window passes the permission check, so the not-found
  // answer comes from dispatch finding no such command.
  grants.allowed.push_back(CommandGrants{"set_title", {Grant{OriginKind::local, {"main"}, {}}}});
  context.grants = &grants;
  EXPECT_EQ(call("set_title", json::object())->error(), "Command set_title not found");
}

}  // namespace
}  // namespace tamber
