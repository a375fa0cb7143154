#pragma once

#include <optional>
#include <string>
#include <vector>

#include "clipboard_writer.h"

namespace tamber::testing {

// Keeps what would have gone to the clipboard; fails on request.
class FakeClipboardWriter : public ClipboardWriter {
 public:
  struct Write {
    NativeHandle owner;
    std::string text;
  };

  Status write_text(const NativeHandle& owner, std::string_view text) override {
    if (failure) return fail(*failure);
    writes.push_back(Write{owner, std::string(text)});
    return ok();
  }

  std::optional<std::string> failure;
  std::vector<Write> writes;
};

}  // namespace tamber::testing
