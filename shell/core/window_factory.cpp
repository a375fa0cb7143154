/*
 * Builds the options for the main window or a member's friend widget, and opens or re-activates
 * that window on a WindowShell. window_options sets the label, title, size, topmost and taskbar
 * choices for each kind of window. It also attaches a navigation filter bound to the backend's
 * served origin. open_window_then either re-activates a window that already has the label or
 * creates it asynchronously, and open_window runs that through wait_on_ui.
 */
#include "window_factory.h"

#include <algorithm>

#include "config.h"
#include "labels.h"
#include "ui_thread.h"
#include "url.h"

namespace tamber {

bool navigation_allowed(std::string_view url, std::string_view served_origin) {
  const Result<UrlOrigin> served = parse_url_origin(served_origin);
  if (!served) return false;
  // The served origin must itself parse equal to one of config::origin_forms; otherwise nothing is
  // admitted, not even that origin.
  const bool private_form = std::any_of(config::origin_forms.begin(), config::origin_forms.end(),
                                        [&](std::string_view form) { return parse_url_origin(form) == served; });
  if (!private_form) return false;
  const Result<UrlOrigin> target = parse_url_origin(url);
  // Only the UrlOrigin parts decide, so path, query and fragment are ignored, and a URL that fails
  // to parse is refused.
  return target && *target == *served;
}

WindowOptions window_options(const Settings& settings, std::optional<std::string_view> member_id,
                             std::string_view served_origin) {
  WindowOptions options;
  options.page = "index.html";
  options.resizable = true;
  options.decorations = false;
  options.shadow = true;
  options.visible = true;
  options.focused = true;
  if (member_id) {
    options.label = peer_label(*member_id);
    options.title = "Tamber · Друг";
    options.width = 312;
    options.height = 202;
    options.min_width = 260;
    options.min_height = 155;
    options.always_on_top = true;
    options.skip_taskbar = true;
  } else {
    options.label = std::string(main_label);
    options.title = std::string(config::display_name);
    options.width = 392;
    options.height = 560;
    options.min_width = 300;
    options.min_height = 345;
    options.always_on_top = false;
    options.skip_taskbar = false;
  }
  options.init_script = init_script(settings.api_base, member_id);
  // The filter holds its own copy of the origin, so it stays valid after the caller's string is
  // gone.
  options.navigation_filter = [served = std::string(served_origin)](std::string_view url) {
    return navigation_allowed(url, served);
  };
  return options;
}

void open_window_then(WindowShell& shell, const Settings& settings, std::optional<std::string_view> member_id,
                      std::function<void(Status)> done) {
  const std::string label = member_id ? peer_label(*member_id) : std::string(main_label);
  if (shell.has_window(label)) {
    // A window still waiting for its page answers as its creation does.
    return shell.when_shown(label, [&shell, label, done = std::move(done)](Status shown) {
      if (!shown) return done(std::move(shown));
      Status s = shell.show(label);
      if (s) s = shell.restore(label);
      if (s) s = shell.focus(label);
      done(std::move(s));
    });
  }
  // Only reached when the label is free; create_window_async answers done once the page shows, or
  // with the error that undid it.
  shell.create_window_async(window_options(settings, member_id, shell.served_origin()), std::move(done));
}

Status open_window(WindowShell& shell, const Settings& settings,
                   std::optional<std::string_view> member_id) {
  // A new window's page may come later than the window: the answer waits for it.
  return wait_on_ui(shell, [&](std::function<void(Status)> done) {
    open_window_then(shell, settings, member_id, std::move(done));
  });
}

}  // namespace tamber
