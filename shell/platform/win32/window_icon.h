#pragma once

#include <optional>

#include "app_context.h"

namespace tamber::win32 {

// Resource number of the application icon group.
inline constexpr int app_icon_resource = 32512;

// Reads a system metric by index (SM_CXICON, SM_CYICON); GetSystemMetrics
// unless a test stands in.
using MetricReader = int (*)(int index);

// The application icon from the program's own executable, at the system's
// standard icon size (32 where the system reports a size that is not
// positive), as straight-alpha RGBA rows. None when it cannot be loaded: the
// windows then simply carry no icon of their own.
std::optional<RgbaImage> load_window_icon(MetricReader read_metric = nullptr);

}  // namespace tamber::win32
