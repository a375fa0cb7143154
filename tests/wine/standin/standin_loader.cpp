// WebView2Loader.dll for the tests: the loader's two functions over the
// stand-in runtime. Its scenario and transcript are named by the
// environment variables TAMBER_STANDIN_SCENARIO and TAMBER_STANDIN_TRANSCRIPT.
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include <shobjidl.h>

#include "standin.h"
#include "standin_broker.h"

namespace standin {

namespace {

// A private message that poster_proc runs as posted work; its lparam carries a heap-allocated
// std::function.
constexpr UINT kRunPosted = WM_APP + 7;

// The mutex guards the transcript, the sequence counter stamped on each record and the scenario
// read once. poster and ui_thread are set by the first environment request.
struct Shared {
  std::mutex lock;
  std::FILE* transcript = nullptr;
  long seq = 0;
  HWND poster = nullptr;
  DWORD ui_thread = 0;
  nlohmann::json scenario = nlohmann::json::object();
  bool scenario_read = false;
};

Shared& shared() {
  static Shared state;
  return state;
}

// Returns empty when the variable is unset or longer than 1023 characters.
std::string variable(const char* name) {
  char value[1024];
  const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

LRESULT CALLBACK poster_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunPosted) {
    // Takes ownership of the boxed function so it is freed once it has run.
    std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));
    (*work)();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// The runtime keeps its profile in the data folder the host names, or beside
// the program; the broker's browser uses the same folder, seen from Linux.
std::string profile_folder(PCWSTR data_folder) {
  std::wstring folder;
  // A null or empty data folder falls back to the executable path plus .WebView2, so
  // C:\app\tool.exe gives C:\app\tool.exe.WebView2.
  if (data_folder && *data_folder) {
    folder = data_folder;
  } else {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A path truncated at MAX_PATH gives an empty result rather than a wrong folder.
    if (length == 0 || length >= MAX_PATH) return {};
    folder = std::wstring(path, length) + L".WebView2";
  }
  // The result is ignored, so a folder that already exists does not stop the lookup.
  CreateDirectoryW(folder.c_str(), nullptr);
  using UnixName = char*(CDECL*)(LPCWSTR);
  // wine_get_unix_file_name is looked up at run time. Where kernel32 lacks it, the result is
  // empty. The name it returns lives on the process heap, hence HeapFree.
  auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return {};
  char* name = unix_name(folder.c_str());
  if (name == nullptr) return {};
  std::string out(name);
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

}  // namespace

ULONG STDMETHODCALLTYPE add_ref(void* self) { return ++static_cast<Object*>(self)->references; }

// The count after the decrement is returned. Reaching zero calls the object's destroy hook when
// one is set.
ULONG STDMETHODCALLTYPE release(void* self) {
  auto* object = static_cast<Object*>(self);
  const ULONG left = --object->references;
  if (left == 0 && object->destroy) object->destroy(object);
  return left;
}

void record_unmodelled(Object* self, int slot) {
  record(std::string(self->kind) + ".unmodelled", {{"slot", slot}});
}

// Appends one JSON line per call to the transcript, which is opened lazily in append mode. Without
// the variable, or when the file cannot be opened, nothing is written and opening is tried again
// on the next call. seq, thread and call overwrite any fields of the same name, and each line is
// flushed at once.
void record(const std::string& call, nlohmann::json fields) {
  Shared& s = shared();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.transcript == nullptr) {
    const std::string path = variable("TAMBER_STANDIN_TRANSCRIPT");
    if (path.empty()) return;
    s.transcript = std::fopen(path.c_str(), "ab");
    if (s.transcript == nullptr) return;
  }
  fields["seq"] = ++s.seq;
  fields["thread"] = GetCurrentThreadId();
  fields["call"] = call;
  const std::string line = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), s.transcript);
  std::fflush(s.transcript);
}

// Boxes the work on the heap for poster_proc. If posting fails, the box is freed here and the work
// never runs.
void post(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  if (!PostMessageW(shared().poster, kRunPosted, 0, reinterpret_cast<LPARAM>(boxed))) {
    record("standin.post_failed", {{"error", GetLastError()}});
    delete boxed;
  }
}

namespace {
// Timer work is keyed by the id SetTimer returned, since a thread timer has no window to carry it.
std::map<UINT_PTR, std::function<void()>>& delayed() {
  static std::map<UINT_PTR, std::function<void()>> work;
  return work;
}
void CALLBACK run_delayed(HWND, UINT, UINT_PTR id, DWORD) {
  // Killing the timer first makes each item run once. The entry is moved out and erased before it
  // runs, so work that schedules more timers leaves the map consistent.
  KillTimer(nullptr, id);
  auto it = delayed().find(id);
  if (it == delayed().end()) return;
  auto work = std::move(it->second);
  delayed().erase(it);
  work();
}
}  // namespace

// A thread timer with no window delivers WM_TIMER to the calling thread, so the work runs there
// when its message loop dispatches it. A failed SetTimer drops the work.
void post_after(int ms, std::function<void()> work) {
  const UINT_PTR id = SetTimer(nullptr, 0, static_cast<UINT>(ms), run_delayed);
  if (id == 0) {
    record("standin.timer_failed", {{"error", GetLastError()}});
    return;
  }
  delayed()[id] = std::move(work);
}

DWORD ui_thread() { return shared().ui_thread; }

std::string narrow(const wchar_t* text) {
  if (text == nullptr) return {};
  // The length counts the terminator, so the string is one shorter: L"ab" gives length 3 and a
  // 2-byte string.
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(length > 0 ? length - 1 : 0, '\0');
  if (length > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  // Counts from size, so no terminator is included; an empty input gives an empty string.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(length, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

// Copies the terminator too. The caller owns the CoTaskMemAlloc block, and a failed allocation
// returns null.
LPWSTR co_string(const std::string& text) {
  const std::wstring wide = widen(text);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  if (out) std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, out);
  return out;
}

// Read once under the lock. A missing, unreadable or non-object file leaves the empty object and
// is not retried. The returned reference stays valid because the object is not replaced
// afterwards.
const nlohmann::json& scenario() {
  Shared& s = shared();
  std::lock_guard<std::mutex> hold(s.lock);
  if (!s.scenario_read) {
    s.scenario_read = true;
    std::ifstream in(variable("TAMBER_STANDIN_SCENARIO"));
    if (in) {
      auto parsed = nlohmann::json::parse(in, nullptr, false);
      if (parsed.is_object()) s.scenario = std::move(parsed);
    }
  }
  return s.scenario;
}

}  // namespace standin

using namespace standin;

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
GetAvailableCoreWebView2BrowserVersionString(PCWSTR folder, LPWSTR* version) {
  record("GetAvailableCoreWebView2BrowserVersionString", {{"folder", narrow(folder)}});
  if (version == nullptr) return E_POINTER;
  *version = nullptr;
  // In broker mode the version comes from the broker's greeting, otherwise from the scenario. When
  // either source is missing, the result is ERROR_FILE_NOT_FOUND with *version left null.
  if (broker_mode()) {
    const std::string found = broker_version();
    if (found.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    *version = co_string(found);
    return S_OK;
  }
  const auto& s = scenario();
  if (!s.contains("version")) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  *version = co_string(s["version"].get<std::string>());
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR folder, PCWSTR data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // The program's application id, which it must have set before any window.
  PWSTR app_id = nullptr;
  std::string app_id_text;
  // Read before recording so the transcript shows whether the host set its id; the string is freed
  // once it has been narrowed.
  const HRESULT app_id_result = GetCurrentProcessExplicitAppUserModelID(&app_id);
  if (SUCCEEDED(app_id_result) && app_id) {
    app_id_text = narrow(app_id);
    CoTaskMemFree(app_id);
  }
  record("CreateCoreWebView2EnvironmentWithOptions",
         {{"folder", narrow(folder)}, {"data_folder", narrow(data_folder)}, {"options", options != nullptr},
          {"app_id", app_id_text}, {"app_id_result", app_id_result}});
  if (handler == nullptr) return E_POINTER;
  Shared& s = shared();
  // Only the first call creates the poster window, records this thread as the UI thread and starts
  // the scenario.
  if (s.poster == nullptr) {
    // Completions come back to this thread, through its message loop.
    s.ui_thread = GetCurrentThreadId();
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = poster_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"TamberStandinPoster";
    RegisterClassExW(&window_class);
    s.poster = CreateWindowExW(0, L"TamberStandinPoster", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               window_class.hInstance, nullptr);
    // Without the window no posted work could run, so the call fails before the handler is taken.
    if (s.poster == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    start_scenario();
  }
  if (broker_mode()) {
    broker_create_environment(profile_folder(data_folder), handler);
    return S_OK;
  }
  // Holds the handler until the posted completion runs, so completion comes asynchronously even
  // when refuse_environment above zero makes it fail.
  handler->lpVtbl->AddRef(handler);
  const bool refuse = scenario().value("refuse_environment", 0) > 0;
  post([handler, refuse] {
    ICoreWebView2Environment* environment = nullptr;
    const HRESULT made = refuse ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : make_environment(&environment);
    record("environment_completed", {{"result", made}});
    handler->lpVtbl->Invoke(handler, made, environment);
    if (environment) environment->lpVtbl->Release(environment);
    handler->lpVtbl->Release(handler);
  });
  return S_OK;
}
