#pragma once

#include <array>
#include <string_view>

// The program's compiled-in configuration: identity, the private page
// origin, the command channel and the page policy. Nothing here is read at
// run time, and nothing here can change while the program runs.
namespace tamber::config {

inline constexpr std::string_view display_name = "Перемигалка";
inline constexpr std::string_view version = "0.1.0";
inline constexpr std::string_view executable_name = "Tamber";
inline constexpr std::string_view app_identifier = "app.tamber.widget";
inline constexpr std::string_view company = "Tamber";

// The private page origin. A backend serves the page from whichever form its
// web view handles best (WindowShell::served_origin; `page_origin` on Linux)
// and its windows navigate only there; a page on any of the forms is still
// recognised as the private origin where a committed page's origin is tested.
inline constexpr std::string_view private_scheme = "tamber";
inline constexpr std::string_view private_host = "tamber.localhost";
inline constexpr std::string_view page_origin = "tamber://localhost";
inline constexpr std::array<std::string_view, 3> origin_forms = {
    "http://tamber.localhost", "https://tamber.localhost", "tamber://localhost"};

// The page's own background (`--bg` in web/style.css): a view shows it
// before the page first paints, so a new window never flashes white.
struct Rgb {
  unsigned char red;
  unsigned char green;
  unsigned char blue;
  friend constexpr bool operator==(const Rgb&, const Rgb&) = default;
};
inline constexpr Rgb page_background{0x15, 0x17, 0x14};
// The page's text colour (`--ink`), for the few words a backend draws itself.
inline constexpr Rgb page_ink{0xf3, 0xf4, 0xeb};

// The bridge's command channel in its three address forms, in policy order.
inline constexpr std::array<std::string_view, 3> command_channel_forms = {
    "tamber-ipc://localhost", "http://ipc.localhost", "https://ipc.localhost"};

// The only capability in force; its grants live in permissions.h.
inline constexpr std::string_view capability = "widget-controls";

// The room service used without --local-test: an https origin without path,
// chosen at build time (TAMBER_DEFAULT_API_BASE).
extern const std::string_view default_api_base;

// Whether the served policy may gain the page's script hashes when served.
inline constexpr bool policy_additions = true;

// The page policy as configured, without script-src (added when serving).
std::string_view page_policy();

}  // namespace tamber::config
