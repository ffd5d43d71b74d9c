// Menus the interface builds: a tree of nodes (menus, submenus and items) and the GTK widgets
// that show it in places: a window's menu bar, a popup, a tray icon's menu. One node may be shown
// in several places at once; every change to a node reaches each widget made for it.
//
// Main thread only: nodes, widgets and places are touched on the main thread, and nodes are
// released there (the resource table's entries for menus are removed on the main thread).
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/app.hpp"
#include "shell/gtk/gtk_windows.hpp"
#include "shell/gtk/image.hpp"

namespace corvanta::menu {

enum class ItemKind { Menu, Submenu, MenuItem, Check, Icon, Predefined };
enum class Predefined {
    Separator, Copy, Cut, Paste, SelectAll, Undo, Redo, Minimize, Maximize, Fullscreen, CloseWindow, Quit, About
};

std::string_view kind_name(ItemKind kind);
std::optional<ItemKind> parse_kind(std::string_view text);
std::optional<Predefined> parse_predefined(std::string_view text);
std::string_view predefined_label(Predefined p);

// A parsed accelerator for GTK: a key value and modifiers.
struct Accel {
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
};
// Parses an item's accelerator ("CommandOrControl+Shift+Q"): split and modifiers as the global
// shortcuts read them (util/accelerator_text.hpp); the key is one of the names GTK binds here:
// a letter or digit (also as KEYA, DIGIT1), F1 to F24 and the named keys of `key_value`.
Expected<Accel> parse_accel(std::string_view text);

// Bounds on a menu graph. Menus may share submenus, so a small graph can stand for a huge tree:
// every walk visits each node once, and what a view would show is counted before it is made.
inline constexpr int kMaxMenuLevels = 32;             // nested menus in one menu, as built or changed
inline constexpr uint64_t kMaxShownItems = 8192;      // items one shown menu expands to, repeats counted

struct Node {
    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Releases a long chain of menus without recursion.
    ~Node();

    ItemKind kind = ItemKind::MenuItem;
    uint64_t rid = 0;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<std::string> accelerator;
    std::optional<Accel> accel;
    std::shared_ptr<image::Image> icon;
    Predefined predefined = Predefined::Separator;
    std::vector<std::shared_ptr<Node>> items;  // Menu and Submenu

    // The widgets made for this node (items) and the shells showing its items (containers).
    std::vector<GtkWidget*> widgets;
    std::vector<GtkMenuShell*> shells;

    bool is_container() const { return kind == ItemKind::Menu || kind == ItemKind::Submenu; }
};

// Whether `inner` is `outer` or lies anywhere inside it.
bool contains(const Node& outer, const Node* inner);
// The levels of menus in `menu`: 0 for an item, 1 for a menu of items, and so on.
int levels(const Node& menu);
// The number of items that a view of `menu` holds, counted through its submenus with repeats;
// any count above kMaxShownItems is given as kMaxShownItems + 1.
uint64_t shown_items(const Node& menu);
// Refuses a menu that has more than kMaxMenuLevels levels (after a change) or, when it is to be
// shown, would show more than kMaxShownItems items. `command` names the caller in the text.
Expected<void> check_levels(const Node& menu, std::string_view command);
Expected<void> check_shown(const Node& menu, std::string_view command);

class Menus {
public:
    Menus(App& app, std::shared_ptr<gtk::GtkWindows> windows);

    // ---- changes a command made to a node: brought to every widget ----------------------
    void items_changed(Node& container);
    void item_changed(Node& item);
    // The menus shown (window bars, popups, tray menus) whose views show `container`.
    std::vector<std::shared_ptr<Node>> shown_roots(const Node& container);

    // ---- places --------------------------------------------------------------------------
    // Shows `menu` as the menu bar of the window; returns the menu it replaced (or null).
    Expected<std::shared_ptr<Node>> set_window_menu(const std::string& label, std::shared_ptr<Node> menu);
    // Shows `menu` in every decorated window, present and future (not the meeting overlay).
    std::shared_ptr<Node> set_app_menu(std::shared_ptr<Node> menu);
    void window_created(const std::string& label);
    // Shows `menu` as a popup in the window at a logical point, or at the pointer.
    Expected<void> popup(const std::string& label, std::shared_ptr<Node> menu, std::optional<std::pair<double, double>> at);
    // A GtkMenu showing `menu` (the caller destroys it), for a tray icon. `window` empty: the
    // editing and window items act on the focused window.
    GtkWidget* make_menu(const std::shared_ptr<Node>& menu, const std::string& window = {});
    // Takes `menu` off every place where it is shown (the window bars, the app menu, popups and,
    // through the hooks, tray icons). Called when its resource is dropped.
    void detach(const Node* menu);
    void add_detach_hook(std::function<void(const Node*)> hook) { detach_hooks_.push_back(std::move(hook)); }

    // What a predefined item does; `window` empty: the focused window.
    void act(Predefined p, std::string window);

    App& app() { return app_; }

    // The places, public for the GTK signal handlers: main thread only.
    struct Slot {
        std::shared_ptr<Node> menu;
        GtkWidget* bar = nullptr;
        bool from_app_menu = false;
    };
    std::vector<std::pair<std::string, Slot>> slots_;  // window label -> its menu bar
    std::vector<std::pair<GtkWidget*, std::shared_ptr<Node>>> popups_;

private:
    std::string focused_window();
    void show_in_window(const std::string& label, std::shared_ptr<Node> menu, bool from_app_menu);
    void clear_slot(const std::string& label);

    App& app_;
    std::shared_ptr<gtk::GtkWindows> windows_;
    std::shared_ptr<Node> app_menu_;
    std::vector<std::function<void(const Node*)>> detach_hooks_;
};

// The running menus (made by the menu service's install), or null.
Menus* menus();
void set_menus(std::unique_ptr<Menus> m);

}  // namespace corvanta::menu
