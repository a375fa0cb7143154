#pragma once

// Helpers for tests that use the real system clipboard (under Wine with a
// display, or on Windows).

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "window_shell.h"

namespace tamber::win32::testing {

// A hidden window to own or read the clipboard.
class Window {
 public:
  Window()
      : handle_(CreateWindowExW(0, L"STATIC", L"clipboard test", WS_POPUP, 0, 0, 1, 1, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr)) {}
  ~Window() {
    if (handle_ != nullptr) DestroyWindow(handle_);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  HWND get() const { return handle_; }
  NativeHandle native() const { return {NativeHandle::Kind::win32, handle_}; }

 private:
  HWND handle_;
};

inline UINT marker_format() { return RegisterClipboardFormatW(L"TamberTestMarker"); }

// Leaves `text` on the clipboard together with a private marker item, which
// shows whether a later copy replaced every item or only the text.
inline void put_text_and_marker(HWND owner, const std::wstring& text) {
  ASSERT_TRUE(OpenClipboard(owner));
  EmptyClipboard();
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  std::memcpy(GlobalLock(block), text.c_str(), bytes);
  GlobalUnlock(block);
  const bool text_placed = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
  HGLOBAL marker = GlobalAlloc(GMEM_MOVEABLE, 4);
  std::memcpy(GlobalLock(marker), "mark", 4);
  GlobalUnlock(marker);
  const bool marker_placed = SetClipboardData(marker_format(), marker) != nullptr;
  CloseClipboard();
  ASSERT_TRUE(text_placed);
  ASSERT_TRUE(marker_placed);
}

struct ClipboardContent {
  std::wstring text;
  std::size_t bytes_after_text = 0;  // bytes past the first terminating unit
  std::vector<UINT> formats;
  bool has(UINT format) const {
    for (UINT f : formats) {
      if (f == format) return true;
    }
    return false;
  }
};

inline std::optional<ClipboardContent> read_clipboard(HWND reader) {
  if (!OpenClipboard(reader)) return std::nullopt;
  ClipboardContent out;
  for (UINT f = EnumClipboardFormats(0); f != 0; f = EnumClipboardFormats(f)) {
    out.formats.push_back(f);
  }
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    const auto* units = static_cast<const wchar_t*>(GlobalLock(data));
    const std::size_t size = GlobalSize(data);
    if (units != nullptr) {
      out.text = units;
      out.bytes_after_text = size - (out.text.size() + 1) * sizeof(wchar_t);
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return out;
}

inline std::wstring widen(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

}  // namespace tamber::win32::testing
