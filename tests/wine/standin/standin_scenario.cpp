// The scenario: what "the page" does and which faults strike, step by step,
// on the UI thread's loop. A step waits until what it needs is there (a
// view with its document loaded, a file the test makes), then acts.
#include <chrono>
#include <string>
#include <vector>

#include "standin.h"

namespace standin {

namespace {

// Progress through the scenario's steps. `next` is the index of the step being tried. `waiting`
// and `waiting_since` belong to a pending wait_ms step only: they are cleared when it elapses, so
// the next wait_ms step starts its own clock.
struct Runner {
  std::size_t next = 0;
  std::chrono::steady_clock::time_point waiting_since{};
  bool waiting = false;
};

// A function-local static, so `perform` and `tick` share one Runner across timer calls.
Runner& runner() {
  static Runner r;
  return r;
}

// True for any existing file or directory, because GetFileAttributesW answers
// INVALID_FILE_ATTRIBUTES only when the path cannot be read.
bool exists(const std::string& name) {
  return GetFileAttributesW(widen(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Gives the clipboard's Unicode text narrowed, an empty string when it holds no such text, or a
// marker text when the clipboard cannot be opened.
std::string clipboard_text() {
  if (!OpenClipboard(nullptr)) return "<clipboard busy>";
  std::string text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
      text = narrow(chars);
      GlobalUnlock(data);
    }
  }
  // Reached on every path after a successful OpenClipboard, so the clipboard is always handed
  // back.
  CloseClipboard();
  return text;
}

// The program's own close buttons (its crash notice), pressed as a user would.
int click_close_buttons() {
  // Buttons are gathered during the enumeration and clicked only after it ends, so no click runs
  // inside the EnumThreadWindows callback.
  struct Found {
    std::vector<HWND> buttons;
  } found;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM data) -> BOOL {
        // Each top-level window of this thread is searched for that control id; windows without it
        // are skipped, and returning TRUE keeps the walk going to the end.
        if (HWND button = GetDlgItem(window, 0x7A01)) reinterpret_cast<Found*>(data)->buttons.push_back(button);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  for (HWND button : found.buttons) SendMessageW(button, BM_CLICK, 0, 0);
  // The number of buttons clicked, which the step records; it is 0 when no notice is open.
  return static_cast<int>(found.buttons.size());
}

// Any name other than the two below, including a misspelt one, falls back to a render-process
// exit.
COREWEBVIEW2_PROCESS_FAILED_KIND failure_kind(const std::string& name) {
  if (name == "render_process_unresponsive") return COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
  if (name == "browser_process_exited") return COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  return COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
}

// True when the step has been done; false while it waits.
bool perform(const nlohmann::json& step) {
  Runner& r = runner();
  // The first call starts the clock, and later calls return false until the time has passed. For
  // example, wait_ms 200 on 50 ms ticks starts at the first tick and completes on the fifth, 200
  // ms later.
  if (step.contains("wait_ms")) {
    const auto now = std::chrono::steady_clock::now();
    if (!r.waiting) {
      r.waiting = true;
      r.waiting_since = now;
    }
    if (now - r.waiting_since < std::chrono::milliseconds(step["wait_ms"].get<int>())) return false;
    r.waiting = false;
    return true;
  }
  // Polled once per tick with no state kept; the step completes on the first tick that finds the
  // file.
  if (step.contains("wait_file")) return exists(step["wait_file"].get<std::string>());
  if (step.contains("touch")) {
    // Creates the file empty, or truncates it. A failure to open is not reported, and the step
    // still counts as done.
    HANDLE file = CreateFileW(widen(step["touch"].get<std::string>()).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return true;
  }
  if (step.contains("wait_views")) {
    const int wanted = step["wait_views"].get<int>();
    // wait_views N needs at least N views and the Nth one, index N-1, loaded.
    return view_count() >= wanted && view_loaded(view_at(wanted - 1));
  }
  if (step.contains("click_close_buttons")) {
    record("page.close_buttons_clicked", {{"count", click_close_buttons()}});
    return true;
  }
  if (step.contains("clipboard")) {
    record("page.clipboard", {{"text", clipboard_text()}});
    return true;
  }
  // A fault with no view means the whole browser exits, for every live view.
  if (step.contains("fault") && !step.contains("view")) {
    browser_exits();
    return true;
  }
  // A step without "view" uses -1, which view_at maps to null.
  View* view = view_at(step.value("view", -1));
  if (step.contains("fault")) {
    // A view fault waits only for the view to exist, not for it to be loaded.
    if (view == nullptr) return false;
    fail_view(view, failure_kind(step["fault"].get<std::string>()));
    return true;
  }
  // Every remaining step waits for a loaded view. A step with none of the keys below still waits,
  // then completes as a no-op.
  if (!view_loaded(view)) return false;
  if (step.contains("post")) {
    const auto& message = step["post"];
    // A string is posted as written, and any other JSON value is serialised. An empty source lets
    // page_posts fall back to the view's own source.
    page_posts(view, message.is_string() ? message.get<std::string>() : message.dump(), step.value("source", ""));
  } else if (step.contains("navigate")) {
    page_navigates(view, step["navigate"].get<std::string>());
  } else if (step.contains("permission")) {
    ask_local_network(view, step["permission"].get<std::string>());
  } else if (step.contains("context_menu")) {
    open_context_menu(view, step["context_menu"]);
  }
  return true;
}

void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
  // With no "steps" key the list is empty, so `tick` returns at once and "scenario.done" is never
  // recorded.
  const auto& steps = scenario().value("steps", nlohmann::json::array());
  Runner& r = runner();
  if (r.next >= steps.size()) return;
  // At most one step runs per tick. A step that is not done is retried on the next tick under the
  // same index.
  if (!perform(steps[r.next])) return;
  record("scenario.step", {{"step", r.next}});
  // "scenario.done" is recorded once, when the last step completes; every later tick returns at
  // the size check.
  if (++r.next == steps.size()) record("scenario.done");
}

}  // namespace

// A thread timer with no window: WM_TIMER comes through the calling thread's message loop every 50
// ms, so every step runs on that thread. The timer is never killed.
void start_scenario() { SetTimer(nullptr, 0, 50, tick); }

}  // namespace standin
