#pragma once

#include <webkit2/webkit2.h>

namespace tamber::gtk {

// A widget's menu is the editing of what the pointer is on and nothing of a
// browser: no navigation, saving, printing, new windows or inspector. Leaves
// in `menu` only the kept editing items (WebKit's own, in the system's
// language), without stray separators; true when nothing is left.
bool keep_editing_items(WebKitContextMenu* menu);

// Every menu of `view` goes through keep_editing_items; an empty one is not
// shown at all.
void attach_widget_menu(WebKitWebView* view);

}  // namespace tamber::gtk
