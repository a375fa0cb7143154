#pragma once

#include <cstddef>

namespace tamber::win32 {

// The clipboard and global-memory calls the clipboard writer makes, one
// method per system call, so every failure of the sequence can be staged by
// a fake. Handles stay opaque here: no system header leaks to callers.
class ClipboardApi {
 public:
  virtual ~ClipboardApi() = default;

  virtual bool open(void* owner_window) = 0;               // OpenClipboard
  virtual void* alloc(unsigned flags, std::size_t bytes) = 0;  // GlobalAlloc
  virtual void* lock(void* block) = 0;                     // GlobalLock
  virtual void unlock(void* block) = 0;                    // GlobalUnlock
  virtual bool empty() = 0;                                // EmptyClipboard
  virtual bool set_data(unsigned format, void* block) = 0; // SetClipboardData
  virtual void free(void* block) = 0;                      // GlobalFree
  virtual void close() = 0;                                // CloseClipboard
};

// The system's own calls.
ClipboardApi& system_clipboard_api();

}  // namespace tamber::win32
