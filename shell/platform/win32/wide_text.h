#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace tamber::win32 {

// UTF-8 <-> UTF-16 for the system's wide-character calls; ill-formed input
// becomes U+FFFD rather than an error.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's text for an error code, with the code itself.
std::string error_text(DWORD code);
std::string hresult_text(HRESULT result);

}  // namespace tamber::win32
