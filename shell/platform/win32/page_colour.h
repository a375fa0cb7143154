#pragma once

#include <cstdint>

namespace tamber::win32 {

// The desktop page's background (--bg in web/style.css, read by the build),
// as 0xRRGGBB: a window and its view show it before the page paints, so a
// window never flashes white and its resize band is not seen.
inline constexpr std::uint32_t page_background = TAMBER_PAGE_BACKGROUND;
// The page's text colour (--ink), for the few words the program draws itself.
inline constexpr std::uint32_t page_ink = TAMBER_PAGE_INK;

}  // namespace tamber::win32
