#include "widget_menu_gtk.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "editing_labels.h"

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

// The kept items that carry the program's own label. The rest have none that
// is fixed: a spelling guess is the word itself.
struct Labelled {
  WebKitContextMenuAction action;
  EditingCommand command;
};
constexpr Labelled kLabelled[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, EditingCommand::cut},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, EditingCommand::copy},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, EditingCommand::paste},
    {WEBKIT_CONTEXT_MENU_ACTION_DELETE, EditingCommand::delete_text},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, EditingCommand::select_all},
    {WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, EditingCommand::insert_emoji},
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
  if (keep_editing_items(menu)) return TRUE;
  give_program_labels(menu);
  return FALSE;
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

void give_program_labels(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> items;
  for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next)
    items.push_back(WEBKIT_CONTEXT_MENU_ITEM(node->data));
  for (std::size_t position = 0; position < items.size(); ++position) {
    WebKitContextMenuItem* item = items[position];
    if (webkit_context_menu_item_is_separator(item)) continue;
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    const auto* found = std::find_if(std::begin(kLabelled), std::end(kLabelled),
                                     [action](const Labelled& l) { return l.action == action; });
    if (found == std::end(kLabelled)) continue;
    // An item's label cannot be changed, so the same stock action takes its
    // place under our label. A new item starts enabled: it keeps the state
    // WebKit gave the one it replaces (nothing to cut in an empty field).
    const std::string label(editing_label(found->command));
    WebKitContextMenuItem* relabelled =
        webkit_context_menu_item_new_from_stock_action_with_label(action, label.c_str());
    GAction* before = webkit_context_menu_item_get_gaction(item);
    GAction* after = webkit_context_menu_item_get_gaction(relabelled);
    if (before != nullptr && G_IS_SIMPLE_ACTION(after))
      g_simple_action_set_enabled(G_SIMPLE_ACTION(after), g_action_get_enabled(before));
    webkit_context_menu_remove(menu, item);
    webkit_context_menu_insert(menu, relabelled, static_cast<gint>(position));
  }
}

void attach_widget_menu(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace tamber::gtk
