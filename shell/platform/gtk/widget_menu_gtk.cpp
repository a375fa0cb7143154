#include "widget_menu_gtk.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace tamber::gtk {
namespace {

// The one list of what a menu may offer: editing a text field or copying a
// selection. Anything else WebKit adds, now or in a later version, goes.
constexpr WebKitContextMenuAction kKept[] = {
    WEBKIT_CONTEXT_MENU_ACTION_CUT,
    WEBKIT_CONTEXT_MENU_ACTION_COPY,
    WEBKIT_CONTEXT_MENU_ACTION_PASTE,
    WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
    WEBKIT_CONTEXT_MENU_ACTION_DELETE,
    WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
    WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
    WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
    WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
    WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
    WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
};

bool kept(WebKitContextMenuItem* item) {
  // A kept action never carries a submenu; a submenu (fonts, input methods,
  // writing direction) is dropped whole.
  if (webkit_context_menu_item_get_submenu(item) != nullptr) return false;
  const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
  return std::find(std::begin(kKept), std::end(kKept), action) != std::end(kKept);
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return keep_editing_items(menu) ? TRUE : FALSE;
}

}  // namespace

bool keep_editing_items(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> items;
  for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next)
    items.push_back(WEBKIT_CONTEXT_MENU_ITEM(node->data));

  // A separator stays only between two kept items.
  std::vector<WebKitContextMenuItem*> gone;
  WebKitContextMenuItem* pending_separator = nullptr;
  bool any_kept = false;
  for (WebKitContextMenuItem* item : items) {
    if (webkit_context_menu_item_is_separator(item)) {
      if (!any_kept || pending_separator != nullptr) {
        gone.push_back(item);
      } else {
        pending_separator = item;
      }
    } else if (kept(item)) {
      any_kept = true;
      pending_separator = nullptr;
    } else {
      gone.push_back(item);
    }
  }
  if (pending_separator != nullptr) gone.push_back(pending_separator);
  for (WebKitContextMenuItem* item : gone) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) == 0;
}

void attach_widget_menu(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace tamber::gtk
