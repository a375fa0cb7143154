#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamber::gtk {

// Where the web view keeps its profile: local storage and other site data
// under `data`, caches under `cache`.
struct DataDirs {
  std::string data;
  std::string cache;
};

// Reads one environment variable; nullptr when it is unset.
using EnvLookup = std::function<const char*(const char*)>;

// Follows the XDG base directory rules: $XDG_DATA_HOME (else ~/.local/share)
// and $XDG_CACHE_HOME (else ~/.cache), each joined with the application
// identifier. Relative XDG values are ignored, as the rules require. None
// when no absolute home can be found; the caller then leaves the location to
// WebKit.
std::optional<DataDirs> resolve_data_dirs(const EnvLookup& env, std::string_view app_id);

// The same from the process environment.
std::optional<DataDirs> resolve_data_dirs(std::string_view app_id);

}  // namespace tamber::gtk
