#include "clipboard_api.h"

#include <windows.h>

namespace tamber::win32 {
namespace {

class SystemClipboardApi final : public ClipboardApi {
 public:
  bool open(void* owner_window) override {
    return OpenClipboard(static_cast<HWND>(owner_window)) != 0;
  }
  void* alloc(unsigned flags, std::size_t bytes) override { return GlobalAlloc(flags, bytes); }
  void* lock(void* block) override { return GlobalLock(static_cast<HGLOBAL>(block)); }
  // GlobalUnlock answers zero both on failure and when the lock count reaches
  // zero; the writer holds the only lock, so there is nothing to learn from it.
  void unlock(void* block) override { GlobalUnlock(static_cast<HGLOBAL>(block)); }
  bool empty() override { return EmptyClipboard() != 0; }
  bool set_data(unsigned format, void* block) override {
    return SetClipboardData(format, static_cast<HANDLE>(block)) != nullptr;
  }
  void free(void* block) override { GlobalFree(static_cast<HGLOBAL>(block)); }
  void close() override { CloseClipboard(); }
};

}  // namespace

ClipboardApi& system_clipboard_api() {
  // Stateless: every call goes straight to the system.
  static SystemClipboardApi api;
  return api;
}

}  // namespace tamber::win32
