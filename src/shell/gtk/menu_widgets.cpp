#include "shell/gtk/menu_widgets.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "shell/gtk/object_watch.hpp"
#include "shell/core/log.hpp"
#include "util/accelerator_text.hpp"

namespace corvanta::menu {

namespace {

constexpr std::string_view kTarget = "corvanta::shell::menu";
// The app menu is not put into this window, neither when the menu is set nor when the window is
// created.
constexpr std::string_view kOverlayLabel = "meeting-overlay";
// Menus nested deeper than this are not shown (a bound on the widget recursion).
constexpr int kMaxDepth = 32;
constexpr int kIconSize = 16;

// The GTK callbacks carry no pointer to `Menus` and reach it here. They test it for null, because
// widgets may still fire or be destroyed once it is gone.
std::unique_ptr<Menus> g_menus;

// Set while the host itself changes a check item, whose "activate" must not count as a click.
bool g_updating = false;

// One per menu bar or popup, shared by the top shell and its submenus, so an item at any depth
// finds its window and accelerator group.
struct ViewContext {
    std::string window;  // the window the view is shown in; empty: the focused window
    // Weak, so a widget that lingers does not keep the menu alive.
    std::weak_ptr<Node> root;  // the menu the view shows
    // A window's menu bar binds its items' accelerators as keys of that window.
    gtk::GObjectPtr<GtkAccelGroup> accel;
};

// The accelerator an item widget has bound, to be taken off when it changes.
struct BoundAccel {
    GtkAccelGroup* group = nullptr;
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
};
constexpr const char* kBoundKey = "corvanta-menu-accel";

// Hung on a menu shell and freed with it. It holds what `items_changed` needs to refill the shell
// as it was first filled: the view, the depth and the container.
struct ShellData {
    std::shared_ptr<ViewContext> context;
    int depth = 0;
    std::weak_ptr<Node> container;
};

// Owned by a signal closure. The widget can outlive its node; the lock then fails and the handler
// does nothing.
struct WidgetLink {
    std::weak_ptr<Node> node;
};

constexpr const char* kShellKey = "corvanta-menu-shell";

// Null for a widget that `bind_shell` has not prepared, so callers test the result.
ShellData* shell_data(GtkWidget* shell) {
    return static_cast<ShellData*>(g_object_get_data(G_OBJECT(shell), kShellKey));
}

// Turns one key name into a GDK key value, or 0 if it is unknown, which `parse_accel` reports as
// an error. "KeyA" loses its prefix and gives the value of `a`; "Digit5" gives that of `5`.
guint key_value(std::string_view token) {
    std::string t(token);
    std::string u = accelerator_text::upper(t);
    if (u.size() == 4 && u.rfind("KEY", 0) == 0) u = u.substr(3), t = t.substr(3);
    if (u.size() == 6 && u.rfind("DIGIT", 0) == 0) u = u.substr(5), t = t.substr(5);
    // Lower case matters: GDK has separate key values for `a` and `A`, and Shift is carried as a
    // modifier instead.
    if (u.size() == 1 && std::isalnum(static_cast<unsigned char>(u[0])))
        return gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(u[0]))));
    // The right-hand names are GDK's own and case-sensitive, as `gdk_keyval_from_name` expects
    // them.
    static const std::pair<std::string_view, const char*> names[] = {
        {"ENTER", "Return"},  {"RETURN", "Return"},     {"BACKSPACE", "BackSpace"}, {"SPACE", "space"},
        {"TAB", "Tab"},       {"ESCAPE", "Escape"},     {"ESC", "Escape"},          {"DELETE", "Delete"},
        {"INSERT", "Insert"}, {"HOME", "Home"},         {"END", "End"},             {"PAGEUP", "Page_Up"},
        {"PAGEDOWN", "Page_Down"}, {"UP", "Up"},        {"DOWN", "Down"},           {"LEFT", "Left"},
        {"RIGHT", "Right"},   {"PLUS", "plus"},         {"MINUS", "minus"},         {"EQUAL", "equal"},
        {"COMMA", "comma"},   {"PERIOD", "period"},     {"SLASH", "slash"},
    };
    for (const auto& [name, gdk] : names)
        if (u == name) return gdk_keyval_from_name(gdk);
    // GDK numbers the function keys in a row, so "F12" is `GDK_KEY_F1` + 11. Text without a number
    // after the F yields 0 from `atoi` and is refused by the range.
    if (u.size() >= 2 && u.size() <= 3 && u[0] == 'F') {
        int n = std::atoi(u.c_str() + 1);
        if (n >= 1 && n <= 24) return GDK_KEY_F1 + static_cast<guint>(n - 1);
    }
    return 0;
}

// GTK emits "activate" from inside `set_active` when the state differs, so holding the flag just
// around the call is enough to mute it.
void set_check_quietly(GtkWidget* w, bool on) {
    g_updating = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), on);
    g_updating = false;
}

// Null for no icon, which clears the image of the menu item. Icons are stretched to the square
// whatever their shape: 32 × 16 becomes 16 × 16. If scaling fails, the source is shown at its own
// size.
GtkWidget* icon_image(const std::shared_ptr<image::Image>& icon) {
    if (!icon) return nullptr;
    GdkPixbuf* source = icon->pixbuf.get();
    gtk::GObjectPtr<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(source, kIconSize, kIconSize, GDK_INTERP_BILINEAR));
    return gtk_image_new_from_pixbuf(scaled ? scaled.get() : source);
}

// Replaces the accelerator bound to a widget. GTK removes one only by the same group, key and
// modifiers, hence the record kept on the widget.
void bind_accel(GtkWidget* w, GtkAccelGroup* group, const std::optional<Accel>& accel) {
    if (auto* old = static_cast<BoundAccel*>(g_object_get_data(G_OBJECT(w), kBoundKey))) {
        gtk_widget_remove_accelerator(w, old->group, old->key, old->mods);
        // Clearing the data deletes `old`, so this must follow the removal that reads it.
        g_object_set_data(G_OBJECT(w), kBoundKey, nullptr);
    }
    // Popups have no group: their items show the accelerator as text but do not react to it.
    if (!group || !accel) return;
    gtk_widget_add_accelerator(w, "activate", group, accel->key, accel->mods, GTK_ACCEL_VISIBLE);
    g_object_set_data_full(G_OBJECT(w), kBoundKey, new BoundAccel{group, accel->key, accel->mods},
                           [](gpointer p) { delete static_cast<BoundAccel*>(p); });
}

// Brings the node's state to one of its widgets. `group`: the accelerator group of the view.
void apply(Node& node, GtkWidget* w, GtkAccelGroup* group) {
    gtk_widget_set_sensitive(w, node.enabled);
    // A separator has neither a label nor an accelerator, so only its sensitivity applies.
    if (node.kind == ItemKind::Predefined && node.predefined == Predefined::Separator) return;
    std::string label = node.text;
    // A predefined item without a text of its own falls back to the standard label.
    if (label.empty() && node.kind == ItemKind::Predefined) label = std::string(predefined_label(node.predefined));
    gtk_menu_item_set_label(GTK_MENU_ITEM(w), label.c_str());
    bind_accel(w, group, node.accel);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    // Without a group GTK has no binding to read the shortcut from, so the label is told directly;
    // key 0 removes a hint shown before.
    if (!group && child && GTK_IS_ACCEL_LABEL(child)) {
        if (node.accel) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), node.accel->key, node.accel->mods);
        else gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), 0, GdkModifierType(0));
    }
    if (node.kind == ItemKind::Check) set_check_quietly(w, node.checked);
    if (node.kind == ItemKind::Icon) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(w), icon_image(node.icon));
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
}

// Empty if the item sits in no bound shell; `act` then picks the focused window.
std::string window_of(GtkWidget* item) {
    GtkWidget* shell = gtk_widget_get_parent(item);
    ShellData* data = shell ? shell_data(shell) : nullptr;
    return data && data->context ? data->context->window : std::string();
}

// Runs for real clicks and activations by key. The locked node stays alive through the handler,
// even if something called from here drops the menu.
void on_item_activate(GtkMenuItem* w, gpointer data) {
    if (g_updating || !g_menus) return;
    auto node = static_cast<WidgetLink*>(data)->node.lock();
    if (!node) return;
    Menus& m = *g_menus;
    switch (node->kind) {
        case ItemKind::Check:
            // GTK has flipped the widget before this handler runs, so the new state is read from
            // it. `item_changed` then copies it to the other views: ticking an item in one
            // window's bar ticks it in the others that show it.
            node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w));
            m.item_changed(*node);
            [[fallthrough]];
        case ItemKind::MenuItem:
        case ItemKind::Icon: {
            Json payload = Json::object();
            payload["id"] = node->id;
            (void)m.app().emit("menu://event", payload);
            break;
        }
        case ItemKind::Predefined: m.act(node->predefined, window_of(GTK_WIDGET(w))); break;
        case ItemKind::Menu:
        case ItemKind::Submenu: break;  // opening a submenu is not a click
    }
}

template <class T>
void erase_value(std::vector<T>& v, T value) {
    v.erase(std::remove(v.begin(), v.end(), value), v.end());
}

void fill(const std::shared_ptr<Node>& container, GtkMenuShell* shell, const std::shared_ptr<ViewContext>& ctx, int depth);

// Makes `shell` a view of the container's items.
void bind_shell(const std::shared_ptr<Node>& container, GtkMenuShell* shell, const std::shared_ptr<ViewContext>& ctx,
                int depth) {
    // Registers the shell so that later changes to the container reach it; the "destroy" handler
    // below undoes this.
    container->shells.push_back(shell);
    g_object_set_data_full(G_OBJECT(shell), kShellKey, new ShellData{ctx, depth, container},
                           [](gpointer p) { delete static_cast<ShellData*>(p); });
    // The shell's data is still attached during "destroy", as GObject frees it only at
    // finalization. If the container is already gone, there is no list left to clean.
    g_signal_connect(shell, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                         ShellData* data = shell_data(w);
                         if (auto node = data ? data->container.lock() : nullptr) erase_value(node->shells, GTK_MENU_SHELL(w));
                     }),
                     nullptr);
    gtk::watch_object(shell);
    fill(container, shell, ctx, depth);
}

// Creates the widget for one node in one view and registers it with the node. Labels start empty
// because `apply` at the end sets text, accelerator, check mark and icon, the same way as for
// later changes.
GtkWidget* make_item(const std::shared_ptr<Node>& node, const std::shared_ptr<ViewContext>& ctx, int depth) {
    GtkWidget* w = nullptr;
    switch (node->kind) {
        case ItemKind::Check: w = gtk_check_menu_item_new_with_label(""); break;
        case ItemKind::Icon:
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            w = gtk_image_menu_item_new_with_label("");
            gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(w), TRUE);
            G_GNUC_END_IGNORE_DEPRECATIONS
            break;
        case ItemKind::Predefined:
            w = node->predefined == Predefined::Separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label("");
            break;
        case ItemKind::Menu:
        case ItemKind::Submenu: {
            w = gtk_menu_item_new_with_label("");
            GtkWidget* sub = gtk_menu_new();
            // Recurses through `fill` into the submenu's own items, one level deeper, in the same
            // view context.
            bind_shell(node, GTK_MENU_SHELL(sub), ctx, depth + 1);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
            break;
        }
        case ItemKind::MenuItem: w = gtk_menu_item_new_with_label(""); break;
    }
    node->widgets.push_back(w);
    auto* link = new WidgetLink{node};
    g_signal_connect_data(w, "activate", G_CALLBACK(on_item_activate), link,
                          [](gpointer p, GClosure*) { delete static_cast<WidgetLink*>(p); }, GConnectFlags(0));
    // A second link of its own, since each closure deletes the one it was given.
    g_signal_connect_data(w, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer p) {
                              if (auto n = static_cast<WidgetLink*>(p)->node.lock()) erase_value(n->widgets, widget);
                          }),
                          new WidgetLink{node}, [](gpointer p, GClosure*) { delete static_cast<WidgetLink*>(p); },
                          GConnectFlags(0));
    gtk::watch_object(w);
    apply(*node, w, ctx->accel.get());
    return w;
}

void fill(const std::shared_ptr<Node>& container, GtkMenuShell* shell, const std::shared_ptr<ViewContext>& ctx, int depth) {
    // Ends the recursion between `fill`, `make_item` and `bind_shell`. The top shell has depth 0;
    // a submenu past the bound still opens, but empty.
    if (depth > kMaxDepth) return;
    for (const auto& child : container->items) {
        GtkWidget* w = make_item(child, ctx, depth);
        // The new widget's floating reference is taken over by the shell, which owns it from here.
        gtk_menu_shell_append(shell, w);
        gtk_widget_show(w);
    }
}

}  // namespace

std::string_view kind_name(ItemKind kind) {
    switch (kind) {
        case ItemKind::Menu: return "Menu";
        case ItemKind::Submenu: return "Submenu";
        case ItemKind::MenuItem: return "MenuItem";
        case ItemKind::Check: return "Check";
        case ItemKind::Icon: return "Icon";
        case ItemKind::Predefined: return "Predefined";
    }
    return "MenuItem";
}

// Exact, case-sensitive match against `kind_name`, so the two directions cannot drift apart. A new
// kind must be added to this list as well.
std::optional<ItemKind> parse_kind(std::string_view text) {
    for (auto k : {ItemKind::Menu, ItemKind::Submenu, ItemKind::MenuItem, ItemKind::Check, ItemKind::Icon,
                   ItemKind::Predefined})
        if (kind_name(k) == text) return k;
    return std::nullopt;
}

namespace {
// The names accepted by `parse_predefined`. They are not the labels users see: "SelectAll" is
// parsed, "Select All" is shown.
constexpr std::pair<Predefined, std::string_view> kPredefined[] = {
    {Predefined::Separator, "Separator"}, {Predefined::Copy, "Copy"},           {Predefined::Cut, "Cut"},
    {Predefined::Paste, "Paste"},         {Predefined::SelectAll, "SelectAll"}, {Predefined::Undo, "Undo"},
    {Predefined::Redo, "Redo"},           {Predefined::Minimize, "Minimize"},   {Predefined::Maximize, "Maximize"},
    {Predefined::Fullscreen, "Fullscreen"}, {Predefined::CloseWindow, "CloseWindow"}, {Predefined::Quit, "Quit"},
    {Predefined::About, "About"},
};
}  // namespace

std::optional<Predefined> parse_predefined(std::string_view text) {
    for (const auto& [p, name] : kPredefined)
        if (name == text) return p;
    return std::nullopt;
}

std::string_view predefined_label(Predefined p) {
    switch (p) {
        case Predefined::Separator: return "";
        case Predefined::Copy: return "Copy";
        case Predefined::Cut: return "Cut";
        case Predefined::Paste: return "Paste";
        case Predefined::SelectAll: return "Select All";
        case Predefined::Undo: return "Undo";
        case Predefined::Redo: return "Redo";
        case Predefined::Minimize: return "Minimize";
        case Predefined::Maximize: return "Maximize";
        case Predefined::Fullscreen: return "Toggle Full Screen";
        case Predefined::CloseWindow: return "Close Window";
        case Predefined::Quit: return "Quit";
        case Predefined::About: return "About";
    }
    return "";
}

// The last part is the key and the ones before it are modifiers. A part that means Shift followed
// by "F5" gives `GDK_SHIFT_MASK` with `GDK_KEY_F5`. The first part that is empty or unknown ends
// the parse with an error.
Expected<Accel> parse_accel(std::string_view text) {
    Accel a;
    const std::vector<std::string_view> tokens = accelerator_text::split(text);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        std::string_view t = tokens[i];
        if (t.empty()) return err(fmt::format("invalid accelerator `{}`: an empty part", text));
        if (i + 1 == tokens.size()) {
            a.key = key_value(t);
            if (!a.key) return err(fmt::format("invalid accelerator `{}`: unknown key `{}`", text, t));
            break;
        }
        auto m = accelerator_text::modifier(accelerator_text::upper(t));
        if (!m) return err(fmt::format("invalid accelerator `{}`: unknown modifier `{}`", text, t));
        switch (*m) {
            // Modifiers are OR-ed together, so their order does not matter and a repeated one
            // changes nothing.
            case accelerator_text::Modifier::Shift: a.mods = GdkModifierType(a.mods | GDK_SHIFT_MASK); break;
            case accelerator_text::Modifier::Control: a.mods = GdkModifierType(a.mods | GDK_CONTROL_MASK); break;
            case accelerator_text::Modifier::Alt: a.mods = GdkModifierType(a.mods | GDK_MOD1_MASK); break;
            case accelerator_text::Modifier::Super: a.mods = GdkModifierType(a.mods | GDK_SUPER_MASK); break;
        }
    }
    return a;
}

Node::~Node() {
    // Children that only this node holds are taken apart here, one at a time, so that dropping a
    // chain of any length never recurses.
    std::vector<std::shared_ptr<Node>> pending = std::move(items);
    while (!pending.empty()) {
        std::shared_ptr<Node> n = std::move(pending.back());
        pending.pop_back();
        // This handle is the last one, so the children are moved out before `n` dies and its own
        // destructor finds nothing to do. For A → B → C, dropping A queues B, then B hands over C.
        // A node still held elsewhere only loses one reference and keeps its children.
        if (n.use_count() == 1) {
            for (auto& child : n->items) pending.push_back(std::move(child));
            n->items.clear();
        }
    }
}

// Searches the graph below `outer`, which counts as containing itself. `seen` makes shared
// submenus cost one visit and would end a cycle. `inner` is only compared, so it is not
// dereferenced.
bool contains(const Node& outer, const Node* inner) {
    std::unordered_set<const Node*> seen{&outer};
    std::vector<const Node*> stack{&outer};
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        if (n == inner) return true;
        for (const auto& child : n->items)
            if (seen.insert(child.get()).second) stack.push_back(child.get());
    }
    return false;
}

namespace {

// Folds a value over the menu graph below `root` in post-order, each node once, without
// recursion: value(n) = combine over n's children of (child, value(child)); an item's value is
// `leaf`. A node met again while it is open (a cycle, which the commands never build) counts as
// a leaf.
template <class T, class Combine>
T fold(const Node& root, T leaf, Combine combine) {
    // Finished values by node: a submenu reached by several paths is computed once and reused.
    std::unordered_map<const Node*, T> done;
    std::unordered_set<const Node*> open{&root};
    std::vector<std::pair<const Node*, std::size_t>> stack{{&root, 0}};
    while (!stack.empty()) {
        // These are references into the top of the stack. `emplace_back` may move the stack's
        // storage, so the loop starts over after a push instead of using them again.
        auto& [n, next] = stack.back();
        if (next < n->items.size()) {
            const Node* child = n->items[next++].get();
            if (child->is_container() && !done.contains(child) && open.insert(child).second) stack.emplace_back(child, 0);
            continue;
        }
        T value{};
        for (const auto& child : n->items) {
            // Children without a finished value, which are plain items or nodes still open, count
            // as `leaf`.
            auto it = done.find(child.get());
            value = combine(value, it == done.end() ? leaf : it->second);
        }
        // Copied first, since `n` refers into the entry that the pop destroys.
        const Node* finished = n;
        stack.pop_back();
        open.erase(finished);
        done.emplace(finished, value);
    }
    return done[&root];
}

}  // namespace

// The number of nested menus, counting this one: 0 for an item, 1 for a menu that is empty or
// holds only items, 2 once it has a submenu. The leaf value -1 makes an item add nothing, as -1 +
// 1 is 0.
int levels(const Node& menu) {
    if (!menu.is_container()) return 0;
    int below = fold<int>(menu, -1, [](int acc, int child) { return std::max(acc, child + 1); });
    return below + 1;
}

// Counts a shared submenu at each place it appears, as each gets its own widgets: a submenu of 3
// items used twice gives 2 × (1 + 3) = 8. The sum stops at one above the limit, so it cannot
// overflow yet still fails the check.
uint64_t shown_items(const Node& menu) {
    return fold<uint64_t>(menu, 0, [](uint64_t acc, uint64_t child) {
        return std::min<uint64_t>(kMaxShownItems + 1, acc + 1 + child);
    });
}

namespace {
// "menu 12", or "the menu" for one that is still being built.
std::string menu_name(const Node& menu) { return menu.rid ? fmt::format("menu {}", menu.rid) : "the menu"; }
}  // namespace

Expected<void> check_levels(const Node& menu, std::string_view command) {
    if (levels(menu) > kMaxMenuLevels)
        return err(fmt::format("{}: {} would nest more than {} levels of menus", command, menu_name(menu), kMaxMenuLevels));
    return {};
}

Expected<void> check_shown(const Node& menu, std::string_view command) {
    if (shown_items(menu) > kMaxShownItems)
        return err(fmt::format("{}: {} would show more than {} items, counted through its submenus", command,
                               menu_name(menu), kMaxShownItems));
    return {};
}

Menus::Menus(App& app, std::shared_ptr<gtk::GtkWindows> windows) : app_(app), windows_(std::move(windows)) {}

// Rebuilds the children of each view of the container instead of patching them.
void Menus::items_changed(Node& container) {
    // A copy, because "destroy" handlers edit these lists while widgets are torn down.
    auto shells = container.shells;
    for (GtkMenuShell* shell : shells) {
        ShellData* data = shell_data(GTK_WIDGET(shell));
        // The locked pointer also supplies the shared handle that `fill` needs, which the
        // reference parameter cannot give.
        auto node = data ? data->container.lock() : nullptr;
        if (!node) continue;
        // GTK returns a fresh list, so destroying the children does not disturb the walk.
        GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
        for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
        g_list_free(children);
        fill(node, shell, data->context, data->depth);
    }
}

// The distinct top menus through which the container is on screen now, as a submenu can hang below
// several of them or appear in several windows.
std::vector<std::shared_ptr<Node>> Menus::shown_roots(const Node& container) {
    std::vector<std::shared_ptr<Node>> roots;
    for (GtkMenuShell* shell : container.shells) {
        ShellData* data = shell_data(GTK_WIDGET(shell));
        auto root = data && data->context ? data->context->root.lock() : nullptr;
        if (root && std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(std::move(root));
    }
    return roots;
}

void Menus::item_changed(Node& item) {
    auto widgets = item.widgets;
    for (GtkWidget* w : widgets) {
        GtkWidget* shell = gtk_widget_get_parent(w);
        ShellData* data = shell ? shell_data(shell) : nullptr;
        // The group comes from the view around each widget, so one item can be bound in a menu bar
        // and merely labelled in a popup.
        apply(item, w, data && data->context ? data->context->accel.get() : nullptr);
    }
}

// Puts the menu at the top of the window as its bar, replacing any bar there. `from_app_menu`
// records whether a later app menu may replace it. Does nothing for an unknown window or one
// without a content box.
void Menus::show_in_window(const std::string& label, std::shared_ptr<Node> menu, bool from_app_menu) {
    auto* r = windows_->find(label);
    if (!r || !r->content) return;
    clear_slot(label);
    GtkWidget* bar = gtk_menu_bar_new();
    auto context = std::make_shared<ViewContext>();
    context->window = label;
    context->root = menu;
    // Needed before `bind_shell`, which binds the accelerators while it fills the bar.
    context->accel.reset(gtk_accel_group_new());
    gtk_window_add_accel_group(r->window, context->accel.get());
    bind_shell(menu, GTK_MENU_SHELL(bar), context, 0);
    gtk_box_pack_start(r->content, bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(r->content, bar, 0);
    gtk_widget_show(bar);
    slots_.push_back({label, Slot{std::move(menu), bar, from_app_menu}});
    // The window may go with its bar: the slot goes too.
    g_signal_connect(bar, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                         if (!g_menus) return;
                         auto& slots = g_menus->slots_;
                         slots.erase(std::remove_if(slots.begin(), slots.end(),
                                                    [w](const auto& s) { return s.second.bar == w; }),
                                     slots.end());
                     }),
                     nullptr);
}

// Removes the window's bar, if it has one, along with its accelerator group.
void Menus::clear_slot(const std::string& label) {
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->first != label) continue;
        GtkWidget* bar = it->second.bar;
        // Erased before the bar is destroyed: the bar's "destroy" handler edits `slots_` too, and
        // would otherwise invalidate `it`. `bar` is copied out first for the same reason.
        slots_.erase(it);
        ShellData* data = bar ? shell_data(bar) : nullptr;
        auto* r = windows_->find(label);
        if (r && data && data->context && data->context->accel)
            gtk_window_remove_accel_group(r->window, data->context->accel.get());
        if (bar) gtk_widget_destroy(bar);
        return;
    }
}

// Gives one window a menu of its own, which later app menus leave alone. Returns the menu it
// replaces, which may be the app menu.
Expected<std::shared_ptr<Node>> Menus::set_window_menu(const std::string& label, std::shared_ptr<Node> menu) {
    if (!windows_->find(label)) return err(gtk::window_not_found(label));
    std::shared_ptr<Node> previous;
    // Fetched first, because `show_in_window` clears the slot that holds it.
    for (const auto& [l, slot] : slots_)
        if (l == label) previous = slot.menu;
    show_in_window(label, std::move(menu), false);
    return previous;
}

// Shows the menu in the decorated windows that have no menu of their own, and keeps it for windows
// created later. Returns the app menu it replaces.
std::shared_ptr<Node> Menus::set_app_menu(std::shared_ptr<Node> menu) {
    auto previous = std::exchange(app_menu_, menu);
    for (auto* r : windows_->records()) {
        if (!r->decorated || r->label == kOverlayLabel) continue;
        bool own_menu = false;
        for (const auto& [l, slot] : slots_)
            if (l == r->label && !slot.from_app_menu) own_menu = true;
        if (!own_menu) show_in_window(r->label, menu, true);
    }
    return previous;
}

void Menus::window_created(const std::string& label) {
    auto* r = windows_->find(label);
    if (app_menu_ && r && r->decorated && label != kOverlayLabel) show_in_window(label, app_menu_, true);
}

// Opens the menu and returns at once; the choice arrives later through "activate". `at` is
// relative to the window, and without it the menu opens at the pointer.
Expected<void> Menus::popup(const std::string& label, std::shared_ptr<Node> menu,
                            std::optional<std::pair<double, double>> at) {
    auto* r = windows_->find(label);
    if (!r) return err(gtk::window_not_found(label));
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(r->window));
    if (!gdk_window || !gtk_widget_get_visible(GTK_WIDGET(r->window)))
        return err(fmt::format("menu|popup: window {} is not shown", label));
    GtkWidget* m = make_menu(menu, label);
    gtk_menu_attach_to_widget(GTK_MENU(m), GTK_WIDGET(r->window), nullptr);
    // Keeps the menu's nodes alive while the popup exists, as the widgets hold them only weakly.
    popups_.emplace_back(m, std::move(menu));
    // Closed: freed once the item's own activation has run.
    g_signal_connect(m, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                         g_idle_add(
                             [](gpointer p) -> gboolean {
                                 gtk_widget_destroy(GTK_WIDGET(p));
                                 // Gives back the reference taken when the idle call was queued.
                                 // It keeps the pointer valid if `detach` destroys the popup
                                 // before the idle call runs.
                                 g_object_unref(p);
                                 return G_SOURCE_REMOVE;
                             },
                             g_object_ref(shell));
                     }),
                     nullptr);
    g_signal_connect(m, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                         if (!g_menus) return;
                         auto& p = g_menus->popups_;
                         p.erase(std::remove_if(p.begin(), p.end(), [w](const auto& e) { return e.first == w; }), p.end());
                     }),
                     nullptr);
    // GTK places and grabs a popup from a trigger event; a call from the page has none, so one is
    // made from the pointer device.
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // The position is a 1 × 1 rectangle whose top left corner meets the menu's. Fractions are cut
    // off, so 10.7 becomes 10.
    GdkRectangle rect{0, 0, 1, 1};
    if (at) {
        rect.x = static_cast<int>(at->first);
        rect.y = static_cast<int>(at->second);
    } else if (pointer) {
        gdk_window_get_device_position(gdk_window, pointer, &rect.x, &rect.y, nullptr);
    }
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    // `gdk_event_free` drops a reference to the event's window, so the event needs one of its own.
    trigger->button.window = GDK_WINDOW(g_object_ref(gdk_window));
    trigger->button.time = gtk_get_current_event_time();
    trigger->button.button = 3;
    trigger->button.x = rect.x;
    trigger->button.y = rect.y;
    if (pointer) gdk_event_set_device(trigger, pointer);
    gtk_menu_popup_at_rect(GTK_MENU(m), gdk_window, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
    return {};
}

// Builds a view without an accelerator group. The caller must hold `menu` for as long as the
// widget is used, since the view does not.
GtkWidget* Menus::make_menu(const std::shared_ptr<Node>& menu, const std::string& window) {
    GtkWidget* m = gtk_menu_new();
    auto context = std::make_shared<ViewContext>();
    context->window = window;
    context->root = menu;
    bind_shell(menu, GTK_MENU_SHELL(m), context, 0);
    return m;
}

// Takes a menu out of use wherever it is the top menu: window bars, the app menu and open popups.
// Views where it is only a submenu stay.
void Menus::detach(const Node* menu) {
    // Collected first, because `clear_slot` changes `slots_`; the popups below are gathered
    // likewise, as their "destroy" handler edits `popups_`.
    std::vector<std::string> labels;
    for (const auto& [label, slot] : slots_)
        if (slot.menu.get() == menu) labels.push_back(label);
    if (app_menu_.get() == menu) app_menu_.reset();
    for (const auto& label : labels) clear_slot(label);
    std::vector<GtkWidget*> open;
    for (const auto& [widget, node] : popups_)
        if (node.get() == menu) open.push_back(widget);
    for (GtkWidget* w : open) gtk_widget_destroy(w);
    // Runs after the references held here are dropped, so the caller needs one of its own if a
    // hook is to read the node.
    for (const auto& hook : detach_hooks_) hook(menu);
}

std::string Menus::focused_window() {
    for (auto* r : windows_->records())
        if (gtk_window_is_active(r->window)) return r->label;
    return "main";
}

// Carries out a predefined item for a window. The label may name a window that has closed, so `r`
// can be null and the cases that use it check first.
void Menus::act(Predefined p, std::string label) {
    if (label.empty()) label = focused_window();
    auto* r = windows_->find(label);
    auto edit = [r](const char* command) {
        if (r && r->webview) webkit_web_view_execute_editing_command(r->webview, command);
    };
    switch (p) {
        case Predefined::Separator: break;
        case Predefined::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
        case Predefined::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
        case Predefined::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
        case Predefined::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case Predefined::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
        case Predefined::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
        case Predefined::Minimize:
            if (r) gtk_window_iconify(r->window);
            break;
        case Predefined::Maximize:
            if (r && gtk_window_is_maximized(r->window)) gtk_window_unmaximize(r->window);
            else if (r) gtk_window_maximize(r->window);
            break;
        case Predefined::Fullscreen: (void)windows_->toggle_fullscreen(label); break;
        case Predefined::CloseWindow:
            // Asks the window to close as its close button would, so a "delete-event" handler can
            // still refuse.
            if (r) gtk_window_close(r->window);
            break;
        case Predefined::Quit:
            log::info(kTarget, "[Menu] quit chosen from a menu");
            // The application is reached through a window: the first one that belongs to an
            // application quits it, and without such a window nothing happens.
            for (auto* w : windows_->records()) {
                if (GtkApplication* a = gtk_window_get_application(w->window)) {
                    g_application_quit(G_APPLICATION(a));
                    break;
                }
            }
            break;
        case Predefined::About: {
            const auto& config = app_.config();
            // The property list must end in a null pointer. A missing version is passed as an
            // empty string, and without a window the dialog has no parent.
            gtk_show_about_dialog(r ? r->window : nullptr, "program-name", config.product_name.c_str(), "version",
                                  config.version.value_or("").c_str(), nullptr);
            break;
        }
    }
}

Menus* menus() { return g_menus.get(); }
// Replaces and destroys the previous instance. With null, item clicks do nothing from then on.
void set_menus(std::unique_ptr<Menus> m) { g_menus = std::move(m); }

}  // namespace corvanta::menu
