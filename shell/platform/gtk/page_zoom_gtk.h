#pragma once

#include <webkit2/webkit2.h>

namespace tamber::gtk {

// Keeps `view` at its one size: no zoom from Ctrl with the wheel or the
// keyboard, no touchpad pinch, and any zoom level set some other way goes
// straight back to 1.
void hold_page_zoom(WebKitWebView* view);

}  // namespace tamber::gtk
