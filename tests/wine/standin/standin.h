#pragma once
// The stand-in WebView2 runtime's common pieces: COM objects built on the
// C form of the SDK's interfaces (one vtable per object, every slot filled,
// so a call the stand-in does not model is recorded instead of crashing),
// the transcript, and work posted to the calling thread's message loop.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "WebView2.h"

namespace standin {

// Every object starts with its vtable pointer, as COM requires; `kind`
// names its interface in the transcript.
struct Object {
  const void* vtable = nullptr;
  const char* kind = "";
  std::atomic<ULONG> references{1};
  void (*destroy)(Object*) = nullptr;
};

ULONG STDMETHODCALLTYPE add_ref(void* self);
ULONG STDMETHODCALLTYPE release(void* self);

// A slot the stand-in does not model: recorded, and E_NOTIMPL.
void record_unmodelled(Object* self, int slot);

template <int Slot>
HRESULT STDMETHODCALLTYPE unmodelled(void* self) {
  record_unmodelled(static_cast<Object*>(self), Slot);
  return E_NOTIMPL;
}

template <class Vtbl, int... Slots>
void fill_slots(Vtbl& table, std::integer_sequence<int, Slots...>) {
  void** slots = reinterpret_cast<void**>(&table);
  ((slots[Slots] = reinterpret_cast<void*>(&unmodelled<Slots>)), ...);
}

// A vtable whose every slot answers E_NOTIMPL, with reference counting in
// place; the caller sets the slots it models.
template <class Vtbl>
Vtbl unmodelled_table() {
  Vtbl table{};
  fill_slots(table, std::make_integer_sequence<int, sizeof(Vtbl) / sizeof(void*)>());
  table.AddRef = reinterpret_cast<decltype(table.AddRef)>(&add_ref);
  table.Release = reinterpret_cast<decltype(table.Release)>(&release);
  return table;
}

// One line of the transcript: {"seq", "thread", "call", ...fields}.
void record(const std::string& call, nlohmann::json fields = nlohmann::json::object());

// Runs `work` later on the thread that made the environment, through its
// message loop, as the runtime delivers completions and events.
void post(std::function<void()> work);
// The same, once `ms` milliseconds have passed.
void post_after(int ms, std::function<void()> work);
DWORD ui_thread();

std::string narrow(const wchar_t* text);
std::wstring widen(const std::string& text);
LPWSTR co_string(const std::string& text);

// The scenario file's content, read once.
const nlohmann::json& scenario();
// Starts working through the scenario's steps (once the environment exists).
void start_scenario();

// The environment and views, for the scenario.
struct View;
View* view_at(int index);
int view_count();
void fail_view(View* view, COREWEBVIEW2_PROCESS_FAILED_KIND kind);
void browser_exits();
void page_posts(View* view, const std::string& json, const std::string& source);
void page_navigates(View* view, const std::string& url);
void open_context_menu(View* view, const nlohmann::json& names);
bool view_loaded(View* view);
// The page of `uri` asks to reach the local network (Local Network Access),
// a kind the SDK we build against does not name; the host's answer:
// "allow", "deny" or "default".
std::string ask_local_network(View* view, const std::string& uri);

HRESULT make_environment(ICoreWebView2Environment** out);
// Broker mode: asks the broker for a browser on the profile in `data_folder`
// (a Linux path) and completes `handler` on the UI thread once it answers.
void broker_create_environment(const std::string& data_folder,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace standin
