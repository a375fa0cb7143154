// Tamber.exe: the desktop program on Windows. Its command line is the only
// run-time setting (--local-test PORT); everything else is compiled in.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "dpi_awareness.h"
#include "platform_win32.h"
#include "wide_text.h"

int main() {
  // Before any window: sharp text at every display scale.
  tamber::win32::become_dpi_aware();

  // The arguments as the system holds them (UTF-16), not as the C runtime
  // re-encoded them in the machine's code page.
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide != nullptr && i < count; ++i) args.push_back(tamber::win32::narrow(wide[i]));
  if (wide != nullptr) LocalFree(wide);

  tamber::win32::Win32Platform platform;
  return tamber::run_desktop(args, platform);
}
