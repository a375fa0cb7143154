/*
 * Holds the application's fixed permission list, builds the grant table of its one capability, and
 * decides whether a page call is admitted. build_grant_table turns each granted permission name
 * into one local-origin grant for its command, carrying the capability's window patterns.
 * grant_table builds that table once, on first use. check_permission classifies the page as local
 * or remote by its parsed origin and refuses on any matching denial. Otherwise it admits the call
 * only if an allowed grant matches the command, the origin, and the window or webview label.
 */
#include "permissions.h"

#include <algorithm>

#include "config.h"
#include "url.h"

namespace tamber {
namespace {

// An allow and a deny permission for each command, in that order; permission_table exposes this
// order unchanged.
constexpr Permission permissions[] = {
    {"allow-close-window", "close_window", true}, {"deny-close-window", "close_window", false},
    {"allow-copy-text", "copy_text", true},       {"deny-copy-text", "copy_text", false},
    {"allow-drag-window", "drag_window", true},   {"deny-drag-window", "drag_window", false},
    {"allow-minimize", "minimize", true},         {"deny-minimize", "minimize", false},
    {"allow-open-peer", "open_peer", true},       {"deny-open-peer", "open_peer", false},
    {"allow-set-pin", "set_pin", true},           {"deny-set-pin", "set_pin", false},
};

// The capability `widget-controls`: these windows, local pages, and the
// allow permissions named here.
constexpr std::string_view capability_windows[] = {"main", "peer-*"};
// Only allow names are listed, so the built table's denied list stays empty.
constexpr std::string_view capability_permissions[] = {
    "allow-close-window", "allow-copy-text", "allow-drag-window",
    "allow-minimize",     "allow-open-peer", "allow-set-pin"};

// For each granted name, finds the permission with that name. The grant it adds is always local
// and carries both window patterns. Its webview_patterns stay empty, so only the window label can
// match.
GrantTable build_grant_table() {
  GrantTable table;
  for (std::string_view granted : capability_permissions) {
    for (const Permission& p : permissions) {
      if (p.name != granted) continue;
      Grant grant;
      grant.origin = OriginKind::local;
      grant.window_patterns.assign(std::begin(capability_windows), std::end(capability_windows));
      auto& target = p.allow ? table.allowed : table.denied;
      target.push_back(CommandGrants{std::string(p.command), {std::move(grant)}});
    }
  }
  // Sorting by command puts the allowed entries in alphabetical order. The denied list is not
  // sorted.
  std::sort(table.allowed.begin(), table.allowed.end(),
            [](const CommandGrants& a, const CommandGrants& b) { return a.command < b.command; });
  return table;
}

// The origin must be equal; then either label list may match. A grant with both pattern lists
// empty never matches.
bool grant_matches(const Grant& grant, OriginKind origin, const CallSource& call) {
  if (grant.origin != origin) return false;
  const auto matches = [](const std::vector<std::string>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return label_matches(pattern, label); });
  };
  return matches(grant.window_patterns, call.window_label) ||
         matches(grant.webview_patterns, call.webview_label);
}

// Scans every entry, so several entries for one command are all tried. Commands are compared
// exactly, so "SET_PIN" or "set_pin " finds nothing.
bool any_grant_matches(const std::vector<CommandGrants>& entries, OriginKind origin,
                       const CallSource& call) {
  for (const CommandGrants& entry : entries) {
    if (entry.command != call.command) continue;
    for (const Grant& grant : entry.grants) {
      if (grant_matches(grant, origin, call)) return true;
    }
  }
  return false;
}

}  // namespace

std::span<const Permission> permission_table() { return permissions; }

const GrantTable& grant_table() {
  // A function-local static is built once, on first call, and C++ makes that first initialization
  // thread-safe.
  static const GrantTable table = build_grant_table();
  return table;
}

// On a mismatch, matching returns to just after the last star and lets that star take one more
// label character. Once the label is used up, only trailing stars may remain. Example, "peer-*"
// against "peer-x": "peer-" matches, the star is recorded with resume 5, and 'x' then fails
// against the pattern's end. Backtracking sets l to 6, which ends the loop with p at 6, the
// pattern's length, so the label matches.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one backtrack point: linear in practice, and never
  // exponential however many stars a pattern holds.
  std::size_t p = 0, l = 0;
  // `star` is the pattern index of the last star seen, or npos if there is none; `resume` is the
  // label index that star has absorbed up to.
  std::size_t star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A URL that does not parse is never local. Otherwise each configured form is parsed and compared
// with the page as an origin, not as text.
bool is_local_page(std::string_view page_url) {
  Result<UrlOrigin> page = parse_url_origin(page_url);
  if (!page) return false;
  return std::any_of(config::origin_forms.begin(), config::origin_forms.end(),
                     [&](std::string_view form) { return parse_url_origin(form) == page; });
}

Status check_permission(const GrantTable& table, const CallSource& call) {
  const OriginKind origin = is_local_page(call.page_url) ? OriginKind::local : OriginKind::remote;
  const bool denied = any_grant_matches(table.denied, origin, call);
  // The denial is checked first and wins. Lacking any matching allow refuses just the same, with
  // the same message.
  if (denied || !any_grant_matches(table.allowed, origin, call)) {
    return fail("Command " + std::string(call.command) + " not allowed by ACL");
  }
  return ok();
}

}  // namespace tamber
