/*
 * Finds the web view's data and cache directories from an environment lookup that can be swapped
 * out. An absolute XDG variable wins; otherwise HOME plus a fixed suffix is used. If either base
 * cannot be found, the result is none.
 */
#include "data_dirs.h"

#include <cstdlib>

namespace tamber::gtk {
namespace {

std::optional<std::string> absolute(const char* value) {
  // Null, empty and relative values are all rejected, which is how unset, empty or relative XDG
  // variables fall through to HOME.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  std::string path(value);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::optional<std::string> base_dir(const EnvLookup& env, const char* xdg_var,
                                    std::string_view home_suffix) {
  if (auto xdg = absolute(env(xdg_var))) return xdg;
  auto home = absolute(env("HOME"));
  if (!home) return std::nullopt;
  // HOME "/" is cleared so that the suffix gives "/.cache", not "//.cache".
  if (*home == "/") home->clear();
  return *home + std::string(home_suffix);
}

std::string join(const std::string& dir, std::string_view name) {
  // The root is not doubled: "/" joined with "app.x" gives "/app.x".
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

std::optional<DataDirs> resolve_data_dirs(const EnvLookup& env, std::string_view app_id) {
  auto data = base_dir(env, "XDG_DATA_HOME", "/.local/share");
  auto cache = base_dir(env, "XDG_CACHE_HOME", "/.cache");
  if (!data || !cache) return std::nullopt;
  return DataDirs{join(*data, app_id), join(*cache, app_id)};
}

std::optional<DataDirs> resolve_data_dirs(std::string_view app_id) {
  return resolve_data_dirs([](const char* name) { return std::getenv(name); }, app_id);
}

}  // namespace tamber::gtk
