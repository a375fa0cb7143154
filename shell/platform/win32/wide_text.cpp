/*
 * Converts text between UTF-8 and UTF-16 for the system's wide-character calls, and turns Win32
 * error codes and HRESULTs into the system's message followed by the code. Each conversion first
 * asks the system for the output length, then converts into a string of exactly that size; both
 * error functions share one formatter and differ only in how the number is printed.
 */
#include "wide_text.h"

#include <cstdio>

namespace tamber::win32 {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  // A length of zero or less (a failed conversion) gives an empty string rather than a negative
  // count cast to size_t.
  std::wstring out(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
  if (units > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), units);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr);
  return out;
}

namespace {

std::string message_for(DWORD code, const char* format, unsigned long shown) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system writes a pointer to its own buffer into
  // `buffer`, hence the cast of &buffer and the LocalFree below.
  std::wstring text = length > 0 && buffer ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  // The trailing line break and spaces are dropped so that " (code)" follows the text directly.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  char number[32];
  std::snprintf(number, sizeof number, format, shown);
  // For example, error_text(5) with no system text gives just "error 5"; with text it gives that
  // text followed by " (error 5)".
  return text.empty() ? std::string(number) : narrow(text) + " (" + number + ")";
}

}  // namespace

std::string error_text(DWORD code) { return message_for(code, "error %lu", code); }

std::string hresult_text(HRESULT result) {
  return message_for(static_cast<DWORD>(result), "0x%08lx", static_cast<unsigned long>(result));
}

}  // namespace tamber::win32
