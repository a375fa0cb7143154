#pragma once

#include <string_view>

namespace tamber {

// The editing commands that a text field's menu offers.
enum class EditingCommand { cut, copy, paste, delete_text, select_all, insert_emoji };

// The program's own name for each command. The interface is Russian whatever
// the system's language, while the web view names these in the system's
// language, and in English even where a Russian translation is installed.
std::string_view editing_label(EditingCommand command);

}  // namespace tamber
