#include "win32_clipboard.h"

#include <windows.h>

namespace tamber::win32 {

std::u16string to_utf16(std::string_view text) {
  if (text.empty()) return {};
  // Without MB_ERR_INVALID_CHARS the system substitutes U+FFFD for
  // ill-formed input instead of failing.
  const int length = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (units <= 0) return {};
  std::u16string out(static_cast<std::size_t>(units), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, reinterpret_cast<wchar_t*>(out.data()),
                      units);
  return out;
}

Status Win32ClipboardWriter::write_text(const NativeHandle& owner, std::string_view text) {
  static constexpr const char* unavailable = "clipboard_unavailable";
  if (owner.kind != NativeHandle::Kind::win32 || owner.value == nullptr) return fail(unavailable);

  // Converting touches nothing of the system, so it may come before opening.
  std::u16string units = to_utf16(text);
  units.push_back(u'\0');

  // One attempt only: the page offers the keyboard fallback at once.
  if (!api_.open(owner.value)) return fail(unavailable);

  const std::size_t bytes = units.size() * 2;
  void* block = api_.alloc(gmem_moveable, bytes);
  if (block == nullptr) {
    api_.close();
    return fail(unavailable);
  }
  void* data = api_.lock(block);
  if (data == nullptr) {
    api_.free(block);
    api_.close();
    return fail(unavailable);
  }
  auto* out = static_cast<unsigned char*>(data);
  for (std::size_t i = 0; i < units.size(); ++i) {
    out[2 * i] = static_cast<unsigned char>(units[i] & 0xFF);
    out[2 * i + 1] = static_cast<unsigned char>(units[i] >> 8);
  }
  api_.unlock(block);

  if (!api_.empty() || !api_.set_data(cf_unicodetext, block)) {
    api_.free(block);
    api_.close();
    return fail(unavailable);
  }
  // The system owns the block from here on.
  api_.close();
  return ok();
}

}  // namespace tamber::win32
