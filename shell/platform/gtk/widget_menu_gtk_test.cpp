// The menu a widget leaves, first on WebKit's own menu model, then on a real
// page right-clicked from the X side; and the page zoom that stays put.
// Runs on the Xvfb that window_shell_gtk_test.cpp starts for this program.
#include "widget_menu_gtk.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asset_table.h"
#include "bridge_js.h"
#include "test_display.h"
#include "web_context_gtk.h"
#include "window_shell_gtk.h"

namespace tamber::gtk {
namespace {

using namespace std::chrono_literals;

// A separator in the lists below.
constexpr int kSeparator = -1;
// An item of no stock action that carries a submenu (fonts, input methods).
constexpr int kSubmenu = -2;
// An item a program added with an action of its own.
constexpr int kCustom = -3;

// Builds a WebKit menu from a list of entries: the three negative markers become a separator, a
// submenu item or an item with an action of its own, and any other value is cast to a stock
// action. Each caller unrefs the menu it gets.
WebKitContextMenu* menu_of(const std::vector<int>& entries) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (int entry : entries) {
    WebKitContextMenuItem* item = nullptr;
    if (entry == kSeparator) {
      item = webkit_context_menu_item_new_separator();
    } else if (entry == kSubmenu) {
      // The bold item inside only keeps the submenu from being empty; what the filter sees is the
      // outer item.
      WebKitContextMenu* inner = webkit_context_menu_new();
      webkit_context_menu_append(
          inner, webkit_context_menu_item_new_from_stock_action(WEBKIT_CONTEXT_MENU_ACTION_BOLD));
      item = webkit_context_menu_item_new_with_submenu("Font", inner);
    } else if (entry == kCustom) {
      // The test drops its own reference to the action once the item has been made from it.
      GSimpleAction* action = g_simple_action_new("own", nullptr);
      item = webkit_context_menu_item_new_from_gaction(G_ACTION(action), "Own", nullptr);
      g_object_unref(action);
    } else {
      // Any non-negative value is taken as a stock action, so the lists below can mix WebKit's
      // action constants with the markers.
      item = webkit_context_menu_item_new_from_stock_action(static_cast<WebKitContextMenuAction>(entry));
    }
    webkit_context_menu_append(menu, item);
  }
  return menu;
}

// Reads a menu back as menu_of's entries: a separator as kSeparator, every other item as its stock
// action. It never yields kSubmenu or kCustom, so those markers can appear only in what is
// offered.
std::vector<int> entries_of(WebKitContextMenu* menu) {
  std::vector<int> out;
  for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    out.push_back(webkit_context_menu_item_is_separator(item)
                      ? kSeparator
                      : static_cast<int>(webkit_context_menu_item_get_stock_action(item)));
  }
  return out;
}

TEST(WidgetMenu, KeepsOnlyTheEditingItemsOfEachKindOfMenu) {
  // `what` names the case in failure messages, `offered` goes through menu_of, and `left` is what
  // entries_of must read back after filtering.
  struct Case {
    const char* what;
    std::vector<int> offered;
    std::vector<int> left;
  };
  // For example, the stray separators case loses its two leading separators, reload, the custom
  // item, go back, the submenu and the trailing separator; the two separators between copy and
  // select all collapse to one, leaving COPY, separator, SELECT_ALL.
  const Case cases[] = {
      {"the page",
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
        WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {}},
      {"a link",
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD},
       {}},
      {"an image",
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD},
       {}},
      {"selected text",
       {WEBKIT_CONTEXT_MENU_ACTION_COPY, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
      {"a text field",
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSeparator, kSubmenu, kSubmenu, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI}},
      {"a misspelt word",
       {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_PASTE},
       {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE}},
      {"stray separators and foreign items",
       {kSeparator, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, kSeparator, kCustom,
        WEBKIT_CONTEXT_MENU_ACTION_COPY, kSeparator, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
        kSeparator, kSubmenu, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSeparator},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
      {"media",
       {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY, WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN},
       {}},
  };
  // Each case gets a fresh menu, filtered in place. Both the remaining entries and the returned
  // flag are checked, so an empty `left` must come with true.
  for (const Case& c : cases) {
    WebKitContextMenu* menu = menu_of(c.offered);
    const bool empty = keep_editing_items(menu);
    EXPECT_EQ(entries_of(menu), c.left) << c.what;
    EXPECT_EQ(empty, c.left.empty()) << c.what;
    g_object_unref(menu);
  }
}

// The label of each item, through the only way to it in this API; "" for a
// separator.
std::vector<std::string> labels_of(WebKitContextMenu* menu) {
  std::vector<std::string> out;
  for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkAction* action = webkit_context_menu_item_get_action(WEBKIT_CONTEXT_MENU_ITEM(node->data));
    // An item without a GtkAction or without a label yields "", as a separator does, so the list
    // keeps one entry per item.
    out.emplace_back(action != nullptr && gtk_action_get_label(action) != nullptr ? gtk_action_get_label(action)
                                                                                   : "");
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  return out;
}

// One flag per item: true only when the item has a GAction and it is enabled, so separators read
// as false.
std::vector<bool> enabled_of(WebKitContextMenu* menu) {
  std::vector<bool> out;
  for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
    GAction* action = webkit_context_menu_item_get_gaction(WEBKIT_CONTEXT_MENU_ITEM(node->data));
    out.push_back(action != nullptr && g_action_get_enabled(action));
  }
  return out;
}

TEST(WidgetMenu, GivesTheEditingItemsTheProgramsLabelsInPlaceAndInTheirState) {
  WebKitContextMenu* menu = menu_of({WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, kSeparator,
                                     WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                     WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE,
                                     kSeparator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSeparator,
                                     WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI});
  // As WebKit offers them in an empty field: nothing to cut, copy or delete.
  for (int disabled : {2, 3, 5}) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(g_list_nth_data(webkit_context_menu_get_items(menu), disabled));
    // The stock items here carry simple actions, which is what the cast relies on.
    g_simple_action_set_enabled(G_SIMPLE_ACTION(webkit_context_menu_item_get_gaction(item)), FALSE);
  }
  // Taken before relabelling to show that no item moves, appears or goes.
  const std::vector<int> before = entries_of(menu);
  // The spelling guess is not an item the program relabels; whatever WebKit called it must still
  // be its label afterwards.
  const std::string guess = labels_of(menu)[0];

  give_program_labels(menu);
  EXPECT_EQ(entries_of(menu), before);
  EXPECT_EQ(labels_of(menu), (std::vector<std::string>{guess, "", "Вырезать", "Копировать", "Вставить",
                                                       "Удалить", "", "Выделить всё", "", "Вставить эмодзи"}));
  // Cut, copy and delete stay disabled after relabelling, and paste, select all and emoji stay
  // enabled; separators read false.
  EXPECT_EQ(enabled_of(menu),
            (std::vector<bool>{true, false, false, false, true, false, false, true, false, true}));
  g_object_unref(menu);
}

// What the shell let through for one right click: nothing at all when the
// menu was withheld.
struct MenuWatch {
  // Counted by the emission hook on every emission, so it rises even when the shell withholds the
  // menu.
  int asked = 0;
  // Replaced on each menu that gets through; a withheld menu leaves it as it was.
  std::vector<int> shown;
  // Appended to, never cleared, so the field's check relies on the page's click having added none.
  std::vector<std::string> labels;
};

// Returning TRUE keeps the emission hook installed for the later clicks.
gboolean count_menus(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
  ++static_cast<MenuWatch*>(data)->asked;
  return TRUE;
}

// Runs after the shell's own handler, and only if that let the menu through;
// takes the place of the popup, which would grab the pointer.
gboolean record_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                     gpointer data) {
  auto* watch = static_cast<MenuWatch*>(data);
  watch->shown = entries_of(menu);
  for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
    // The only way to an item's label in this API.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkAction* action = webkit_context_menu_item_get_action(WEBKIT_CONTEXT_MENU_ITEM(node->data));
    // Separators have no label and are skipped, so this holds fewer entries than `shown`.
    if (action != nullptr && gtk_action_get_label(action) != nullptr)
      watch->labels.emplace_back(gtk_action_get_label(action));
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  // TRUE marks the signal handled, so WebKit shows no popup.
  return TRUE;
}

// The screen point at the centre of the first element matching `selector`, as
// xdotool takes it.
std::string screen_point(WebKitWebView* view, const std::string& selector) {
  // The script returns the element's centre in viewport coordinates as an array.
  const std::string where = evaluate(
      view, "(() => { const r = document.querySelector('" + selector +
                "').getBoundingClientRect(); return [Math.round(r.left + r.width / 2), "
                "Math.round(r.top + r.height / 2)]; })()");
  int x = 0;
  int y = 0;
  // The reply must read like [196,40]; on any other text the result is an empty string.
  if (std::sscanf(where.c_str(), "[%d,%d]", &x, &y) != 2) return "";
  int left = 0;
  int top = 0;
  // The view's origin on the root window turns viewport coordinates into the screen ones xdotool
  // moves to. For example, centre 196,40 with origin 100,50 gives "296 90".
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &left, &top);
  return std::to_string(left + x) + " " + std::to_string(top + y);
}

class LivePage : public ::testing::Test {
 protected:
  WebContext web{embedded_assets()};
  // The page-call sink answers every command with success, so the page never waits on a reply.
  GtkWindowShell shell{web, std::string(kBridgeJs), [](CommandCall call) { call.respond(ok()); }};
  static constexpr const char* kPage = "tamber://localhost/index.html";
};

TEST_F(LivePage, ARightClickShowsNoMenuOnThePageAndTheEditingItemsInAField) {
  Status ran = shell.run([&](WindowShell& s) -> Status {
    WindowOptions options = test_window("main");
    options.width = 392;
    options.height = 560;
    if (auto made = s.create_window(std::move(options)); !made) return made;
    WebKitWebView* view = view_of(s, "main");
    if (view == nullptr) return fail("no view");
    // Nothing can be clicked until the page and its field exist.
    EXPECT_TRUE(pump_until([&] { return loaded(view, kPage); }));
    // The enrolment form is what a new user sees first.
    EXPECT_TRUE(pump_until([&] {
      return evaluate(view, "!!document.querySelector('input[name=name]')?.offsetParent") == "true";
    }));

    MenuWatch watch;
    // The hook sees every emission on any view; the handler sees only what passes the shell's own
    // handler. A rise in `asked` with `shown` still empty therefore means the menu was withheld.
    const guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
    const gulong hook = g_signal_add_emission_hook(signal, 0, count_menus, &watch, nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(record_menu), &watch);

    const std::string heading = screen_point(view, "#welcome-title");
    // A right click on the heading, which is page content, not a field.
    EXPECT_EQ(run_while_pumping("xdotool mousemove " + heading + " click 3"), 0);
    // Waits up to five seconds for the click to reach the view as one emission.
    EXPECT_TRUE(pump_until([&] { return watch.asked == 1; }, 5s));
    EXPECT_EQ(watch.shown, std::vector<int>{}) << "a menu on the page itself";

    const std::string field = screen_point(view, "input[name=name]");
    // The left click focuses the field and the typing gives it text, so cut and copy have
    // something to act on.
    EXPECT_EQ(run_while_pumping("xdotool mousemove " + field + " click 1 type Вася"), 0);
    // Ctrl+A selects the typed text, then the right click lands on the field where the pointer
    // still is.
    EXPECT_EQ(run_while_pumping("xdotool key ctrl+a click 3"), 0);
    EXPECT_TRUE(pump_until([&] { return watch.asked == 2; }, 5s));
    const std::vector<int> editing = {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                      WEBKIT_CONTEXT_MENU_ACTION_PASTE};
    // The real menu's full list depends on the field's state, so only the presence of these items
    // is checked.
    for (int action : editing) {
      EXPECT_NE(std::find(watch.shown.begin(), watch.shown.end(), action), watch.shown.end())
          << "missing " << action;
    }
    EXPECT_NE(std::find(watch.shown.begin(), watch.shown.end(), WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL),
              watch.shown.end());
    // Each item shown is fed back alone through the filter and must survive, so nothing the shell
    // showed is something the filter would drop. A lone separator is always dropped, hence its
    // exemption.
    for (int entry : watch.shown) {
      WebKitContextMenu* one = menu_of({entry});
      EXPECT_TRUE(entry == kSeparator || !keep_editing_items(one)) << "let through: " << entry;
      g_object_unref(one);
    }
    // The program's own labels, not WebKit's in the system's language.
    EXPECT_EQ(watch.labels, (std::vector<std::string>{"Вырезать", "Копировать", "Вставить", "Удалить",
                                                      "Выделить всё", "Вставить эмодзи"}));

    // The hook is tied to the signal, not to this view, and points at a local `watch`, so it goes
    // before the window does.
    g_signal_remove_emission_hook(signal, hook);
    return s.queue_close("main");
  });
  EXPECT_TRUE(ran.has_value()) << ran.error();
}

TEST_F(LivePage, ThePageKeepsItsSizeUnderCtrlWheelCtrlPlusAndASetZoom) {
  Status ran = shell.run([&](WindowShell& s) -> Status {
    if (auto made = s.create_window(test_window("main")); !made) return made;
    WebKitWebView* view = view_of(s, "main");
    if (view == nullptr) return fail("no view");
    EXPECT_TRUE(pump_until([&] { return loaded(view, kPage); }));
    // The viewport width in CSS pixels changes with any zoom, so it reveals a zoom the level alone
    // might not.
    const std::string width = evaluate(view, "innerWidth");
    const std::string middle = screen_point(view, "body");

    // Three wheel-up clicks (button 4) with Ctrl held, then each keyboard zoom-in chord.
    EXPECT_EQ(run_while_pumping("xdotool mousemove " + middle +
                                " keydown ctrl click 4 click 4 click 4 keyup ctrl"
                                " key ctrl+plus ctrl+plus ctrl+equal ctrl+KP_Add"),
              0);
    // The condition is never true, so this only pumps events for half a second, letting the zoom
    // attempts arrive.
    pump_until([] { return false; }, 500ms);
    EXPECT_EQ(webkit_web_view_get_zoom_level(view), 1.0);
    EXPECT_EQ(evaluate(view, "innerWidth"), width);

    webkit_web_view_set_zoom_level(view, 2.0);
    // Even a zoom set through the API reads back as 1.0 at once, before any events are pumped.
    EXPECT_EQ(webkit_web_view_get_zoom_level(view), 1.0);
    pump_until([] { return false; }, 300ms);
    EXPECT_EQ(evaluate(view, "innerWidth"), width);
    return s.queue_close("main");
  });
  EXPECT_TRUE(ran.has_value()) << ran.error();
}

}  // namespace
}  // namespace tamber::gtk
