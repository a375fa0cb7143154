#include "data_folder.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "config.h"

namespace tamber::win32 {
namespace {

std::optional<std::wstring> local_app_data() {
  PWSTR path = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path);
  std::optional<std::wstring> folder;
  if (SUCCEEDED(result) && path != nullptr) folder = std::wstring(path);
  // The buffer is ours to free even when the call fails.
  CoTaskMemFree(path);
  return folder;
}

}  // namespace

std::optional<std::wstring> web_view_data_folder(KnownFolderReader read_folder) {
  if (read_folder == nullptr) read_folder = local_app_data;
  std::optional<std::wstring> folder = read_folder();
  if (!folder || folder->empty()) return std::nullopt;
  std::wstring joined = *folder;
  if (joined.back() != L'\\' && joined.back() != L'/') joined += L'\\';
  // The identifier is ASCII, so widening it character by character is exact.
  for (char c : config::app_identifier) joined += static_cast<wchar_t>(c);
  return joined;
}

}  // namespace tamber::win32
