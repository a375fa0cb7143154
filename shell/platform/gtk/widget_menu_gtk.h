#pragma once

#include <webkit2/webkit2.h>

namespace tamber::gtk {

// A widget's menu is the editing of what the pointer is on and nothing of a
// browser: no navigation, saving, printing, new windows or inspector. Leaves
// in `menu` only the kept editing items, without stray separators; true when
// nothing is left.
bool keep_editing_items(WebKitContextMenu* menu);

// Gives the editing items in `menu` the program's own labels, in place and
// in the state WebKit gave them.
void give_program_labels(WebKitContextMenu* menu);

// Every menu of `view` goes through keep_editing_items and then
// give_program_labels; an empty one is not shown at all.
void attach_widget_menu(WebKitWebView* view);

}  // namespace tamber::gtk
