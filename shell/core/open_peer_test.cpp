/*
 * Tests is_member_id against a table of UUID-shaped strings, then drives open_peer end to end
 * through handle_page_call on a FakeWindowShell with a real, separate UI thread. Each call is
 * posted to the UI thread as a page command from a given window. Its answer arrives through a
 * callback that fulfils a shared promise, and the test thread blocks on the matching future. The
 * fixture starts with one window, "main", which counts toward the window limit of eight. The later
 * tests hold widget creation open with answer_creation_later and finish or discard it by hand,
 * checking when answers arrive, what they carry, and that no worker stays busy meanwhile.
 */
#include "open_peer.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app.h"
#include "fake_clipboard_writer.h"
#include "fake_window_shell.h"
#include "ui_thread.h"
#include "view_attempts.h"

namespace tamber {
namespace {

using nlohmann::json;
using testing::FakeClipboardWriter;
using testing::FakeWindowShell;

// The name becomes the suffix of the generated test name, through the lambda passed to the
// instantiation.
struct IdCase {
  std::string name;
  std::string id;
  bool valid;
};

class IsMemberId : public ::testing::TestWithParam<IdCase> {};

TEST_P(IsMemberId, TheTextFormOfAUuidOnly) { EXPECT_EQ(is_member_id(GetParam().id), GetParam().valid); }

// The cases cover each letter case, the lengths 35 and 37, a non-hex letter, a wrong separator, a
// moved hyphen, braces, no hyphens, a trailing blank and empty text; "any_version_digit" shows
// that the third group's first digit is not checked.
INSTANTIATE_TEST_SUITE_P(
    Table, IsMemberId,
    ::testing::Values(IdCase{"lower", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
                      IdCase{"upper", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true},
                      IdCase{"mixed", "0f1E2d3C-4b5A-6978-8796-a5B4c3D2e1F0", true},
                      IdCase{"any_version_digit", "00000000-0000-f000-0000-000000000000", true},
                      IdCase{"length_35", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", false},
                      IdCase{"length_37", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00", false},
                      IdCase{"letter_g", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", false},
                      IdCase{"underscore", "0f1e2d3c_4b5a-6978-8796-a5b4c3d2e1f0", false},
                      IdCase{"hyphen_moved", "0f1e2d3-c4b5a-6978-8796-a5b4c3d2e1f0", false},
                      IdCase{"braces", "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", false},
                      IdCase{"no_hyphens", "0f1e2d3c4b5a69788796a5b4c3d2e1f0", false},
                      IdCase{"blank", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f ", false},
                      IdCase{"empty", "", false}),
    [](const auto& info) { return info.param.name; });

// Builds a distinct valid id from n by writing n as eight lowercase hex digits in the first group;
// for example, id(1) is "00000001-0000-4000-8000-000000000000". The 40-byte buffer holds the 36
// characters and the terminator.
std::string id(int n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%08x-0000-4000-8000-000000000000", n);
  return buffer;
}

class OpenPeer : public ::testing::Test {
 protected:
  // Sends open_peer from `window` on the UI thread and waits for the worker's answer.
  Status open_with(const json& args, const std::string& window = "main") {
    // The promise is shared and captured by value in the callback, because the answer may be sent
    // after run_on_ui_thread has returned: from a worker or from a later UI step.
    auto answer = std::make_shared<std::promise<Status>>();
    std::future<Status> result = answer->get_future();
    shell.run_on_ui_thread([&] {
      // The window and webview labels are both `window`, and the page URL is on the local scheme.
      handle_page_call(app, CommandCall{"open_peer", args, window, window, "tamber://localhost/index.html",
                                        [answer](Status s) { answer->set_value(std::move(s)); }});
    });
    return result.get();
  }
  // Wraps the peer as the object {"peer": peer}, the argument shape open_peer reads.
  Status open(const std::string& peer, const std::string& window = "main") {
    return open_with(json{{"peer", peer}}, window);
  }

  // Opens ids 0 to count-1 and requires each to succeed, so together with "main" there are count+1
  // windows afterwards.
  void open_widgets(int count) {
    for (int i = 0; i < count; ++i) ASSERT_EQ(open(id(i)), Status());
  }

  // Reads the labels on the UI thread and returns n right after, so run_on_ui_thread must wait for
  // the task to finish; the count therefore follows every UI task queued before it.
  std::size_t count_labels() {
    std::size_t n = 0;
    shell.run_on_ui_thread([&] { n = shell.window_labels().size(); });
    return n;
  }

  // Threaded mode runs the UI thread apart from the test thread, so each operation's on_ui_thread
  // flag tells whether it really ran there.
  FakeWindowShell shell{FakeWindowShell::UiMode::threaded};
  FakeClipboardWriter clipboard;
  AppContext context;
  Settings settings{"http://127.0.0.1:8080"};
  // Members are initialized in declaration order, so app must stay below the context, settings,
  // shell and clipboard it is built from.
  App app{context, settings, shell, clipboard};

  // Every test starts with "main" already open, so label counts start at one.
  void SetUp() override { shell.add_window("main"); }
};

// The widget's label is "peer-" followed by the id. The first recorded operation is "spawn", the
// hand-off to a worker, and every later operation must still be flagged as run on the UI thread.
TEST_F(OpenPeer, OpensAWidgetOnAWorkerWithEveryWindowOperationOnTheUiThread) {
  ASSERT_EQ(open(id(1)), Status());
  const auto widget = shell.window("peer-" + id(1));
  ASSERT_TRUE(widget);
  EXPECT_TRUE(widget->always_on_top);
  EXPECT_TRUE(widget->options.skip_taskbar);
  const auto ops = shell.operations();
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.front().name, "spawn");
  for (const auto& op : ops) EXPECT_TRUE(op.on_ui_thread) << op.name;
}

// A second call for an open id restores and focuses the window instead of adding one, so the count
// stays at main plus one widget.
TEST_F(OpenPeer, TheSameIdBringsTheWidgetBackInsteadOfASecondOne) {
  ASSERT_EQ(open(id(1)), Status());
  shell.run_on_ui_thread([&] { ASSERT_TRUE(shell.minimize("peer-" + id(1))); });
  ASSERT_EQ(open(id(1)), Status());
  EXPECT_EQ(count_labels(), 2u);
  EXPECT_FALSE(shell.window("peer-" + id(1))->minimized);
  EXPECT_TRUE(shell.window("peer-" + id(1))->focused);
}

// Ids are compared exactly, with no case folding, so these two make separate windows.
TEST_F(OpenPeer, IdsDifferingInCaseAreDifferentWidgets) {
  const std::string lower = "abcdef00-0000-4000-8000-000000000000";
  const std::string upper = "ABCDEF00-0000-4000-8000-000000000000";
  ASSERT_EQ(open(lower), Status());
  ASSERT_EQ(open(upper), Status());
  EXPECT_TRUE(shell.window("peer-" + lower));
  EXPECT_TRUE(shell.window("peer-" + upper));
}

// A call from a widget window is refused with the same invalid_peer as a malformed id. The count
// of two (main and peer-x) shows nothing was opened.
TEST_F(OpenPeer, RefusesBadIdsAndOtherCallersAlike) {
  EXPECT_EQ(open("not-an-id").error(), "invalid_peer");
  EXPECT_EQ(open("{" + id(1) + "}").error(), "invalid_peer");
  shell.add_window("peer-x");
  EXPECT_EQ(open(id(1), "peer-x").error(), "invalid_peer");
  EXPECT_EQ(count_labels(), 2u);
}

// A wrong type and a missing key fail in argument decoding, before open_peer runs, with these
// exact messages.
TEST_F(OpenPeer, APeerThatIsNotAStringIsAnArgumentError) {
  EXPECT_EQ(open_with(json{{"peer", 7}}).error(), "invalid args `peer` for command `open_peer`: expected a string, got a number");
  EXPECT_EQ(open_with(json::object()).error(), "invalid args `peer` for command `open_peer`: the key is missing");
}

// Main plus six widgets is seven, so id(6) brings the count to the limit of eight and id(7) is
// refused. Reopening id(3) at the limit still works because it adds no window, and closing id(0)
// frees a slot.
TEST_F(OpenPeer, AllowsEightWindowsAndStillBringsBackAnOpenOneAtTheLimit) {
  open_widgets(6);
  ASSERT_EQ(open(id(6)), Status()) << "main and 6 widgets: one more fits";
  EXPECT_EQ(count_labels(), 8u);

  EXPECT_EQ(open(id(7)).error(), "too_many_widgets");
  EXPECT_EQ(count_labels(), 8u);

  shell.run_on_ui_thread([&] { ASSERT_TRUE(shell.minimize("peer-" + id(3))); });
  ASSERT_EQ(open(id(3)), Status());
  EXPECT_FALSE(shell.window("peer-" + id(3))->minimized);
  EXPECT_TRUE(shell.window("peer-" + id(3))->focused);

  shell.run_on_ui_thread([&] { ASSERT_TRUE(shell.queue_close("peer-" + id(0))); });
  shell.run_on_ui_thread([] {});  // the queued close runs before this
  EXPECT_EQ(open(id(7)), Status()) << "closing a widget makes room";
}

// Twelve calls with distinct ids are queued before any answer is awaited, so they are in flight
// together.
TEST_F(OpenPeer, CallsInFlightTogetherCannotPassTheLimit) {
  std::vector<std::future<Status>> answers;
  for (int i = 0; i < 12; ++i) {
    auto answer = std::make_shared<std::promise<Status>>();
    answers.push_back(answer->get_future());
    shell.run_on_ui_thread([&, i, answer] {
      handle_page_call(app, CommandCall{"open_peer", {{"peer", id(i)}}, "main", "main", "tamber://localhost/",
                                        [answer](Status s) { answer->set_value(std::move(s)); }});
    });
  }
  int refused = 0;
  for (auto& answer : answers) {
    const Status s = answer.get();
    if (!s) {
      EXPECT_EQ(s.error(), "too_many_widgets");
      ++refused;
    }
  }
  // Main leaves seven slots, so 12 - 7 = 5 calls must be refused, and the count ends at exactly
  // eight.
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(count_labels(), 8u);
}

// fail_operation makes the shell's create_window fail; its text reaches the page unchanged, and no
// widget window remains.
TEST_F(OpenPeer, AShellErrorFromOpeningReachesThePage) {
  shell.fail_operation("create_window", "web view cannot be created");
  EXPECT_EQ(open(id(1)).error(), "web view cannot be created");
  EXPECT_FALSE(shell.window("peer-" + id(1)));
}

// A widget's view may come later than its window (WebView2): the page hears
// how opening went only once the widget shows its page, or could not.
TEST_F(OpenPeer, TheAnswerWaitsForTheWidgetsPageAndCarriesWhatUndidIt) {
  // Creations now stay pending until finish_creation is called on the UI thread.
  shell.answer_creation_later = true;
  auto send = [&](const std::string& peer) {
    auto answer = std::make_shared<std::promise<Status>>();
    std::future<Status> result = answer->get_future();
    shell.run_on_ui_thread([&] {
      handle_page_call(app, CommandCall{"open_peer", {{"peer", peer}}, "main", "main", "tamber://localhost/",
                                        [answer](Status s) { answer->set_value(std::move(s)); }});
    });
    return result;
  };
  // Polls up to 500 times, 10 ms apart (about five seconds), until the only pending creation is
  // `label`.
  auto waiting = [&](const std::string& label) {
    for (int i = 0; i < 500; ++i) {
      std::vector<std::string> held;
      shell.run_on_ui_thread([&] { held = shell.creations_waiting(); });
      if (held == std::vector<std::string>{label}) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };

  const std::string broken = "peer-" + id(1);
  std::future<Status> first = send(id(1));
  ASSERT_TRUE(waiting(broken));
  EXPECT_NE(first.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "no answer while the widget's page is still to come";
  // Main plus the widget still being made.
  EXPECT_EQ(count_labels(), 1u + 1u) << "a widget being made counts towards the limit";
  // Finishing with a failure delivers the shell's text as the answer and removes the half-made
  // window.
  shell.run_on_ui_thread([&] { shell.finish_creation(broken, fail("cannot create the web view: 0x80004005")); });
  EXPECT_EQ(first.get().error(), "cannot create the web view: 0x80004005");
  EXPECT_FALSE(shell.window(broken));

  const std::string good = "peer-" + id(2);
  std::future<Status> second = send(id(2));
  ASSERT_TRUE(waiting(good));
  // The window exists while its creation is pending, but it is not shown.
  EXPECT_FALSE(shell.window(good)->visible) << "hidden until its page is there";
  shell.run_on_ui_thread([&] { shell.finish_creation(good, ok()); });
  EXPECT_EQ(second.get(), Status());
  EXPECT_TRUE(shell.window(good)->visible);
}

// A view may take long (or never come, until the platform gives up on it):
// the worker that started the opening is free again at once, and a second
// press for the same widget hears what the first hears, never "ok" ahead of
// a widget that may still fail.
TEST_F(OpenPeer, NoWorkerWaitsForAViewAndASecondCallSharesTheOutcome) {
  shell.answer_creation_later = true;
  auto send = [&](const std::string& peer) {
    auto answer = std::make_shared<std::promise<Status>>();
    std::future<Status> result = answer->get_future();
    shell.run_on_ui_thread([&] {
      handle_page_call(app, CommandCall{"open_peer", {{"peer", peer}}, "main", "main", "tamber://localhost/",
                                        [answer](Status s) { answer->set_value(std::move(s)); }});
    });
    return result;
  };
  // Runs wait_for_workers on another thread and gives it 30 seconds, so a worker stuck waiting for
  // a view shows up as false instead of hanging the test.
  auto workers_done = [&] {
    auto joined = std::async(std::launch::async, [&] { shell.wait_for_workers(); });
    return joined.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  };
  auto held = [&] {
    std::vector<std::string> labels;
    shell.run_on_ui_thread([&] { labels = shell.creations_waiting(); });
    return labels;
  };

  // The first round fails the view with web_view_unavailable_error for id(10), and the second
  // completes it for id(11). The ids differ so that the rounds never share a widget.
  for (const bool comes : {false, true}) {
    SCOPED_TRACE(comes ? "the view comes" : "the view never comes");
    const std::string peer = id(comes ? 11 : 10);
    std::future<Status> first = send(peer);
    ASSERT_TRUE(workers_done()) << "a worker is held while the view is made";
    ASSERT_EQ(held(), std::vector<std::string>{"peer-" + peer});
    // A second call for the same peer while the first is still pending; it must not start a second
    // creation.
    std::future<Status> second = send(peer);
    ASSERT_TRUE(workers_done());
    // The empty task runs after the second call's UI step, so any answer from that step would
    // already be visible.
    shell.run_on_ui_thread([] {});  // the second call's UI step has run
    EXPECT_NE(second.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the second call answered before the widget's page came";
    EXPECT_EQ(held(), std::vector<std::string>{"peer-" + peer}) << "still one widget being made";

    const Status outcome = comes ? Status() : Status(fail(std::string(web_view_unavailable_error)));
    shell.run_on_ui_thread([&] { shell.finish_creation("peer-" + peer, outcome); });
    EXPECT_EQ(first.get(), outcome);
    EXPECT_EQ(second.get(), outcome);
    // The window survives only when the view came.
    EXPECT_EQ(shell.window("peer-" + peer).has_value(), comes);
  }
}

// The loop stopping under a pending opening still answers the page's call.
TEST_F(OpenPeer, AnOpeningDroppedByAStoppingLoopIsStillAnswered) {
  shell.answer_creation_later = true;
  auto answer = std::make_shared<std::promise<Status>>();
  std::future<Status> result = answer->get_future();
  shell.run_on_ui_thread([&] {
    handle_page_call(app, CommandCall{"open_peer", {{"peer", id(1)}}, "main", "main", "tamber://localhost/",
                                      [answer](Status s) { answer->set_value(std::move(s)); }});
  });
  // Waiting for the workers lets the opening reach its pending creation before that creation is
  // discarded.
  shell.wait_for_workers();
  // discard_creations drops the pending creation the way a stopping loop would; the call must
  // still be answered, with ui_task_dropped_error.
  shell.run_on_ui_thread([&] { shell.discard_creations(); });
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get().error(), ui_task_dropped_error);
}

// When the hand-off to a worker fails, the shell's error text is the answer.
TEST_F(OpenPeer, ARefusedSpawnIsAnsweredAtOnce) {
  shell.fail_operation("spawn", "no workers");
  EXPECT_EQ(open(id(1)).error(), "no workers");
}

}  // namespace
}  // namespace tamber
