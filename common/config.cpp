#include "config.h"

#include <string>

#ifndef TAMBER_DEFAULT_API_BASE_VALUE
#error "TAMBER_DEFAULT_API_BASE_VALUE must come from the build"
#endif

namespace tamber::config {

const std::string_view default_api_base = TAMBER_DEFAULT_API_BASE_VALUE;

namespace {

std::string build_page_policy() {
  std::string connect = "connect-src";
  for (std::string_view form : command_channel_forms) {
    connect += ' ';
    connect += form;
  }
  // The build only accepts an origin without path as the default base, so
  // the base is its own origin.
  connect += ' ';
  connect += default_api_base;
  connect += " http://127.0.0.1:*";

  const std::string directives[] = {
      "default-src 'self'",
      connect,
      "img-src 'self' data:",
      "style-src 'self'",
      "object-src 'none'",
      "base-uri 'none'",
      "frame-src 'none'",
      "form-action 'none'",
  };
  std::string policy;
  for (const std::string& directive : directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive;
  }
  return policy;
}

}  // namespace

std::string_view page_policy() {
  static const std::string policy = build_page_policy();
  return policy;
}

}  // namespace tamber::config
