// A test program, never shipped: opens the main window and one friend widget
// with the program's own window options through the Win32 window shell (no
// web view), so that a test can look at them from outside (under Wine, from
// the X side). Writes READY_FILE once both are shown, then waits until
// DONE_FILE exists and closes them; the last close ends it with status 0.
//
//   tamber_window_probe.exe READY_FILE DONE_FILE
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "dpi_awareness.h"
#include "settings.h"
#include "window_factory.h"
#include "window_icon.h"
#include "window_shell_win32.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string ready_file = argv[1];
  const std::filesystem::path done_file = argv[2];
  tamber::win32::become_dpi_aware();  // as Tamber.exe does
  const tamber::Settings settings{"http://127.0.0.1:8080"};
  tamber::win32::Win32WindowShell shell(tamber::win32::load_window_icon(), nullptr);
  tamber::Status ran = shell.run([&](tamber::WindowShell& ui) -> tamber::Status {
    if (auto s = ui.create_window(tamber::window_options(settings, std::nullopt, ui.served_origin())); !s) return s;
    const std::string peer = "0f8fad5b-d9cb-469f-a165-70867728950e";
    if (auto s = ui.create_window(tamber::window_options(settings, peer, ui.served_origin())); !s) return s;
    FILE* file = std::fopen(ready_file.c_str(), "wb");
    if (file == nullptr) return tamber::fail("cannot write " + ready_file);
    std::fclose(file);
    return ui.spawn([&ui, done_file] {
      for (int i = 0; i < 1200 && !std::filesystem::exists(done_file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ui.post_to_ui([&ui] {
        for (const auto& label : ui.window_labels()) ui.queue_close(label);
      });
    });
  });
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().c_str());
    return 1;
  }
  return 0;
}
