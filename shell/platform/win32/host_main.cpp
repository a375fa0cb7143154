// Tamber.exe: the desktop program on Windows. Its command line is the only
// run-time setting (--local-test PORT); everything else is compiled in.
#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <chrono>
#include <string>
#include <vector>

#include "config.h"
#include "dpi_awareness.h"
#include "platform_win32.h"
#include "wide_text.h"

#ifndef TAMBER_VIEW_DEADLINE_MS
#define TAMBER_VIEW_DEADLINE_MS 30000
#endif

int main() {
  // Before any window: sharp text at every display scale.
  tamber::win32::become_dpi_aware();

  // One application for the taskbar: the running windows group with the
  // Start-menu shortcut, which carries the same id. Before any window exists;
  // a system without it simply groups by program path.
  (void)SetCurrentProcessExplicitAppUserModelID(
      tamber::win32::widen(std::string(tamber::config::app_identifier)).c_str());

  // The arguments as the system holds them (UTF-16), not as the C runtime
  // re-encoded them in the machine's code page.
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide != nullptr && i < count; ++i) args.push_back(tamber::win32::narrow(wide[i]));
  if (wide != nullptr) LocalFree(wide);

  tamber::win32::Win32Platform platform(std::chrono::milliseconds(TAMBER_VIEW_DEADLINE_MS));
  return tamber::run_desktop(args, platform);
}
