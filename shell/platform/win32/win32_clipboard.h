#pragma once

#include <string>
#include <string_view>

#include "clipboard_api.h"
#include "clipboard_writer.h"

namespace tamber::win32 {

inline constexpr unsigned gmem_moveable = 0x0002;   // GMEM_MOVEABLE
inline constexpr unsigned cf_unicodetext = 13;      // CF_UNICODETEXT

// UTF-8 to UTF-16 code units, ill-formed sequences becoming U+FFFD. No
// terminating unit is added.
std::u16string to_utf16(std::string_view text);

// Places text on the Windows clipboard as its only item, owned by the given
// window. The block is filled before the clipboard is emptied, so nothing
// that can fail while preparing the data stands between emptying it and
// placing the text; once opened, the clipboard is closed on every path.
class Win32ClipboardWriter final : public ClipboardWriter {
 public:
  explicit Win32ClipboardWriter(ClipboardApi& api = system_clipboard_api()) : api_(api) {}

  Status write_text(const NativeHandle& owner, std::string_view text) override;

 private:
  ClipboardApi& api_;
};

}  // namespace tamber::win32
