/*
 * Copies text only when it is an invite link for the configured service base. The link is checked
 * before the window's handle is requested. A missing handle, an empty handle or a failed write all
 * give the same clipboard error.
 */
#include "copy_text.h"

#include "invite.h"

namespace tamber {

Status copy_text(WindowShell& shell, ClipboardWriter& clipboard, std::string_view window,
                 const Settings& settings, std::string_view text) {
  if (!is_invite_link(settings.api_base, text)) return fail(std::string(invalid_invite_error));
  Result<NativeHandle> owner = shell.native_handle(window);
  // Kind none means the window has no handle that can own the clipboard.
  if (!owner || owner->kind == NativeHandle::Kind::none) {
    return fail(std::string(clipboard_unavailable_error));
  }
  if (!clipboard.write_text(*owner, text)) return fail(std::string(clipboard_unavailable_error));
  return ok();
}

}  // namespace tamber
