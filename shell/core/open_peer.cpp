#include "open_peer.h"

#include <atomic>
#include <memory>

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

void open_peer(WindowShell& shell, std::string_view window, const Settings& settings, std::string_view peer,
               std::function<void(Status)> done) {
  // The id is checked before the caller, and both give the same text, so a
  // page cannot tell a refused caller from a bad id.
  if (!is_member_id(peer)) return done(fail(std::string(invalid_peer_error)));
  if (window != main_label) return done(fail(std::string(invalid_peer_error)));

  // Whoever ends up holding the answer (the UI task, then the window's
  // creation) and drops it unsent answers for it on the way out.
  struct Answer {
    std::function<void(Status)> done;
    std::atomic<bool> answered{false};
    void operator()(Status status) {
      if (!answered.exchange(true)) done(std::move(status));
    }
    ~Answer() {
      if (!answered) done(fail(std::string(ui_task_dropped_error)));
    }
  };
  auto answer = std::make_shared<Answer>();
  answer->done = std::move(done);
  Status posted = shell.post_to_ui([&shell, &settings, answer, id = std::string(peer)]() mutable {
    auto reply = [answer = std::move(answer)](Status status) { (*answer)(std::move(status)); };
    if (shell.window_labels().size() >= window_limit && !shell.has_window(peer_label(id))) {
      return reply(fail(std::string(too_many_widgets_error)));
    }
    open_window_then(shell, settings, id, std::move(reply));
  });
  if (!posted) (*answer)(std::move(posted));
}

}  // namespace tamber
