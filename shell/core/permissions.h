#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tamber {

// One application permission: "allow-" or "deny-" and the command in kebab case.
struct Permission {
  std::string_view name;
  std::string_view command;
  bool allow;
};

// The application's own permission table: an allow and a deny permission for
// each of the six commands, without scopes or sets.
std::span<const Permission> permission_table();

enum class OriginKind { local, remote };

struct Grant {
  OriginKind origin = OriginKind::local;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
};

struct CommandGrants {
  std::string command;
  std::vector<Grant> grants;
};

// What the capabilities in force amount to, keyed by bare command name.
struct GrantTable {
  std::vector<CommandGrants> allowed;
  std::vector<CommandGrants> denied;
};

// The grants of the one capability in force, `widget-controls`: each of the
// six commands from windows "main" and "peer-*", local pages only.
const GrantTable& grant_table();

// "*" is any run of characters, including none; everything else is itself,
// case-sensitively. The whole label must match.
bool label_matches(std::string_view pattern, std::string_view label);

// Whether the page address lies on one of the private origin forms, by
// exact scheme, host and port.
bool is_local_page(std::string_view page_url);

struct CallSource {
  std::string_view command;
  std::string_view window_label;
  std::string_view webview_label;
  std::string_view page_url;
};

// Admits a call or refuses it with "Command <name> not allowed by ACL".
Status check_permission(const GrantTable& table, const CallSource& call);

}  // namespace tamber
