#include "open_peer.h"

#include "labels.h"
#include "ui_thread.h"
#include "window_factory.h"

namespace tamber {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_member_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

Status open_peer(WindowShell& shell, std::string_view window, const Settings& settings,
                 std::string_view peer) {
  // The id is checked before the caller, and both give the same text, so a
  // page cannot tell a refused caller from a bad id.
  if (!is_member_id(peer)) return fail(std::string(invalid_peer_error));
  if (window != main_label) return fail(std::string(invalid_peer_error));

  // Counting and starting the window are one step on the UI thread, so calls
  // in flight together cannot pass the limit; the answer waits for the
  // widget to show its page.
  return wait_on_ui(shell, [&](std::function<void(Status)> done) {
    if (shell.window_labels().size() >= window_limit && !shell.has_window(peer_label(peer))) {
      return done(fail(std::string(too_many_widgets_error)));
    }
    open_window_then(shell, settings, peer, std::move(done));
  });
}

}  // namespace tamber
