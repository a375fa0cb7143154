#pragma once

#include <webkit2/webkit2.h>

namespace tamber::gtk {

// Keeps `view` at its one size. WebKitGTK binds no zoom to Ctrl with the
// wheel or the keyboard (the tests hold it to that); a touchpad pinch is
// swallowed, and a zoom level set any other way goes straight back to 1.
void hold_page_zoom(WebKitWebView* view);

}  // namespace tamber::gtk
