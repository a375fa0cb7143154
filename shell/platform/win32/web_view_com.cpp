// The thin layer between WebViewApi and the real WebView2 objects. Nothing
// is decided here: each call forwards, each event is handed to the handlers
// that WebViewHost installed. No runtime exists on our build machines; the
// tests run it against a stand-in loader that keeps the runtime's contract.
#include "web_view_com.h"

#include <shlwapi.h>

#include <vector>

#include "WebView2.h"
#include "com_callback.h"
#include "wide_text.h"

namespace tamber::win32 {

namespace {

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// Turns an HRESULT into our Status. A failure reads as `what`, a colon and the code's text, e.g.
// "cannot load the page: " followed by hresult_text of the code.
Status checked(HRESULT result, const char* what) {
  if (SUCCEEDED(result)) return ok();
  return fail(std::string(what) + ": " + hresult_text(result));
}

// Takes a string the view allocated and frees it.
std::string take(LPWSTR text) {
  // A null string, from a getter that gave nothing, reads as empty.
  if (text == nullptr) return {};
  std::string out = narrow(text);
  // Strings the runtime hands out are allocated by COM, so they are freed with CoTaskMemFree once
  // copied.
  CoTaskMemFree(text);
  return out;
}

// Owns one WebView2 controller and its core view, and forwards every WebViewApi call to them. Each
// handler added in subscribe is kept in handlers_ and its token in a slot, so close() can undo
// both. The environment is kept for building resource responses.
class ComWebView final : public WebViewApi {
 public:
  ComWebView(ComRef<ICoreWebView2Environment> environment, ComRef<ICoreWebView2Controller> controller,
             ComRef<ICoreWebView2> view)
      : environment_(std::move(environment)), controller_(std::move(controller)), view_(std::move(view)) {}
  // close() does nothing once the controller is gone, so closing before destruction does not undo
  // anything twice.
  ~ComWebView() override { close(); }

  Status apply_settings(const ViewSettings& wanted) override {
    ComRef<ICoreWebView2Settings> settings;
    // Only reading the settings is checked. Each setter's result is ignored, so one refused
    // setting does not fail the rest.
    if (Status s = checked(view_->get_Settings(settings.put()), "cannot read the web view settings"); !s)
      return s;
    settings->put_IsScriptEnabled(wanted.scripts);
    settings->put_IsWebMessageEnabled(wanted.web_messages);
    settings->put_AreDefaultScriptDialogsEnabled(wanted.default_script_dialogs);
    settings->put_AreDevToolsEnabled(wanted.dev_tools);
    settings->put_IsStatusBarEnabled(wanted.status_bar);
    settings->put_AreHostObjectsAllowed(wanted.host_objects);
    settings->put_IsZoomControlEnabled(wanted.zoom_control);
    // Accelerator keys and pinch zoom live on later settings interfaces. On a runtime without them
    // the query is null and that setting stays as the runtime has it.
    auto keys = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3);
    if (keys) keys->put_AreBrowserAcceleratorKeysEnabled(wanted.browser_accelerator_keys);
    auto pinch = settings.query<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5);
    if (pinch) pinch->put_IsPinchZoomEnabled(wanted.pinch_zoom);
    return ok();
  }

  Status subscribe(WebViewEvents events) override {
    // Kept in a shared_ptr and copied into each handler, so every handler reads the same handlers
    // object, and that object lives as long as any handler holding it.
    events_ = std::make_shared<WebViewEvents>(std::move(events));
    auto events_ref = events_;
    // Handlers are added in a fixed order and the first failure returns at once, leaving later
    // events unwatched. Each token goes to its own slot in tokens_, which close() removes by
    // index.
    Status s = checked(
        view_->add_NavigationStarting(
            hold(new ComCallback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                 ICoreWebView2NavigationStartingEventArgs*>(
                IID_ICoreWebView2NavigationStartingEventHandler,
                [events_ref](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                  LPWSTR uri = nullptr;
                  args->get_Uri(&uri);
                  // With no navigation_starting handler, `allowed` is false and the navigation is
                  // cancelled.
                  const bool allowed = events_ref->navigation_starting && events_ref->navigation_starting(take(uri));
                  if (!allowed) args->put_Cancel(TRUE);
                  return S_OK;
                })),
            &tokens_[0]),
        "cannot watch navigations");
    if (!s) return s;
    s = checked(view_->add_NewWindowRequested(
                    hold(new ComCallback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                         ICoreWebView2NewWindowRequestedEventArgs*>(
                        IID_ICoreWebView2NewWindowRequestedEventHandler,
                        [events_ref](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                          LPWSTR uri = nullptr;
                          args->get_Uri(&uri);
                          // Only a true answer marks the request handled (refused); otherwise the
                          // runtime deals with the new window as it does by default.
                          if (events_ref->new_window_requested && events_ref->new_window_requested(take(uri)))
                            args->put_Handled(TRUE);
                          return S_OK;
                        })),
                    &tokens_[1]),
                "cannot watch new windows");
    if (!s) return s;
    // Captured by value so the handler can build responses on its own.
    auto environment = environment_;
    s = checked(
        view_->add_WebResourceRequested(
            hold(new ComCallback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                 ICoreWebView2WebResourceRequestedEventArgs*>(
                IID_ICoreWebView2WebResourceRequestedEventHandler,
                [events_ref, environment](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                  ComRef<ICoreWebView2WebResourceRequest> request;
                  // A request that cannot be read is left to the view.
                  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
                  LPWSTR uri = nullptr;
                  request->get_Uri(&uri);
                  if (!events_ref->resource_requested) return S_OK;
                  auto answer = events_ref->resource_requested(take(uri));
                  // No answer lets the view load the address itself.
                  if (!answer) return S_OK;
                  // SHCreateMemStream copies the bytes into a new stream, so the body need not
                  // outlive this handler.
                  ComRef<IStream> body(SHCreateMemStream(answer->body.data(),
                                                         static_cast<UINT>(answer->body.size())));
                  ComRef<ICoreWebView2WebResourceResponse> response;
                  const std::wstring reason = widen(answer->reason);
                  const std::wstring headers = widen(answer->headers);
                  // If the runtime cannot build the response, none is set and the request goes on
                  // unanswered. Headers are the CR LF-joined lines from WebResponse.
                  if (SUCCEEDED(environment->CreateWebResourceResponse(body.get(), answer->status, reason.c_str(),
                                                                       headers.c_str(), response.put())))
                    args->put_Response(response.get());
                  return S_OK;
                })),
            &tokens_[2]),
        "cannot serve the page");
    if (!s) return s;
    s = checked(view_->add_WebMessageReceived(
                    hold(new ComCallback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                         ICoreWebView2WebMessageReceivedEventArgs*>(
                        IID_ICoreWebView2WebMessageReceivedEventHandler,
                        [events_ref](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                          LPWSTR source = nullptr;
                          LPWSTR json = nullptr;
                          args->get_Source(&source);
                          args->get_WebMessageAsJson(&json);
                          // Both strings are taken before the handler check, so they are freed
                          // even when no one listens.
                          std::string from = take(source);
                          std::string text = take(json);
                          if (events_ref->web_message) events_ref->web_message(from, text);
                          return S_OK;
                        })),
                    &tokens_[3]),
                "cannot receive page messages");
    if (!s) return s;
    s = watch_context_menu(events_ref);
    if (!s) return s;
    s = checked(view_->add_PermissionRequested(
                    hold(new ComCallback<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
                                         ICoreWebView2PermissionRequestedEventArgs*>(
                        IID_ICoreWebView2PermissionRequestedEventHandler,
                        [events_ref](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                          // Without a handler the runtime decides, and nothing is read from the
                          // request.
                          if (!events_ref->permission_requested) return S_OK;
                          LPWSTR uri = nullptr;
                          args->get_Uri(&uri);
                          COREWEBVIEW2_PERMISSION_KIND kind{};
                          args->get_PermissionKind(&kind);
                          // The kinds this SDK names end with persistent storage;
                          // local network access came after it.
                          const bool named = kind > COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION &&
                                             kind <= COREWEBVIEW2_PERMISSION_KIND_PERSISTENT_STORAGE;
                          const PermissionAnswer answer = events_ref->permission_requested(
                              take(uri), named ? PermissionKind::named : PermissionKind::unnamed);
                          // runtime_default sets no state, leaving the prompt or rule to the
                          // runtime.
                          if (answer == PermissionAnswer::allow) args->put_State(COREWEBVIEW2_PERMISSION_STATE_ALLOW);
                          if (answer == PermissionAnswer::deny) args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
                          return S_OK;
                        })),
                    &tokens_[5]),
                "cannot answer the page's permission requests");
    if (!s) return s;
    return checked(view_->add_ProcessFailed(
                       hold(new ComCallback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                                            ICoreWebView2ProcessFailedEventArgs*>(
                           IID_ICoreWebView2ProcessFailedEventHandler,
                           [events_ref](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                             COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                             args->get_ProcessFailedKind(&kind);
                             // Any kind other than the three matched below arrives as other.
                             ProcessFailure failure = ProcessFailure::other;
                             if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED)
                               failure = ProcessFailure::render_process_exited;
                             else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE)
                               failure = ProcessFailure::render_process_unresponsive;
                             else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)
                               failure = ProcessFailure::browser_process_exited;
                             // This is how a browser exit reaches the host. The token goes to slot
                             // 4 although this handler is added last.
                             if (events_ref->process_failed) events_ref->process_failed(failure);
                             return S_OK;
                           })),
                       &tokens_[4]),
                   "cannot watch the web process");
  }

  // Items the host does not keep leave the view's own menu; separators are
  // kept only between kept items. Without the menu event (a runtime older
  // than the one that has it) the view's menu is switched off instead.
  Status watch_context_menu(const std::shared_ptr<WebViewEvents>& events_ref) {
    // The menu event lives on ICoreWebView2_11.
    auto menus = view_.query<ICoreWebView2_11>(IID_ICoreWebView2_11);
    if (!menus) {
      ComRef<ICoreWebView2Settings> settings;
      // A failure to read the settings is ignored: the view then keeps its default menu, and
      // subscribe still succeeds.
      if (SUCCEEDED(view_->get_Settings(settings.put())) && settings)
        settings->put_AreDefaultContextMenusEnabled(FALSE);
      return ok();
    }
    // Kept so close() removes the menu handler through the same interface.
    menu_view_ = menus;
    return checked(
        menus->add_ContextMenuRequested(
            hold(new ComCallback<ICoreWebView2ContextMenuRequestedEventHandler, ICoreWebView2*,
                                 ICoreWebView2ContextMenuRequestedEventArgs*>(
                IID_ICoreWebView2ContextMenuRequestedEventHandler,
                [events_ref](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
                  ComRef<ICoreWebView2ContextMenuItemCollection> items;
                  if (FAILED(args->get_MenuItems(items.put())) || !items) return S_OK;
                  UINT32 count = 0;
                  items->get_Count(&count);
                  // Walking up from the last item, this says whether an ordinary item kept below
                  // the current position has not yet been claimed by a kept separator.
                  bool kept_after = false;  // a kept item follows (going backwards)
                  // Backwards, so RemoveValueAtIndex(i) never shifts an index still to visit.
                  // Example: [copy, sep, back, sep, reload], keeping copy and reload: reload is
                  // kept, the sep above it is kept, back goes, the next sep finds no kept item
                  // below and goes, copy stays, giving [copy, sep, reload].
                  for (UINT32 i = count; i-- > 0;) {
                    ComRef<ICoreWebView2ContextMenuItem> item;
                    // An item that cannot be read is skipped and so kept.
                    if (FAILED(items->GetValueAtIndex(i, item.put())) || !item) continue;
                    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind{};
                    item->get_Kind(&kind);
                    LPWSTR name = nullptr;
                    item->get_Name(&name);
                    const std::string item_name = take(name);
                    bool keep;
                    if (kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR) {
                      keep = kept_after;
                      kept_after = false;  // no two separators in a row
                    } else {
                      // With no keep_menu_item handler every ordinary item is removed, leaving an
                      // empty menu.
                      keep = events_ref->keep_menu_item && events_ref->keep_menu_item(item_name);
                      kept_after = kept_after || keep;
                    }
                    if (!keep) items->RemoveValueAtIndex(i);
                  }
                  // A separator left at the top goes too; an empty menu is not shown.
                  UINT32 left = 0;
                  items->get_Count(&left);
                  // The walk keeps a separator whenever a kept item lies below it, so one can
                  // still end up at the top: keeping only reload in [sep, reload] leaves [sep,
                  // reload] until this removes the sep.
                  if (left > 0) {
                    ComRef<ICoreWebView2ContextMenuItem> first;
                    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind{};
                    if (SUCCEEDED(items->GetValueAtIndex(0, first.put())) && first &&
                        SUCCEEDED(first->get_Kind(&kind)) && kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR) {
                      items->RemoveValueAtIndex(0);
                      --left;
                    }
                  }
                  // Marking an empty menu handled keeps the runtime from showing it.
                  if (left == 0) args->put_Handled(TRUE);
                  return S_OK;
                })),
            &menu_token_),
        "cannot watch the page's menu");
  }

  Status add_resource_filter(const std::string& pattern) override {
    // The ALL context makes the filter match every kind of request, not only documents.
    return checked(view_->AddWebResourceRequestedFilter(widen(pattern).c_str(),
                                                        COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
                   "cannot serve the page origin");
  }

  Status add_script(const std::string& script, std::function<void(Status)> done) override {
    // The completion handler passes the runtime's later answer to `done`; the return value covers
    // only the call itself.
    auto* handler = new ComCallback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                                    LPCWSTR>(
        IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
        [done](HRESULT result, LPCWSTR) {
          done(checked(result, "cannot add a page script"));
          return S_OK;
        });
    const HRESULT result = view_->AddScriptToExecuteOnDocumentCreated(widen(script).c_str(), handler);
    // Drops the reference from creation; by COM rules the runtime keeps its own for as long as it
    // needs the handler.
    handler->Release();
    return checked(result, "cannot add a page script");
  }

  Status navigate(const std::string& url) override {
    return checked(view_->Navigate(widen(url).c_str()), "cannot load the page");
  }
  Status reload() override { return checked(view_->Reload(), "cannot reload the page"); }
  Status post_json(const std::string& json) override {
    return checked(view_->PostWebMessageAsJson(widen(json).c_str()), "cannot answer the page");
  }
  void set_bounds(const ViewBounds& b) override {
    // The page's scale is the window's, told by the window: left to itself
    // the runtime would follow the monitor by its own lights, and the page's
    // size could part from the window's. Bounds stay in device pixels.
    if (b.scale != scale_) {
      // Without Controller3 the scale is not applied, yet scale_ is still recorded, so the query
      // is not repeated until the scale changes.
      if (auto scaled = controller_.query<ICoreWebView2Controller3>(IID_ICoreWebView2Controller3)) {
        if (scale_ == 0) {
          scaled->put_ShouldDetectMonitorScaleChanges(FALSE);
          scaled->put_BoundsMode(COREWEBVIEW2_BOUNDS_MODE_USE_RAW_PIXELS);
        }
        scaled->put_RasterizationScale(b.scale);
      }
      scale_ = b.scale;
    }
    // RECT takes right and bottom, so width and height are added to the origin: left 10 and width
    // 588 give right 598.
    controller_->put_Bounds(RECT{b.left, b.top, b.left + b.width, b.top + b.height});
  }
  void set_visible(bool visible) override { controller_->put_IsVisible(visible); }
  void set_background(config::Rgb colour) override {
    auto controller = controller_.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2);
    // A controller without Controller2 keeps its own background.
    if (!controller) return;
    // Alpha comes first; 0xFF keeps the colour opaque.
    controller->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{0xFF, colour.red, colour.green, colour.blue});
  }
  void parent_moved() override { controller_->NotifyParentWindowPositionChanged(); }
  void take_focus() override { controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC); }

  void close() override {
    // controller_ is cleared at the end, so a second close, the destructor's included, does
    // nothing.
    if (!controller_) return;
    // Each event's registration is removed by its slot before the controller closes.
    view_->remove_NavigationStarting(tokens_[0]);
    view_->remove_NewWindowRequested(tokens_[1]);
    view_->remove_WebResourceRequested(tokens_[2]);
    view_->remove_WebMessageReceived(tokens_[3]);
    view_->remove_ProcessFailed(tokens_[4]);
    view_->remove_PermissionRequested(tokens_[5]);
    if (menu_view_) menu_view_->remove_ContextMenuRequested(menu_token_);
    menu_view_ = {};
    controller_->Close();
    view_ = {};
    controller_ = {};
    // Our held handler references go last, after every registration has been removed.
    for (IUnknown* handler : handlers_) handler->Release();
    handlers_.clear();
  }

 private:
  // Keeps our reference until close(); the view holds its own meanwhile.
  template <class H>
  H* hold(H* handler) {
    // Every handler passed to an add_ call is kept here with our creation reference, which only
    // close() releases.
    handlers_.push_back(handler);
    return handler;
  }

  ComRef<ICoreWebView2Environment> environment_;
  ComRef<ICoreWebView2Controller> controller_;
  ComRef<ICoreWebView2> view_;
  std::shared_ptr<WebViewEvents> events_;
  // Slots: 0 navigation, 1 new window, 2 resources, 3 messages, 4 process failure, 5 permissions.
  EventRegistrationToken tokens_[6]{};
  ComRef<ICoreWebView2_11> menu_view_;
  double scale_ = 0;  // none told yet
  EventRegistrationToken menu_token_{};
  std::vector<IUnknown*> handlers_;
};

// A stale environment makes no more views: the runtime was updated under
// it, or its browser is gone. Only a new environment mends that.
ViewFailure view_failure(HRESULT result, std::string what) {
  // Only ERROR_INVALID_STATE marks the environment stale; any other code is a failure that may
  // pass when asked again. The detail is `what` followed by the code's text.
  return ViewFailure{result == HRESULT_FROM_WIN32(ERROR_INVALID_STATE), std::move(what) + hresult_text(result)};
}

// Wraps one WebView2 environment. It makes a controller and a view per window, and forwards the
// environment's own browser-exit event, so a window whose view is still being made also hears of
// it.
class ComEnvironment final : public WebViewEnvironment {
 public:
  ComEnvironment(ComRef<ICoreWebView2Environment> environment, std::function<void()> browser_exited)
      : environment_(std::move(environment)) {
    // Views hear their browser exit through their own event; a view still
    // being made has none yet, and would wait for ever without this one.
    events_ = environment_.query<ICoreWebView2Environment5>(IID_ICoreWebView2Environment5);
    if (!events_ || !browser_exited) return;
    auto* handler = new ComCallback<ICoreWebView2BrowserProcessExitedEventHandler, ICoreWebView2Environment*,
                                    ICoreWebView2BrowserProcessExitedEventArgs*>(
        IID_ICoreWebView2BrowserProcessExitedEventHandler,
        [browser_exited](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) {
          browser_exited();
          return S_OK;
        });
    // On failure events_ is cleared, so the destructor removes no registration that never
    // happened.
    if (FAILED(events_->add_BrowserProcessExited(handler, &exit_token_))) events_ = {};
    // Our creation reference is dropped here; once registered, the runtime holds its own.
    handler->Release();
  }
  ~ComEnvironment() override {
    if (events_) events_->remove_BrowserProcessExited(exit_token_);
  }

  void create_view(void* parent, ViewReady done) override {
    // Copied into the handler so each view it makes holds the environment for building resource
    // responses.
    auto environment = environment_;
    auto* handler = new ComCallback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                    ICoreWebView2Controller*>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [environment, done](HRESULT result, ICoreWebView2Controller* made) {
          if (FAILED(result) || made == nullptr) {
            // A success with a null controller is reported as E_POINTER. view_failure marks the
            // environment stale only for ERROR_INVALID_STATE.
            done(std::unexpected(view_failure(FAILED(result) ? result : E_POINTER, "")));
            return S_OK;
          }
          auto controller = ComRef<ICoreWebView2Controller>::borrow(made);
          ComRef<ICoreWebView2> view;
          if (FAILED(controller->get_CoreWebView2(view.put())) || !view) {
            // A controller without a view is not treated as stale, so the view may be asked for
            // again.
            done(std::unexpected(ViewFailure{false, "the web view controller holds no web view"}));
            return S_OK;
          }
          done(std::unique_ptr<WebViewApi>(new ComWebView(environment, controller, view)));
          return S_OK;
        });
    // The void* parent carries the window's HWND. Unless the call is refused, the answer comes
    // through the handler.
    const HRESULT result = environment_->CreateCoreWebView2Controller(static_cast<HWND>(parent), handler);
    handler->Release();
    // Refused at once: the handler will never run.
    if (FAILED(result)) done(std::unexpected(view_failure(result, "refused at once: ")));
  }

 private:
  ComRef<ICoreWebView2Environment> environment_;
  ComRef<ICoreWebView2Environment5> events_;
  EventRegistrationToken exit_token_{};
};

// Finds the running executable's folder, where the loader is looked for. GetModuleFileNameW fills
// the whole buffer when the path is cut short, so the buffer doubles (260, 520, ...) until the
// length fits. A zero length, or a path with no separator, gives an empty string.
std::wstring own_folder() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      std::wstring full(path.data(), length);
      const auto slash = full.find_last_of(L"\\/");
      return slash == std::wstring::npos ? std::wstring() : full.substr(0, slash);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

Result<WebView2Loader> WebView2Loader::load() {
  const std::wstring path = own_folder() + L"\\WebView2Loader.dll";
  WebView2Loader loader;
  // LOAD_WITH_ALTERED_SEARCH_PATH makes the loader's own dependencies be looked for in its folder
  // first.
  loader.module_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (loader.module_ == nullptr) {
    return fail("the Microsoft Edge WebView2 Runtime cannot be reached: its loader " + narrow(path) +
                " cannot be loaded (" + error_text(GetLastError()) + ")");
  }
  loader.create_ = reinterpret_cast<void*>(GetProcAddress(loader.module_, "CreateCoreWebView2EnvironmentWithOptions"));
  loader.version_ = reinterpret_cast<void*>(GetProcAddress(loader.module_, "GetAvailableCoreWebView2BrowserVersionString"));
  // Both exports are needed, so a file lacking either is refused here instead of failing on first
  // use.
  if (loader.create_ == nullptr || loader.version_ == nullptr)
    return fail("the Microsoft Edge WebView2 Runtime cannot be reached: " + narrow(path) +
                " is not the WebView2 loader");
  return loader;
}

Result<std::wstring> WebView2Loader::runtime_version() const {
  LPWSTR version = nullptr;
  // A null browser folder asks for the installed runtime's version.
  const HRESULT result = reinterpret_cast<VersionFn>(version_)(nullptr, &version);
  if (FAILED(result) || version == nullptr) {
    // A string given along with a failure is still freed.
    if (version) CoTaskMemFree(version);
    return fail("the Microsoft Edge WebView2 Runtime is not installed (" +
                hresult_text(FAILED(result) ? result : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) +
                "); install it from https://go.microsoft.com/fwlink/p/?LinkId=2124703");
  }
  std::wstring out(version);
  CoTaskMemFree(version);
  return out;
}

Status WebView2Loader::create_environment(
    const std::optional<std::wstring>& data_folder,
    std::function<void(Result<std::unique_ptr<WebViewEnvironment>>)> done,
    std::function<void()> browser_exited) const {
  auto* handler = new ComCallback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                  ICoreWebView2Environment*>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [done, browser_exited](HRESULT result, ICoreWebView2Environment* made) {
        // A success with no environment reads as E_POINTER.
        if (FAILED(result) || made == nullptr) {
          done(fail("cannot start the Microsoft Edge WebView2 Runtime: " +
                    hresult_text(FAILED(result) ? result : E_POINTER)));
          return S_OK;
        }
        done(std::unique_ptr<WebViewEnvironment>(
            new ComEnvironment(ComRef<ICoreWebView2Environment>::borrow(made), browser_exited)));
        return S_OK;
      });
  // No browser folder and no options: the installed runtime with its defaults. With no data folder
  // given, the runtime picks its default one.
  const HRESULT result = reinterpret_cast<CreateEnvironmentFn>(create_)(
      nullptr, data_folder ? data_folder->c_str() : nullptr, nullptr, handler);
  handler->Release();
  // This reports only a refusal of the call itself; a later failure comes through `done`.
  return checked(result, "cannot start the Microsoft Edge WebView2 Runtime");
}

}  // namespace tamber::win32
