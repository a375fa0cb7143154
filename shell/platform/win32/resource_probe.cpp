// A test program, never shipped: linked with the same resources and Windows
// pieces as Tamber.exe, it loads the window icon and resolves the data folder
// as the program does at start, and can place any text on the clipboard from
// a window of its own (no invite check), so that these pieces can be checked
// from outside, under Wine.
//
//   tamber_resource_probe.exe [--report FILE] [--copy TEXT]
//
// FILE receives one line per piece, UTF-8:
//   icon WIDTHxHEIGHT | icon none
//   data_folder PATH | data_folder none
//   copy ok | copy ERROR          (only with --copy)
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "data_folder.h"
#include "wide_text.h"
#include "win32_clipboard.h"
#include "window_icon.h"

namespace {

std::string copy_from_own_window(std::string_view text) {
  // A plain hidden top-level window stands in for the page's window as owner.
  HWND window = CreateWindowExW(0, L"STATIC", L"Tamber", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) return "no_window";
  tamber::win32::Win32ClipboardWriter writer;
  const tamber::Status status =
      writer.write_text({tamber::NativeHandle::Kind::win32, window}, text);
  DestroyWindow(window);
  return status ? "ok" : status.error();
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> report_path;
  std::optional<std::string> copy_text;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--report") {
      report_path = argv[i + 1];
    } else if (flag == "--copy") {
      copy_text = argv[i + 1];
    } else {
      return 2;
    }
  }
  if (argc % 2 == 0) return 2;

  std::string report;
  const auto icon = tamber::win32::load_window_icon();
  report += icon ? "icon " + std::to_string(icon->width) + "x" + std::to_string(icon->height)
                 : std::string("icon none");
  report += "\n";
  const auto folder = tamber::win32::web_view_data_folder();
  report += "data_folder " + (folder ? tamber::win32::narrow(*folder) : std::string("none")) + "\n";
  if (copy_text) report += "copy " + copy_from_own_window(*copy_text) + "\n";

  if (report_path) {
    FILE* file = std::fopen(report_path->c_str(), "wb");
    if (file == nullptr) return 3;
    const bool written = std::fwrite(report.data(), 1, report.size(), file) == report.size();
    if (std::fclose(file) != 0 || !written) return 3;
  }
  return 0;
}
