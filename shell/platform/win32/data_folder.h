#pragma once

#include <optional>
#include <string>

namespace tamber::win32 {

// The user's local application-data folder; the known-folder lookup unless
// a test stands in. None when the system cannot say.
using KnownFolderReader = std::optional<std::wstring> (*)();

// Where the web view keeps the profile shared by every window: the local
// application-data folder joined with the application identifier. None means
// "use the web view's own default location", which never stops a start.
std::optional<std::wstring> web_view_data_folder(KnownFolderReader read_folder = nullptr);

}  // namespace tamber::win32
