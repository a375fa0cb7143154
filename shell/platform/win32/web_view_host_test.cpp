/*
 * Drives one WebViewHost at a time over a FakeWebView by calling the event handlers the host
 * subscribed, then reads what the fake logged: the calls made, the settings applied and the JSON
 * posted back to the page. HostRig owns the host and stands in for the shell: a flag says whether
 * the caller is on the UI thread, a queue holds what post_to_ui was given, and a clock moves only
 * when a test moves it. Each test builds fresh rigs; the rig's setup lambdas capture `this`, so a
 * rig has to stay where it is while its host lives.
 */
#include "web_view_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app.h"
#include "asset_server.h"
#include "fake_clipboard_writer.h"
#include "fake_web_view.h"
#include "fake_window_shell.h"
#include "permissions.h"
#include "window_factory.h"

namespace tamber {
// The one table every rig serves from; the request tests compare the host's answers with
// serve_asset on this same table.
const AssetTable& fixture_assets();
}

namespace tamber::win32 {
namespace {

using testing::FakeWebView;
using testing::FakeWebViewLog;

// Both scripts are bare JS comments, so the fake's log tells them apart only by their wrapped
// text, top_frame_only(kBridge) against top_frame_only(kInit).
constexpr const char* kBridge = "/*bridge*/";
constexpr const char* kInit = "/*init*/";

// One host over a fake view, with the UI thread and the clock in the test's hands.
struct HostRig {
  // Shared with the FakeWebView, so the test still reads the log after the view has been moved
  // into the host, and even after the host is destroyed.
  std::shared_ptr<FakeWebViewLog> log = std::make_shared<FakeWebViewLog>();
  std::vector<CommandCall> calls;
  // Tasks given to post_to_ui wait here until run_ui; post_to_ui always reports ok, so no answer
  // is ever refused.
  std::vector<std::function<void()>> ui_queue;
  // What is_ui_thread reports; while true a responder delivers at once, while false it queues.
  bool on_ui = true;
  // Starts at the clock's zero and moves only when a test adds to it, so crash and unresponsive
  // reports land at exact offsets.
  std::chrono::steady_clock::time_point now{};
  // Empty until the host's ready callback runs, so a test can tell "not yet told" from a reported
  // failure.
  std::optional<Status> ready;
  std::shared_ptr<WebViewHost> host;

  // The navigation filter is navigation_allowed against page_origin, the same test the host
  // applies to served URLs and senders. gave_up and browser_exited stay empty, so crashed() skips
  // them unless a test sets them.
  HostSetup setup(std::string label = "main") {
    HostSetup s;
    s.label = std::move(label);
    s.page = "index.html";
    s.bridge_script = kBridge;
    s.init_script = kInit;
    s.navigation_filter = [](std::string_view url) { return navigation_allowed(url, page_origin); };
    s.assets = &fixture_assets();
    s.on_page_call = [this](CommandCall call) { calls.push_back(std::move(call)); };
    s.is_ui_thread = [this] { return on_ui; };
    s.post_to_ui = [this](std::function<void()> task) -> Status {
      ui_queue.push_back(std::move(task));
      return ok();
    };
    s.clock = [this] { return now; };
    return s;
  }
  void attach(HostSetup s) {
    host = WebViewHost::attach(std::make_unique<FakeWebView>(log), std::move(s),
                               [this](Status status) { ready = status; });
  }
  void attach() { attach(setup()); }
  // Calls the host's web_message handler directly, as if the view had reported that the document
  // at `source` posted `json`.
  void message(const std::string& source, const std::string& json) { log->events.web_message(source, json); }
  // The queue is moved out before running, so a task that posts again lands in a fresh queue
  // rather than the one being walked; clear() leaves the moved-from vector in a known, empty
  // state.
  void run_ui() {
    auto tasks = std::move(ui_queue);
    ui_queue.clear();
    for (auto& task : tasks) task();
  }
};

// Only developer_build differs between the two rigs; start copies it into dev_tools and
// browser_accelerator_keys and leaves every other setting as ViewSettings holds it.
TEST(WebViewHost, SettingsAreThoseOfAPackagedApp) {
  HostRig release;
  release.attach();
  const ViewSettings& s = release.log->settings;
  EXPECT_FALSE(s.dev_tools);
  EXPECT_FALSE(s.browser_accelerator_keys);
  EXPECT_TRUE(s.default_script_dialogs) << "the page asks for confirmation through confirm()";
  EXPECT_TRUE(s.scripts);
  EXPECT_TRUE(s.web_messages);
  EXPECT_FALSE(s.host_objects);
  EXPECT_FALSE(s.status_bar);

  HostRig developer;
  HostSetup setup = developer.setup();
  setup.developer_build = true;
  developer.attach(std::move(setup));
  EXPECT_TRUE(developer.log->settings.dev_tools);
  EXPECT_TRUE(developer.log->settings.browser_accelerator_keys);
}

TEST(WebViewHost, BridgeThenInitScriptAreInPlaceBeforeThePageIsAskedFor) {
  HostRig rig;
  // The fake keeps each add_script completion in script_done instead of calling it, so the test
  // can step the chain: after attach only the bridge is added, completing it adds the init script,
  // and completing that navigates and hands navigate's status to ready.
  rig.log->finish_scripts_at_once = false;
  rig.attach();
  EXPECT_EQ(rig.log->calls, (std::vector<std::string>{"apply_settings", "set_background", "subscribe",
                                                      "add_resource_filter http://tamber.localhost/*",
                                                      "add_script " + top_frame_only(kBridge)}));
  ASSERT_EQ(rig.log->script_done.size(), 1u);
  rig.log->script_done[0](ok());
  EXPECT_EQ(rig.log->calls.back(), "add_script " + top_frame_only(kInit));
  EXPECT_FALSE(rig.ready) << "no load before the second script is in";
  ASSERT_EQ(rig.log->script_done.size(), 2u);
  rig.log->script_done[1](ok());
  EXPECT_EQ(rig.log->calls.back(), "navigate http://tamber.localhost/index.html");
  ASSERT_TRUE(rig.ready);
  EXPECT_TRUE(*rig.ready);
}

// The view runs added scripts in sub-frames too; each of the shell's runs
// only where the window's own document is the top one.
TEST(WebViewHost, EveryScriptAddedRunsInTheTopLevelDocumentOnly) {
  HostRig rig;
  rig.attach();
  EXPECT_EQ(rig.log->times("add_script " + top_frame_only(kBridge)), 1);
  EXPECT_EQ(rig.log->times("add_script " + top_frame_only(kInit)), 1);
  // A script that ends in a comment still leaves the guard closed.
  const std::string guarded = top_frame_only("a();\n// last");
  // The guard is cut at the line holding "// @script", the script goes in, then a newline; without
  // that newline the closing brace would sit at the end of "// last" and be commented out.
  EXPECT_TRUE(guarded.ends_with("\nif (window === window.top) {\na();\n// last\n}\n")) << guarded;
}

TEST(WebViewHost, AScriptTheViewRefusesStopsTheLoad) {
  HostRig rig;
  rig.log->finish_scripts_at_once = false;
  rig.attach();
  // add_init sees the failure, passes it to ready and returns, so neither the init script nor
  // navigate is ever asked for.
  rig.log->script_done[0](fail("cannot add a page script: E_FAIL"));
  ASSERT_TRUE(rig.ready);
  EXPECT_EQ(rig.ready->error(), "cannot add a page script: E_FAIL");
  for (const auto& call : rig.log->calls) EXPECT_NE(call.rfind("navigate", 0), 0u) << call;
}

TEST(WebViewHost, AFailingSetupStepIsReported) {
  // fail_call makes the named call on the fake fail with "<step> failed". With scripts finished at
  // once, the whole chain runs inside attach, so even a failing navigate reaches ready before
  // attach returns.
  for (const char* step : {"apply_settings", "subscribe", "add_resource_filter", "add_script", "navigate"}) {
    HostRig rig;
    rig.log->fail_call = step;
    rig.attach();
    ASSERT_TRUE(rig.ready) << step;
    EXPECT_EQ(rig.ready->error(), std::string(step) + " failed");
  }
}

struct RequestCase {
  std::string url;
  std::string key;  // what the asset server answers with
};

class WebViewHostRequests : public ::testing::TestWithParam<RequestCase> {};

// The expected headers are joined as serve joins them: "name: value" pairs separated by "\r\n",
// with none after the last.
TEST_P(WebViewHostRequests, AreAnsweredFromTheAssetTableWithExactlyItsHeaders) {
  HostRig rig;
  rig.attach();
  auto response = rig.log->events.resource_requested(GetParam().url);
  ASSERT_TRUE(response);
  const AssetResponse expected = serve_asset(fixture_assets(), GetParam().url, page_origin);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->reason, "OK");
  std::string headers;
  for (const auto& h : expected.headers) headers += (headers.empty() ? "" : "\r\n") + h.name + ": " + h.value;
  EXPECT_EQ(response->headers, headers);
  EXPECT_EQ(response->body, expected.body);
  // The two-argument call asks for the listed key directly, so each case shows which table entry
  // the request URL was mapped to: a query, a fragment or a percent-escape is set aside, and an
  // unknown path gets index.html.
  const AssetResponse direct = serve_asset(fixture_assets(), "http://tamber.localhost" + GetParam().key);
  EXPECT_EQ(response->body, direct.body) << "the entry served is " << GetParam().key;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WebViewHostRequests,
    ::testing::Values(RequestCase{"http://tamber.localhost/", "/index.html"},
                      RequestCase{"http://tamber.localhost/index.html?x=1#join=abc", "/index.html"},
                      RequestCase{"http://tamber.localhost/app.js", "/app.js"},
                      RequestCase{"http://tamber.localhost/%61pp.js", "/app.js"},
                      RequestCase{"http://tamber.localhost/style.css", "/style.css"},
                      RequestCase{"http://tamber.localhost/nothing/here.png", "/index.html"}));

TEST(WebViewHost, HtmlCarriesThePolicyAndOtherFilesDoNot) {
  HostRig rig;
  rig.attach();
  auto page = rig.log->events.resource_requested("http://tamber.localhost/index.html");
  auto script = rig.log->events.resource_requested("http://tamber.localhost/app.js");
  ASSERT_TRUE(page && script);
  // rfind with position 0 is a prefix test: the page's headers must begin with its content type.
  EXPECT_EQ(page->headers.rfind("Content-Type: text/html\r\n", 0), 0u) << page->headers;
  // The page's own origin is the one its requests come from.
  EXPECT_NE(page->headers.find("\r\nAccess-Control-Allow-Origin: http://tamber.localhost\r\n"), std::string::npos)
      << page->headers;
  EXPECT_NE(page->headers.find("\r\nContent-Security-Policy: "), std::string::npos);
  // For a script the whole header block is exactly two lines, the type and the page's own origin,
  // with no policy header.
  EXPECT_EQ(script->headers, "Content-Type: text/javascript\r\nAccess-Control-Allow-Origin: http://tamber.localhost");
}

TEST(WebViewHost, RequestsForAnyOtherOriginAreLeftToTheView) {
  HostRig rig;
  rig.attach();
  // Each URL differs from page_origin only by scheme, port or host; serve returns nullopt for them
  // all, leaving the request to the view.
  for (const char* url : {"https://tamber.localhost/app.js", "http://tamber.localhost:8080/app.js",
                          "http://127.0.0.1:8080/api/rooms", "https://rooms.example.test/index.html"})
    EXPECT_FALSE(rig.log->events.resource_requested(url)) << url;
}

TEST(WebViewHost, NavigationsGoThroughTheFilterAndNewWindowsAreRefused) {
  HostRig rig;
  rig.attach();
  EXPECT_TRUE(rig.log->events.navigation_starting("http://tamber.localhost/index.html"));
  EXPECT_FALSE(rig.log->events.navigation_starting("https://example.com/"));
  EXPECT_FALSE(rig.log->events.navigation_starting("http://127.0.0.1:8080/"));
  // The handler returns true whatever the URL, giving the page's own address the same answer as a
  // stranger's.
  EXPECT_TRUE(rig.log->events.new_window_requested("https://example.com/"));
  EXPECT_TRUE(rig.log->events.new_window_requested("http://tamber.localhost/index.html"));

  // With a filter that refuses everything, even the page's own address is refused: the host adds
  // no admission of its own.
  HostRig refusing;
  HostSetup setup = refusing.setup();
  setup.navigation_filter = [](std::string_view) { return false; };
  refusing.attach(std::move(setup));
  EXPECT_FALSE(refusing.log->events.navigation_starting("http://tamber.localhost/index.html"));
}

TEST(WebViewHost, APageCallCarriesTheWindowAndTheSendersAddress) {
  HostRig rig;
  rig.attach(rig.setup("peer-0f8fad5b-d9cb-469f-a165-70867728950e"));
  rig.message("http://tamber.localhost/index.html", R"({"id":7,"cmd":"set_pin","args":"{\"pinned\":true}"})");
  ASSERT_EQ(rig.calls.size(), 1u);
  const CommandCall& call = rig.calls[0];
  EXPECT_EQ(call.command, "set_pin");
  EXPECT_EQ(call.args, nlohmann::json({{"pinned", true}}));
  EXPECT_EQ(call.window_label, "peer-0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(call.webview_label, call.window_label);
  EXPECT_EQ(call.page_url, "http://tamber.localhost/index.html");

  // Both calls go to the same PendingReply; the first flips `answered`, so only "boom" is posted.
  // The reply's keys come out sorted because nlohmann::json objects keep their keys in order.
  call.respond(fail("boom"));
  call.respond(ok());
  EXPECT_EQ(rig.log->posted, std::vector<std::string>{R"({"error":"boom","id":7,"ok":false})"});
}

// The bridge names its calls with strings unique to the document; the
// answer carries the name back exactly as it came.
TEST(WebViewHost, AnAnswerCarriesTheCallsOwnId) {
  HostRig rig;
  rig.attach();
  // A 35-character string, inside the 64-character limit answerable_id sets, so the call is
  // accepted and its id returned unchanged.
  const std::string id = "0a1b2c3d4e5f60718293a4b5c6d7e8f9-12";
  rig.message("http://tamber.localhost/", R"({"id":")" + id + R"(","cmd":"minimize","args":"{}"})");
  ASSERT_EQ(rig.calls.size(), 1u);
  rig.calls[0].respond(ok());
  EXPECT_EQ(rig.log->posted, std::vector<std::string>{R"({"id":")" + id + R"(","ok":true})"});
}

TEST(WebViewHost, AnswersFromAWorkerAreDeliveredOnTheUiThreadExactlyOnce) {
  HostRig rig;
  rig.attach();
  rig.message("http://tamber.localhost/", R"({"id":1,"cmd":"open_peer","args":"{}"})");
  ASSERT_EQ(rig.calls.size(), 1u);
  // A copy of the responder shares the original's PendingReply, so calling it from another thread
  // still counts against the same single answer.
  Responder respond = rig.calls[0].respond;
  rig.on_ui = false;
  std::thread([&] {
    respond(ok());
    respond(fail("again"));
  }).join();
  // Off the UI thread the responder only queues `deliver`; the second call is dropped by
  // `answered` before anything is queued, hence one task.
  EXPECT_TRUE(rig.log->posted.empty()) << "nothing reaches the view off the UI thread";
  ASSERT_EQ(rig.ui_queue.size(), 1u);
  rig.on_ui = true;
  rig.run_ui();
  EXPECT_EQ(rig.log->posted, std::vector<std::string>{R"({"id":1,"ok":true})"});
}

TEST(WebViewHost, AnAnswerAfterTheWindowClosedGoesNowhere) {
  HostRig rig;
  rig.attach();
  rig.message("http://tamber.localhost/", R"({"id":1,"cmd":"minimize","args":"{}"})");
  // close sets closed_, so the responder still runs but its queued or immediate `deliver` finds
  // the window closed and posts nothing.
  rig.host->close();
  EXPECT_TRUE(rig.log->closed);
  rig.calls[0].respond(ok());
  EXPECT_TRUE(rig.log->posted.empty());
  // Nor when the host itself is gone.
  rig.message("http://tamber.localhost/", R"({"id":2,"cmd":"minimize","args":"{}"})");
  // The responder holds only a weak reference to the host, so once the rig drops the host the lock
  // fails and the answer is discarded.
  rig.host.reset();
  rig.calls.back().respond(ok());
  EXPECT_TRUE(rig.log->posted.empty());
}

TEST(WebViewHost, MalformedMessagesReachNoCommand) {
  struct Case {
    std::string json;
    std::string reply;  // empty: nobody to answer
  };
  // Until an answerable id has been read nothing can be posted: not JSON, not an object, no id, an
  // empty string, an array, or 65 characters against the 64 allowed. Once the id is read, a
  // missing or non-string cmd, args given as an object rather than text, or args text that does
  // not parse is answered with the malformed message.
  const std::vector<Case> cases = {
      {"not json", ""},
      {R"(["minimize"])", ""},
      {R"({"cmd":"minimize","args":"{}"})", ""},
      {R"({"id":"","cmd":"minimize","args":"{}"})", ""},
      {R"({"id":["1"],"cmd":"minimize","args":"{}"})", ""},
      {R"({"id":")" + std::string(65, 'a') + R"(","cmd":"minimize","args":"{}"})", ""},
      {R"({"id":"ab-3","args":"{}"})", R"({"error":"malformed bridge message","id":"ab-3","ok":false})"},
      {R"({"id":3,"args":"{}"})", R"({"error":"malformed bridge message","id":3,"ok":false})"},
      {R"({"id":3,"cmd":5,"args":"{}"})", R"({"error":"malformed bridge message","id":3,"ok":false})"},
      {R"({"id":3,"cmd":"minimize","args":{}})", R"({"error":"malformed bridge message","id":3,"ok":false})"},
      {R"({"id":3,"cmd":"minimize","args":"{"})", R"({"error":"malformed bridge message","id":3,"ok":false})"},
  };
  for (const Case& c : cases) {
    HostRig rig;
    rig.attach();
    rig.message("http://tamber.localhost/", c.json);
    EXPECT_TRUE(rig.calls.empty()) << c.json;
    if (c.reply.empty()) {
      EXPECT_TRUE(rig.log->posted.empty()) << c.json;
    } else {
      EXPECT_EQ(rig.log->posted, std::vector<std::string>{c.reply}) << c.json;
    }
  }
}

// The whole road of a call: the host, the permission check and a command,
// with the in-memory shell standing in for the windows.
TEST(WebViewHost, AMessageFromADocumentOfAnotherOriginIsRefused) {
  tamber::testing::FakeWindowShell shell;
  tamber::testing::FakeClipboardWriter clipboard;
  shell.add_window("main");
  AppContext context;
  context.assets = &fixture_assets();
  context.grants = &grant_table();
  const Settings settings{"http://127.0.0.1:8080"};
  App app{context, settings, shell, clipboard};

  HostRig rig;
  HostSetup setup = rig.setup();
  setup.on_page_call = [&app](CommandCall call) { handle_page_call(app, std::move(call)); };
  rig.attach(std::move(setup));

  // This sender is not on page_origin, so receive leaves page_url empty, and the permission check
  // behind handle_page_call refuses the command with the message posted below.
  rig.message("https://evil.example/", R"({"id":1,"cmd":"minimize","args":"{}"})");
  rig.message("http://tamber.localhost/index.html", R"({"id":2,"cmd":"minimize","args":"{}"})");
  EXPECT_EQ(rig.log->posted,
            (std::vector<std::string>{R"({"error":"Command minimize not allowed by ACL","id":1,"ok":false})",
                                      R"({"id":2,"ok":true})"}));
  // Only the call from the served page reaches the shell, so exactly one minimize is recorded.
  int minimised = 0;
  for (const auto& op : shell.operations()) minimised += op.name == "minimize";
  EXPECT_EQ(minimised, 1);
}


TEST(WebViewHost, ACrashedPageIsLoadedAgainABoundedNumberOfTimesThenGivenUp) {
  HostRig rig;
  int gave_up = 0;
  int browser_exits = 0;
  HostSetup setup = rig.setup();
  setup.gave_up = [&] { ++gave_up; };
  setup.browser_exited = [&] { ++browser_exits; };
  rig.attach(std::move(setup));
  // The browser's exit goes to browser_exited and returns before the clock is read; a failure of
  // kind `other` is dropped without either callback.
  rig.log->events.process_failed(ProcessFailure::browser_process_exited);
  rig.log->events.process_failed(ProcessFailure::other);
  EXPECT_EQ(rig.log->times("reload"), 0) << "only the page's own process comes back with a reload";
  EXPECT_EQ(browser_exits, 1) << "the browser's exit goes to the program, which makes everything anew";

  // Every crash counts, reloaded or not: the third within a minute is given up.
  rig.log->events.process_failed(ProcessFailure::render_process_exited);
  // Renderer exits at 0 s, 10 s and 20 s: the first two are reloaded, the third finds the budget
  // spent and calls gave_up instead.
  rig.now += std::chrono::seconds(10);
  rig.log->events.process_failed(ProcessFailure::render_process_exited);
  EXPECT_EQ(rig.log->times("reload"), 2);
  EXPECT_EQ(gave_up, 0);
  rig.now += std::chrono::seconds(10);
  rig.log->events.process_failed(ProcessFailure::render_process_exited);
  EXPECT_EQ(rig.log->times("reload"), 2) << "a page that keeps crashing is not loaded again";
  EXPECT_EQ(gave_up, 1) << "its window shows the notice instead";
}

TEST(WebViewHost, AnUnresponsivePageIsReloadedOnlyWhenTheReportsPersist) {
  HostRig rig;
  rig.attach();
  // The runtime's rhythm on a busy machine: a report now and then.
  for (int i = 0; i < 4; ++i) {
    rig.log->events.process_failed(ProcessFailure::render_process_unresponsive);
    rig.now += std::chrono::seconds(8);
  }
  EXPECT_EQ(rig.log->times("reload"), 0) << "nothing typed or open is lost to a slow moment";
  // Three more reports at 32, 35 and 38 s are judged persistent, and the budget allows the single
  // reload.
  for (int i = 0; i < 3; ++i) {
    rig.log->events.process_failed(ProcessFailure::render_process_unresponsive);
    rig.now += std::chrono::seconds(3);
  }
  EXPECT_EQ(rig.log->times("reload"), 1);
}

TEST(WebViewHost, OnlyTheServedOriginIsAdmittedAndCountedAsTheProgramsOwnPage) {
  struct Case {
    const char* url;
    bool admitted;
  };
  // The host name matches regardless of case, while scheme and port must match exactly; every
  // message is still carried to the program, with page_url set only for admitted senders.
  const Case cases[] = {
      {"http://tamber.localhost/index.html", true},
      {"http://tamber.localhost/", true},
      {"http://TAMBER.localhost/index.html", true},
      {"https://tamber.localhost/index.html", false},
      {"tamber://localhost/index.html", false},
      {"http://tamber.localhost:8080/index.html", false},
      {"http://evil.example/", false},
  };
  for (const Case& c : cases) {
    HostRig rig;
    std::vector<CommandCall> calls;
    rig.attach();
    EXPECT_EQ(rig.log->events.navigation_starting(c.url), c.admitted) << c.url;
    rig.message(c.url, R"({"id":1,"cmd":"minimize","args":"{}"})");
    ASSERT_EQ(rig.calls.size(), 1u) << c.url;
    EXPECT_EQ(rig.calls[0].page_url, c.admitted ? std::string(c.url) : std::string()) << c.url;
  }
}

TEST(WebViewHost, TheMenuKeepsOnlyEditingItemsAndNothingZooms) {
  HostRig rig;
  rig.attach();
  // start sets neither zoom setting, so false here is what the ViewSettings it hands the view
  // already held.
  EXPECT_FALSE(rig.log->settings.zoom_control);
  EXPECT_FALSE(rig.log->settings.pinch_zoom);
  for (const char* kept : {"cut", "copy", "paste", "pasteAndMatchStyle", "selectAll", "undo", "redo"})
    EXPECT_TRUE(rig.log->events.keep_menu_item(kept)) << kept;
  // Matching is by exact name against the seven editing items, so an empty or unknown name is
  // dropped too.
  for (const char* dropped : {"back", "forward", "reload", "stop", "saveAs", "print", "inspectElement",
                              "openLinkInNewWindow", "saveLinkAs", "saveImageAs", "copyLinkLocation",
                              "createQrCode", "share", "webCapture", "other", ""})
    EXPECT_FALSE(rig.log->events.keep_menu_item(dropped)) << dropped;
}

TEST(WebViewHost, ThePagesBackgroundIsSetBeforeAnythingLoads) {
  HostRig rig;
  rig.attach();
  ASSERT_TRUE(rig.log->background);
  EXPECT_TRUE(*rig.log->background == config::page_background);
  // set_background is called right after apply_settings, ahead of subscribe and every script, so
  // it comes before the navigate the chain ends with.
  const auto at = std::find(rig.log->calls.begin(), rig.log->calls.end(), "set_background");
  const auto load = std::find(rig.log->calls.begin(), rig.log->calls.end(),
                              "navigate http://tamber.localhost/index.html");
  EXPECT_LT(at, load);
}

// Local network access is granted to the program's own page in local test
// mode only; any other permission, origin or mode keeps the runtime's default.
TEST(WebViewHost, OnlyOurPageInLocalTestModeIsLetReachTheLocalNetwork) {
  struct Case {
    const char* origin;
    PermissionKind kind;
    bool local_test;
    PermissionAnswer answer;
  };
  using enum PermissionKind;
  using enum PermissionAnswer;
  // The origin may come with or without a trailing slash; an empty origin, any other scheme, port
  // or host, the named permission kind, or local test mode off all leave the runtime's default.
  const Case cases[] = {
      {"http://tamber.localhost", unnamed, true, allow},
      {"http://tamber.localhost/", unnamed, true, allow},
      {"http://tamber.localhost", unnamed, false, runtime_default},
      {"http://tamber.localhost", named, true, runtime_default},
      {"https://tamber.localhost", unnamed, true, runtime_default},
      {"http://tamber.localhost:8080", unnamed, true, runtime_default},
      {"http://127.0.0.1:8080", unnamed, true, runtime_default},
      {"https://example.com", unnamed, true, runtime_default},
      {"", unnamed, true, runtime_default},
  };
  for (const Case& c : cases) {
    HostRig rig;
    HostSetup s = rig.setup();
    s.allow_local_network = c.local_test;
    rig.attach(std::move(s));
    ASSERT_TRUE(rig.log->events.permission_requested);
    EXPECT_EQ(rig.log->events.permission_requested(c.origin, c.kind), c.answer)
        << c.origin << " local test " << c.local_test;
  }
}

}  // namespace
}  // namespace tamber::win32
