#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamber::tools {

// The text of every <script> element without a src attribute, in document
// order, as the browser will hash it (newlines normalised). Script tags
// inside comments do not count. Never fails: unterminated constructs run to
// the end of the document, as they do in a browser.
std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace tamber::tools
