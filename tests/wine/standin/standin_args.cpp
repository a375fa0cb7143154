/*
 * Builds the COM event-argument objects that the scenario hands to the host's WebView2 handlers,
 * in the C form of the SDK interfaces. Each interface gets one static vtable built from
 * unmodelled_table, with only the modelled slots overridden; those slots cast the interface
 * pointer back to its concrete struct to read or write fields. make fills the shared Object header
 * and a default destroy hook, and types that own child objects install their own hook to drop
 * those children. The make_* factories return objects holding one reference. Resource args count
 * outstanding deferrals so that finish_when_done runs their finish hook at most once.
 */
#include "standin_args.h"

namespace standin {

namespace {

// The default destroy hook set by make. It deletes through the concrete type so that T's own
// members are destroyed too.
template <class T>
void destroy_as(Object* object) {
  delete static_cast<T*>(object);
}

// Shared QueryInterface. It answers the object itself for IUnknown or for the interface's own IID,
// adding a reference for the caller as COM requires of an out pointer. Any other IID gets a null
// out pointer and E_NOINTERFACE.
template <class T>
HRESULT STDMETHODCALLTYPE query_self(void* self, REFIID riid, void** out, const IID& own) {
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, own)) {
    *out = self;
    add_ref(self);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// The reference count starts at 1 from Object's initializer, so the pointer returned here owns
// that one reference.
template <class T, class Vtbl>
T* make(const Vtbl* table, const char* kind) {
  auto* object = new T();
  object->vtable = table;
  object->kind = kind;
  object->destroy = &destroy_as<T>;
  return object;
}

// -- navigation starting
HRESULT STDMETHODCALLTYPE nav_query(ICoreWebView2NavigationStartingEventArgs* self, REFIID riid, void** out) {
  return query_self<NavigationArgs>(self, riid, out, IID_ICoreWebView2NavigationStartingEventArgs);
}
// Copies the stored uri out through co_string on every call.
HRESULT STDMETHODCALLTYPE nav_uri(ICoreWebView2NavigationStartingEventArgs* self, LPWSTR* uri) {
  *uri = co_string(reinterpret_cast<NavigationArgs*>(self)->uri);
  return S_OK;
}
// The handler's flag is only stored here, for the code that raised the event to read.
HRESULT STDMETHODCALLTYPE nav_put_cancel(ICoreWebView2NavigationStartingEventArgs* self, BOOL cancel) {
  reinterpret_cast<NavigationArgs*>(self)->cancel = cancel;
  return S_OK;
}
// Built once, before first use, from the all-E_NOTIMPL table. Only QueryInterface, get_Uri and
// put_Cancel are modelled, so any other slot a handler calls is recorded and refused.
const ICoreWebView2NavigationStartingEventArgsVtbl nav_table = [] {
  auto t = unmodelled_table<ICoreWebView2NavigationStartingEventArgsVtbl>();
  t.QueryInterface = nav_query;
  t.get_Uri = nav_uri;
  t.put_Cancel = nav_put_cancel;
  return t;
}();

// -- resource requests
HRESULT STDMETHODCALLTYPE request_query(ICoreWebView2WebResourceRequest* self, REFIID riid, void** out) {
  return query_self<Request>(self, riid, out, IID_ICoreWebView2WebResourceRequest);
}
HRESULT STDMETHODCALLTYPE request_uri(ICoreWebView2WebResourceRequest* self, LPWSTR* uri) {
  *uri = co_string(reinterpret_cast<Request*>(self)->uri);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE request_method(ICoreWebView2WebResourceRequest* self, LPWSTR* method) {
  *method = co_string(reinterpret_cast<Request*>(self)->method);
  return S_OK;
}
const ICoreWebView2WebResourceRequestVtbl request_table = [] {
  auto t = unmodelled_table<ICoreWebView2WebResourceRequestVtbl>();
  t.QueryInterface = request_query;
  t.get_Uri = request_uri;
  t.get_Method = request_method;
  return t;
}();

HRESULT STDMETHODCALLTYPE response_query(ICoreWebView2WebResourceResponse* self, REFIID riid, void** out) {
  return query_self<Response>(self, riid, out, IID_ICoreWebView2WebResourceResponse);
}
// Responses model QueryInterface and reference counting only; every property slot is recorded and
// answers E_NOTIMPL.
const ICoreWebView2WebResourceResponseVtbl response_table = [] {
  auto t = unmodelled_table<ICoreWebView2WebResourceResponseVtbl>();
  t.QueryInterface = response_query;
  return t;
}();

HRESULT STDMETHODCALLTYPE resource_query(ICoreWebView2WebResourceRequestedEventArgs* self, REFIID riid,
                                         void** out) {
  return query_self<ResourceArgs>(self, riid, out, IID_ICoreWebView2WebResourceRequestedEventArgs);
}
// Returns the args' own request with an added reference, so the caller's Release leaves the args'
// reference intact.
HRESULT STDMETHODCALLTYPE resource_request(ICoreWebView2WebResourceRequestedEventArgs* self,
                                           ICoreWebView2WebResourceRequest** out) {
  auto* args = reinterpret_cast<ResourceArgs*>(self);
  add_ref(args->request);
  *out = reinterpret_cast<ICoreWebView2WebResourceRequest*>(args->request);
  return S_OK;
}
// The new response is referenced before the old one is dropped, so putting the same response twice
// does not lose it in between. A null response just clears the slot.
HRESULT STDMETHODCALLTYPE resource_put_response(ICoreWebView2WebResourceRequestedEventArgs* self,
                                                ICoreWebView2WebResourceResponse* response) {
  auto* args = reinterpret_cast<ResourceArgs*>(self);
  if (response) add_ref(response);
  drop(args->response);
  args->response = reinterpret_cast<Response*>(response);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE resource_context(ICoreWebView2WebResourceRequestedEventArgs* self,
                                           COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) {
  *context = reinterpret_cast<ResourceArgs*>(self)->context;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE deferral_query(ICoreWebView2Deferral* self, REFIID riid, void** out) {
  return query_self<Deferral>(self, riid, out, IID_ICoreWebView2Deferral);
}
// A second Complete on the same deferral fails with ERROR_INVALID_STATE and leaves the count
// alone. Otherwise it lowers the args' outstanding count and lets finish_when_done run the finish
// hook, if this was the last deferral and the event was already raised.
HRESULT STDMETHODCALLTYPE deferral_complete(ICoreWebView2Deferral* self) {
  auto* deferral = reinterpret_cast<Deferral*>(self);
  if (deferral->completed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  deferral->completed = true;
  --deferral->args->deferrals;
  record("ICoreWebView2Deferral.Complete", {{"uri", deferral->args->request->uri}});
  finish_when_done(deferral->args);
  return S_OK;
}
const ICoreWebView2DeferralVtbl deferral_table = [] {
  auto t = unmodelled_table<ICoreWebView2DeferralVtbl>();
  t.QueryInterface = deferral_query;
  t.Complete = deferral_complete;
  return t;
}();
// Drops the reference on the args taken in resource_deferral. That reference keeps the args alive
// while a deferral is outstanding, even after the handler releases them.
void destroy_deferral(Object* object) {
  auto* deferral = static_cast<Deferral*>(object);
  drop(deferral->args);
  delete deferral;
}

HRESULT STDMETHODCALLTYPE resource_deferral(ICoreWebView2WebResourceRequestedEventArgs* self,
                                            ICoreWebView2Deferral** out) {
  auto* args = reinterpret_cast<ResourceArgs*>(self);
  // Refused after finishing, since a new deferral could no longer hold back completion. Example: a
  // handler takes two deferrals, so deferrals is 2; the finish hook waits until the second
  // Complete brings it to 0.
  if (args->finished) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  auto* deferral = make<Deferral>(&deferral_table, "ICoreWebView2Deferral");
  deferral->destroy = &destroy_deferral;
  add_ref(args);
  deferral->args = args;
  ++args->deferrals;
  record("ICoreWebView2WebResourceRequestedEventArgs.GetDeferral", {{"uri", args->request->uri}});
  *out = reinterpret_cast<ICoreWebView2Deferral*>(deferral);
  return S_OK;
}

const ICoreWebView2WebResourceRequestedEventArgsVtbl resource_table = [] {
  auto t = unmodelled_table<ICoreWebView2WebResourceRequestedEventArgsVtbl>();
  t.QueryInterface = resource_query;
  t.get_Request = resource_request;
  t.put_Response = resource_put_response;
  t.GetDeferral = resource_deferral;
  t.get_ResourceContext = resource_context;
  return t;
}();

// Drops the request made with the args, and any response put on them, before freeing the args.
void destroy_resource_args(Object* object) {
  auto* args = static_cast<ResourceArgs*>(object);
  drop(args->request);
  drop(args->response);
  delete args;
}

// -- page messages
HRESULT STDMETHODCALLTYPE message_query(ICoreWebView2WebMessageReceivedEventArgs* self, REFIID riid, void** out) {
  return query_self<MessageArgs>(self, riid, out, IID_ICoreWebView2WebMessageReceivedEventArgs);
}
HRESULT STDMETHODCALLTYPE message_source(ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* source) {
  *source = co_string(reinterpret_cast<MessageArgs*>(self)->source);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE message_json(ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* json) {
  *json = co_string(reinterpret_cast<MessageArgs*>(self)->json);
  return S_OK;
}
// Only a posted string can be read as one; anything else is refused.
HRESULT STDMETHODCALLTYPE message_string(ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* text) {
  auto* args = reinterpret_cast<MessageArgs*>(self);
  *text = nullptr;
  // Example: json "\"hi\"" was parsed as a string in make_message_args, giving text hi. json
  // {"a":1} leaves is_string false, so the call returns E_INVALIDARG with *text null.
  if (!args->is_string) return E_INVALIDARG;
  *text = co_string(args->text);
  return S_OK;
}
const ICoreWebView2WebMessageReceivedEventArgsVtbl message_table = [] {
  auto t = unmodelled_table<ICoreWebView2WebMessageReceivedEventArgsVtbl>();
  t.QueryInterface = message_query;
  t.get_Source = message_source;
  t.get_WebMessageAsJson = message_json;
  t.TryGetWebMessageAsString = message_string;
  return t;
}();

// -- process failures
HRESULT STDMETHODCALLTYPE failure_query(ICoreWebView2ProcessFailedEventArgs* self, REFIID riid, void** out) {
  return query_self<FailureArgs>(self, riid, out, IID_ICoreWebView2ProcessFailedEventArgs);
}
HRESULT STDMETHODCALLTYPE failure_kind(ICoreWebView2ProcessFailedEventArgs* self,
                                       COREWEBVIEW2_PROCESS_FAILED_KIND* kind) {
  *kind = reinterpret_cast<FailureArgs*>(self)->failure;
  return S_OK;
}
const ICoreWebView2ProcessFailedEventArgsVtbl failure_table = [] {
  auto t = unmodelled_table<ICoreWebView2ProcessFailedEventArgsVtbl>();
  t.QueryInterface = failure_query;
  t.get_ProcessFailedKind = failure_kind;
  return t;
}();

// -- permission requests
HRESULT STDMETHODCALLTYPE permission_query(ICoreWebView2PermissionRequestedEventArgs* self, REFIID riid,
                                           void** out) {
  return query_self<PermissionArgs>(self, riid, out, IID_ICoreWebView2PermissionRequestedEventArgs);
}
const ICoreWebView2PermissionRequestedEventArgsVtbl permission_table = [] {
  auto t = unmodelled_table<ICoreWebView2PermissionRequestedEventArgsVtbl>();
  t.QueryInterface = permission_query;
  // The getters and put_State are captureless lambdas, which convert to the plain function
  // pointers the C vtable holds.
  t.get_Uri = [](ICoreWebView2PermissionRequestedEventArgs* self, LPWSTR* uri) -> HRESULT {
    *uri = co_string(reinterpret_cast<PermissionArgs*>(self)->uri);
    return S_OK;
  };
  t.get_PermissionKind = [](ICoreWebView2PermissionRequestedEventArgs* self,
                            COREWEBVIEW2_PERMISSION_KIND* kind) -> HRESULT {
    *kind = reinterpret_cast<PermissionArgs*>(self)->permission;
    return S_OK;
  };
  t.get_IsUserInitiated = [](ICoreWebView2PermissionRequestedEventArgs*, BOOL* value) -> HRESULT {
    *value = FALSE;
    return S_OK;
  };
  t.get_State = [](ICoreWebView2PermissionRequestedEventArgs* self, COREWEBVIEW2_PERMISSION_STATE* state) -> HRESULT {
    *state = reinterpret_cast<PermissionArgs*>(self)->state;
    return S_OK;
  };
  t.put_State = [](ICoreWebView2PermissionRequestedEventArgs* self, COREWEBVIEW2_PERMISSION_STATE state) -> HRESULT {
    // Stores the handler's answer; get_State reads back whatever was last put.
    reinterpret_cast<PermissionArgs*>(self)->state = state;
    return S_OK;
  };
  return t;
}();

// -- the context menu
HRESULT STDMETHODCALLTYPE item_query(ICoreWebView2ContextMenuItem* self, REFIID riid, void** out) {
  return query_self<MenuItem>(self, riid, out, IID_ICoreWebView2ContextMenuItem);
}
HRESULT STDMETHODCALLTYPE item_name(ICoreWebView2ContextMenuItem* self, LPWSTR* name) {
  *name = co_string(reinterpret_cast<MenuItem*>(self)->name);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE item_kind(ICoreWebView2ContextMenuItem* self, COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND* kind) {
  *kind = reinterpret_cast<MenuItem*>(self)->item_kind;
  return S_OK;
}
const ICoreWebView2ContextMenuItemVtbl item_table = [] {
  auto t = unmodelled_table<ICoreWebView2ContextMenuItemVtbl>();
  t.QueryInterface = item_query;
  t.get_Name = item_name;
  t.get_Kind = item_kind;
  return t;
}();

HRESULT STDMETHODCALLTYPE items_query(ICoreWebView2ContextMenuItemCollection* self, REFIID riid, void** out) {
  return query_self<MenuItems>(self, riid, out, IID_ICoreWebView2ContextMenuItemCollection);
}
HRESULT STDMETHODCALLTYPE items_count(ICoreWebView2ContextMenuItemCollection* self, UINT32* count) {
  *count = static_cast<UINT32>(reinterpret_cast<MenuItems*>(self)->items.size());
  return S_OK;
}
HRESULT STDMETHODCALLTYPE items_at(ICoreWebView2ContextMenuItemCollection* self, UINT32 index,
                                   ICoreWebView2ContextMenuItem** out) {
  auto& items = reinterpret_cast<MenuItems*>(self)->items;
  // An index equal to or past the count is E_INVALIDARG. A valid index returns the item with a
  // reference added for the caller.
  if (index >= items.size()) return E_INVALIDARG;
  add_ref(items[index]);
  *out = reinterpret_cast<ICoreWebView2ContextMenuItem*>(items[index]);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE items_remove(ICoreWebView2ContextMenuItemCollection* self, UINT32 index) {
  auto& items = reinterpret_cast<MenuItems*>(self)->items;
  if (index >= items.size()) return E_INVALIDARG;
  // The collection's reference is dropped before the erase, so a caller still holding the item
  // from GetValueAtIndex keeps it alive. Later indices shift down by one.
  drop(items[index]);
  items.erase(items.begin() + index);
  return S_OK;
}
const ICoreWebView2ContextMenuItemCollectionVtbl items_table = [] {
  auto t = unmodelled_table<ICoreWebView2ContextMenuItemCollectionVtbl>();
  t.QueryInterface = items_query;
  t.get_Count = items_count;
  t.GetValueAtIndex = items_at;
  t.RemoveValueAtIndex = items_remove;
  return t;
}();
void destroy_items(Object* object) {
  auto* items = static_cast<MenuItems*>(object);
  // The collection owns one reference on each item still in it; removed items were dropped
  // already.
  for (MenuItem* item : items->items) drop(item);
  delete items;
}

HRESULT STDMETHODCALLTYPE menu_query(ICoreWebView2ContextMenuRequestedEventArgs* self, REFIID riid, void** out) {
  return query_self<MenuArgs>(self, riid, out, IID_ICoreWebView2ContextMenuRequestedEventArgs);
}
HRESULT STDMETHODCALLTYPE menu_items(ICoreWebView2ContextMenuRequestedEventArgs* self,
                                     ICoreWebView2ContextMenuItemCollection** out) {
  auto* args = reinterpret_cast<MenuArgs*>(self);
  // Always the same collection, so removals made through it are visible on the args afterwards.
  add_ref(args->items);
  *out = reinterpret_cast<ICoreWebView2ContextMenuItemCollection*>(args->items);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE menu_put_handled(ICoreWebView2ContextMenuRequestedEventArgs* self, BOOL handled) {
  reinterpret_cast<MenuArgs*>(self)->handled = handled;
  return S_OK;
}
const ICoreWebView2ContextMenuRequestedEventArgsVtbl menu_table = [] {
  auto t = unmodelled_table<ICoreWebView2ContextMenuRequestedEventArgsVtbl>();
  t.QueryInterface = menu_query;
  t.get_MenuItems = menu_items;
  t.put_Handled = menu_put_handled;
  return t;
}();
void destroy_menu_args(Object* object) {
  auto* args = static_cast<MenuArgs*>(object);
  // The args own the collection made by make_menu_args, and the collection owns its items.
  drop(args->items);
  delete args;
}

}  // namespace

NavigationArgs* make_navigation_args(std::string uri) {
  // Navigation args own no child objects, so make's default destroy hook is enough.
  auto* args = make<NavigationArgs>(&nav_table, "ICoreWebView2NavigationStartingEventArgs");
  args->uri = std::move(uri);
  return args;
}

ResourceArgs* make_resource_args(std::string uri) {
  auto* args = make<ResourceArgs>(&resource_table, "ICoreWebView2WebResourceRequestedEventArgs");
  // The args own the request's single reference from make, released by destroy_resource_args.
  args->destroy = &destroy_resource_args;
  args->request = make<Request>(&request_table, "ICoreWebView2WebResourceRequest");
  args->request->uri = std::move(uri);
  return args;
}

void finish_when_done(ResourceArgs* args) {
  // Runs the finish hook at most once: only after raised is set, with no deferral outstanding, and
  // not again once finished. finished is set before the hook runs, so a call made from inside the
  // hook does nothing.
  if (!args->raised || args->deferrals > 0 || args->finished) return;
  args->finished = true;
  if (args->finish) args->finish(args);
}

// Returned holding one reference for the caller; put_Response adds its own.
Response* make_response() { return make<Response>(&response_table, "ICoreWebView2WebResourceResponse"); }

MessageArgs* make_message_args(std::string source, std::string json) {
  auto* args = make<MessageArgs>(&message_table, "ICoreWebView2WebMessageReceivedEventArgs");
  args->source = std::move(source);
  args->json = std::move(json);
  // Parsing without a callback and with exceptions off yields a discarded value on malformed json
  // instead of throwing. is_string rejects that value, so bad json leaves is_string false.
  const auto value = nlohmann::json::parse(args->json, nullptr, false);
  if (value.is_string()) {
    args->is_string = true;
    args->text = value.get<std::string>();
  }
  return args;
}

PermissionArgs* make_permission_args(std::string uri, COREWEBVIEW2_PERMISSION_KIND kind) {
  auto* args = make<PermissionArgs>(&permission_table, "ICoreWebView2PermissionRequestedEventArgs");
  args->uri = std::move(uri);
  args->permission = kind;
  return args;
}

FailureArgs* make_failure_args(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  auto* args = make<FailureArgs>(&failure_table, "ICoreWebView2ProcessFailedEventArgs");
  args->failure = kind;
  return args;
}

MenuArgs* make_menu_args(const std::vector<std::string>& names) {
  auto* args = make<MenuArgs>(&menu_table, "ICoreWebView2ContextMenuRequestedEventArgs");
  args->destroy = &destroy_menu_args;
  args->items = make<MenuItems>(&items_table, "ICoreWebView2ContextMenuItemCollection");
  args->items->destroy = &destroy_items;
  for (const std::string& name : names) {
    auto* item = make<MenuItem>(&item_table, "ICoreWebView2ContextMenuItem");
    // The name "separator" becomes an unnamed separator item, and every other name becomes a
    // command with that name. Example: copy, separator, paste gives three items in order, the
    // middle one a separator with an empty name.
    item->name = name == "separator" ? "" : name;
    item->item_kind = name == "separator" ? COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR
                                          : COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
    args->items->items.push_back(item);
  }
  return args;
}

}  // namespace standin
