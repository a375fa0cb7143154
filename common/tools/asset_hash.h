#pragma once

#include <string>
#include <string_view>

namespace tamber::tools {

// Every CR LF pair and every lone CR becomes one LF, as an HTML parser and
// a script loader see the text; the stored file stays unchanged.
std::string normalize_newlines(std::string_view text);

// A policy hash source: "'sha256-" + Base64(SHA-256(normalised text)) + "'".
std::string hash_source(std::string_view text);

}  // namespace tamber::tools
