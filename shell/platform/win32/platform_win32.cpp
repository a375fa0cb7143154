#include "platform_win32.h"

#include <objbase.h>

#include <map>
#include <memory>
#include <string>

#include "app.h"
#include "bridge_js.h"
#include "crash_notice.h"
#include "data_folder.h"
#include "labels.h"
#include "view_recovery.h"
#include "web_view_com.h"
#include "web_view_content.h"
#include "wide_text.h"
#include "win32_clipboard.h"
#include "window_icon.h"
#include "window_shell_win32.h"

namespace tamber::win32 {

namespace {

// WebView2 wants its thread in a single-threaded apartment for its life.
class ComApartment {
 public:
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

#ifdef TAMBER_WEBVIEW_DEVELOPER
constexpr bool kDeveloperBuild = true;
#else
constexpr bool kDeveloperBuild = false;
#endif

}  // namespace

std::optional<RgbaImage> Win32Platform::load_window_icon() { return win32::load_window_icon(); }

std::string Win32Platform::bridge_script() { return std::string(kBridgeJs); }

Status Win32Platform::run(const AppContext& context, const Settings& settings,
                          std::function<Status(WindowShell&)> setup) {
  if (context.assets == nullptr) return fail("the application context has no page files");
  ComApartment apartment;
  if (FAILED(apartment.result())) return fail("cannot start COM: " + hresult_text(apartment.result()));

  // No loader or no runtime: the program cannot show anything at all.
  Result<WebView2Loader> loader = WebView2Loader::load();
  if (!loader) return fail(loader.error());
  if (auto version = loader->runtime_version(); !version) return fail(version.error());

  Win32ClipboardWriter clipboard;
  // Why a window's view could not be made, by label (UI thread only).
  std::map<std::string, std::string> why_not_shown;
  App* app = nullptr;
  Win32WindowShell* shell_ref = nullptr;
  const std::optional<std::wstring> data_folder = web_view_data_folder();
  // The one environment (and with it the shared profile), made again when
  // its browser process exits.
  ViewRecovery recovery(
      [&](ViewRecovery::EnvironmentReady done, std::function<void()> browser_exited) {
        return loader->create_environment(data_folder, std::move(done), std::move(browser_exited));
      },
      [&shell_ref](std::function<void()> task) { return shell_ref->post_to_ui(std::move(task)); },
      [] { return ReloadBudget::Clock::now(); });

  ContentFactory make_content = [&](HWND hwnd, const WindowOptions& options, ContentReady ready)
      -> Result<std::unique_ptr<WindowContent>> {
    WebViewEnvironment* environment = recovery.environment();
    // Only while a new environment is being made after the browser went.
    if (environment == nullptr) return fail(std::string(web_view_unavailable_error));
    HostSetup host;
    host.label = options.label;
    host.page = options.page;
    host.bridge_script = context.bridge_script;
    host.init_script = options.init_script;
    host.navigation_filter = options.navigation_filter;
    host.assets = context.assets;
    host.developer_build = kDeveloperBuild;
    host.on_page_call = [&app](CommandCall call) { handle_page_call(*app, std::move(call)); };
    host.is_ui_thread = [&shell_ref] { return shell_ref->is_ui_thread(); };
    host.post_to_ui = [&shell_ref](std::function<void()> task) { return shell_ref->post_to_ui(std::move(task)); };
    host.browser_exited = [&recovery] { recovery.browser_exited(); };
    // Only local test mode talks to a service on loopback.
    host.allow_local_network = settings.api_base.starts_with("http://127.0.0.1:");
    ContentHooks hooks;
    // The window shows once its page is there; its creator hears either way:
    // a page (open_peer) hears a short reason, the start's message the rest.
    hooks.first_view = [ready = std::move(ready), &why_not_shown, label = options.label](Status shown) {
      if (shown) return ready(ok());
      why_not_shown[label] = shown.error();
      ready(fail(std::string(web_view_unavailable_error)));
    };
    hooks.environment = [&recovery] { return recovery.environment(); };
    hooks.renew_environment = [&recovery](WebViewEnvironment* stale,
                                          std::function<void(WebViewEnvironment*)> then) {
      recovery.renew(stale, std::move(then));
    };
    hooks.after = [&shell_ref](std::chrono::milliseconds delay, std::function<void()> task) {
      shell_ref->after(delay, std::move(task));
    };
    hooks.view_deadline = view_deadline_;
    // A window that can no longer show its page goes, the main window as any
    // other: closing it leaves the widgets running. (Only a main window that
    // never showed its page fails the start, through first_view.)
    hooks.give_up = [&shell_ref, label = options.label](std::string) { (void)shell_ref->queue_close(label); };
    hooks.window_active = [hwnd] { return GetForegroundWindow() == hwnd; };
    hooks.show_notice = [hwnd] { show_crash_notice(hwnd); };
    hooks.place_notice = [hwnd](const RECT& area) {
      place_crash_notice(hwnd, area.right - area.left, area.bottom - area.top);
    };
    auto content = WebViewContent::make(*environment, hwnd, std::move(host), std::move(hooks));
    if (!content) return fail(content.error());
    recovery.watch((*content)->state());
    return std::unique_ptr<WindowContent>(std::move(*content));
  };

  Win32WindowShell shell(context.window_icon, make_content);
  shell_ref = &shell;
  App running{context, settings, shell, clipboard};
  app = &running;

  // The environment comes first; the main window opens once it is there.
  // The hook runs on a worker: the main window counts as open only once its
  // view is there, which comes through this loop, so the UI thread must not
  // wait for it. A main window that cannot show its page fails the start.
  Status ran = shell.run([&](WindowShell& ui) -> Status {
    return recovery.start([&](Status made) {
      if (!made) return shell.stop(made);
      Status spawned = shell.spawn([&shell, &setup, &ui, &why_not_shown] {
        Status opened = setup(ui);
        if (!opened)
          (void)shell.post_to_ui([&shell, &why_not_shown, error = opened.error()] {
            auto why = why_not_shown.find(std::string(main_label));
            shell.stop(fail("setup failed: " + error + (why == why_not_shown.end() ? "" : " (" + why->second + ")")));
          });
      });
      if (!spawned) shell.stop(fail("setup failed: " + spawned.error()));
    });
  });
  return ran;
}

}  // namespace tamber::win32
