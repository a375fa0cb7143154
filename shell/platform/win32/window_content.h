#pragma once

#include <windows.h>

#include <functional>
#include <memory>

#include "result.h"
#include "window_shell.h"

namespace tamber::win32 {

// What fills one top-level window: the web view in the program, nothing at
// all in the window-shell tests (which run where no web view exists).
class WindowContent {
 public:
  virtual ~WindowContent() = default;
  // The part of the client area to fill changed (device pixels), or the
  // window's scale (its DPI over 96) did; what lies outside the area is the
  // window's own (the band above the page).
  virtual void resize(const RECT& area, double scale) = 0;
  // The window was minimised (false) or shown again (true).
  virtual void shown(bool visible) = 0;
  // The window moved; a child that draws pop-ups must learn where it is.
  virtual void moved() = 0;
  // The window took the keyboard focus; hand it on to what fills it.
  virtual void focused() = 0;
  // The window is about to be destroyed; let go of everything now.
  virtual void close() = 0;
};

// Makes the content for a freshly created (still hidden) window. A failure
// destroys the window again, so nothing is left under its label. The window
// is shown once the content calls `ready` with success (at once or later,
// on the UI thread); an error there undoes the window the same way.
using ContentReady = std::function<void(Status)>;
using ContentFactory = std::function<Result<std::unique_ptr<WindowContent>>(
    HWND window, const WindowOptions& options, ContentReady ready)>;

}  // namespace tamber::win32
