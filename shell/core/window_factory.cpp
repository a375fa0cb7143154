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
  const bool private_form = std::any_of(config::origin_forms.begin(), config::origin_forms.end(),
                                        [&](std::string_view form) { return parse_url_origin(form) == served; });
  if (!private_form) return false;
  const Result<UrlOrigin> target = parse_url_origin(url);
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
  options.navigation_filter = [served = std::string(served_origin)](std::string_view url) {
    return navigation_allowed(url, served);
  };
  return options;
}

Status open_window(WindowShell& shell, const Settings& settings,
                   std::optional<std::string_view> member_id) {
  const std::string label = member_id ? peer_label(*member_id) : std::string(main_label);

  Result<bool> exists = run_on_ui(shell, [&]() -> Result<bool> { return shell.has_window(label); });
  if (!exists) return fail(std::move(exists.error()));
  if (*exists) {
    if (Status s = run_on_ui(shell, [&] { return shell.show(label); }); !s) return s;
    if (Status s = run_on_ui(shell, [&] { return shell.restore(label); }); !s) return s;
    return run_on_ui(shell, [&] { return shell.focus(label); });
  }
  WindowOptions options = window_options(settings, member_id, shell.served_origin());
  return run_on_ui(shell, [&] { return shell.create_window(std::move(options)); });
}

}  // namespace tamber
