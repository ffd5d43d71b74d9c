/*
 * Builds menus from JSON options, keeps them as a graph of shared nodes and answers the commands
 * that read, change and show them. A creating call runs in stages: `build` makes nodes without a
 * rid, `check_levels` judges the finished tree, and `enter` gives each new node its rid in the
 * resource table. The other commands find their node through `target` and its narrower forms,
 * change it, then tell `menus()`, which looks after the places where menus are shown. One node may
 * sit in several menus, so a change made through one rid is seen wherever that node is held. The
 * bodies that touch nodes are registered for the main pool and take no lock.
 */
#include "shell/services/menu.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "shell/core/args.hpp"
#include "shell/ipc/platform_commands.hpp"
#include "shell/services/image.hpp"
#include "shell/services/resources.hpp"

namespace corvanta::menu {

namespace {

constexpr std::string_view kService = "menu";
// Bounds on what one call may build.
constexpr std::size_t kMaxItemsPerCall = 1024;
// Counted from the root at depth 0, so depth 16 is still accepted and depth 17 is refused.
constexpr int kMaxOptionDepth = 16;
// In bytes, as `std::string::size` counts them, so text outside ASCII reaches the bound with fewer
// characters.
constexpr std::size_t kMaxText = 4096;

// The table's hold on a menu node. Dropping it takes the menu off every place it is shown.
struct MenuHandle {
    // Shared with the menus that list the node: dropping the handle ends the rid, but the node
    // lives on while a parent's `items` still holds it.
    std::shared_ptr<Node> node;
    // A copy would detach the node when it died, although the table still held the original.
    MenuHandle(const MenuHandle&) = delete;
    MenuHandle& operator=(const MenuHandle&) = delete;
    explicit MenuHandle(std::shared_ptr<Node> n) : node(std::move(n)) {}
    ~MenuHandle() {
        // Handles can be dropped while no `Menus` is set, hence the test for null.
        if (auto* m = menus()) m->detach(node.get());
    }
};

// The short command name for error texts: "plugin:menu|append" gives "menu|append", and a bare
// "append" gives the same.
std::string name_of(const Invocation& inv) {
    auto bar = inv.command.find('|');
    return "menu|" + (bar == std::string::npos ? inv.command : inv.command.substr(bar + 1));
}

// Describes a node so that the page can address it again: `target` needs both the rid and the
// kind.
Json info(const Node& n) {
    Json j = Json::object();
    j["rid"] = n.rid;
    j["id"] = n.id;
    j["kind"] = std::string(kind_name(n.kind));
    return j;
}

// The answer of the creating commands. The node must have been entered first, since `enter` sets
// the rid and makes up a missing id.
Json rid_and_id(const Node& n) {
    Json j = Json::object();
    j["rid"] = n.rid;
    j["id"] = n.id;
    return j;
}

// Null when `o` is no object, the key is missing or its value is JSON null, so callers treat an
// explicit null as an option not given. The pointer leads into `o` and is good only while `o`
// lives unchanged.
const Json* member(const Json& o, std::string_view key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(std::string(key));
    return it == o.end() || it->is_null() ? nullptr : &*it;
}

// Wrong type and excess length are errors, not cut or converted; exactly 4096 bytes still pass.
Expected<std::string> text_of(const Json& v, std::string_view key, const std::string& command) {
    if (!v.is_string()) return err(fmt::format("{}: `{}` must be a string", command, key));
    auto s = v.get<std::string>();
    if (s.size() > kMaxText) return err(fmt::format("{}: `{}` is longer than {} bytes", command, key, kMaxText));
    return s;
}

// Declared ahead because the builders are mutually recursive: `item_from` calls `build`, which
// calls `items_from`, which calls `item_from` for each entry.
Expected<std::shared_ptr<Node>> item_from(Invocation& inv, const Json& spec, int depth, const std::string& command);

// Kind of an option object: given, or told by its keys.
Expected<ItemKind> kind_of(const Json& spec, const std::string& command) {
    // A given kind wins over the other keys, and an unknown one is an error, with no fall back to
    // guessing.
    if (const Json* k = member(spec, "kind")) {
        auto kind = k->is_string() ? parse_kind(k->get<std::string>()) : std::nullopt;
        if (!kind) return err(fmt::format("{}: unknown menu kind {}", command, k->dump()));
        return *kind;
    }
    // The order decides when several keys are present: {item, items} is Predefined, and {items,
    // checked} is a Submenu. An object with none of these keys, such as {text: "Open"}, is a plain
    // MenuItem.
    if (member(spec, "item")) return ItemKind::Predefined;
    if (member(spec, "items")) return ItemKind::Submenu;
    if (member(spec, "checked")) return ItemKind::Check;
    if (member(spec, "icon")) return ItemKind::Icon;
    return ItemKind::MenuItem;
}

// Turns a list of options into nodes, keeping the order. The first bad entry fails the whole list,
// and the nodes built before it are freed with `out`, as none is in the table yet.
Expected<std::vector<std::shared_ptr<Node>>> items_from(Invocation& inv, const Json& list, int depth,
                                                        const std::string& command) {
    if (!list.is_array()) return err(fmt::format("{}: `items` must be a list", command));
    // Tested before the first node is built, so an oversized list costs no work.
    if (list.size() > kMaxItemsPerCall)
        return err(fmt::format("{}: `items` has {} entries; at most {} are accepted", command, list.size(), kMaxItemsPerCall));
    std::vector<std::shared_ptr<Node>> out;
    for (const auto& spec : list) {
        CV_TRY(node, item_from(inv, spec, depth, command));
        out.push_back(std::move(node));
    }
    return out;
}

// Builds a node from its options and enters it in the resource table.
Expected<std::shared_ptr<Node>> build(Invocation& inv, ItemKind kind, const Json& options, int depth,
                                      const std::string& command) {
    // Stops the recursion itself, before this level allocates a node. It counts only nesting
    // written out in the options; what hangs below a menu named by rid is left to `check_levels`.
    if (depth > kMaxOptionDepth) return err(fmt::format("{}: menus nest deeper than {} levels", command, kMaxOptionDepth));
    // Null passes as "no options", because `member` finds nothing in it and the defaults of `Node`
    // stay.
    if (!options.is_null() && !options.is_object()) return err(fmt::format("{}: the options must be an object", command));
    auto node = std::make_shared<Node>();
    node->kind = kind;
    if (const Json* v = member(options, "text")) {
        CV_TRY(text, text_of(*v, "text", command));
        node->text = std::move(text);
    }
    std::string id;
    if (const Json* v = member(options, "id")) {
        CV_TRY(given, text_of(*v, "id", command));
        id = std::move(given);
    }
    if (const Json* v = member(options, "enabled")) {
        if (!v->is_boolean()) return err(fmt::format("{}: `enabled` must be a boolean", command));
        node->enabled = v->get<bool>();
    }
    if (const Json* v = member(options, "checked")) {
        if (!v->is_boolean()) return err(fmt::format("{}: `checked` must be a boolean", command));
        node->checked = v->get<bool>();
    }
    if (const Json* v = member(options, "accelerator")) {
        CV_TRY(text, text_of(*v, "accelerator", command));
        auto accel = parse_accel(text);
        if (!accel) return err(fmt::format("{}: {}", command, accel.error()));
        // Both forms are kept: the text as the page gave it and the parsed `accel`. They must
        // change together, as in `set_accelerator`.
        node->accelerator = std::move(text);
        node->accel = *accel;
    }
    // For other kinds an `icon` is ignored without an error, for instance when the options also
    // say kind "MenuItem".
    if (const Json* v = member(options, "icon"); v && kind == ItemKind::Icon) {
        if (!v->is_number_unsigned()) return err(fmt::format("{}: `icon` must be an image rid", command));
        CV_TRY(icon, image::find(*inv.app, v->get<uint64_t>(), command));
        node->icon = std::move(icon);
    }
    if (kind == ItemKind::Predefined) {
        const Json* v = member(options, "item");
        // The one kind with a required option: without `item` there is no telling which predefined
        // action is meant.
        if (!v || !v->is_string()) return err(fmt::format("{}: a Predefined item needs `item`", command));
        auto p = parse_predefined(v->get<std::string>());
        if (!p) return err(fmt::format("{}: unknown predefined item {}", command, v->dump()));
        node->predefined = *p;
    }
    if (node->is_container()) {
        if (const Json* v = member(options, "items")) {
            // One level deeper for the children: a menu built at depth 0 has its items at 1 and
            // the items of its submenus at 2.
            CV_TRY(items, items_from(inv, *v, depth + 1, command));
            node->items = std::move(items);
        }
    }
    node->id = std::move(id);  // made up when the node enters the table
    return node;
}

// Enters the nodes that a call built (those without a rid yet) in the resource table, once the
// whole call has succeeded: a call that fails leaves nothing behind.
void enter(Invocation& inv, const std::shared_ptr<Node>& node, int depth = 0) {
    // A node with a rid was entered by an earlier call or earlier in this walk, so it keeps its
    // rid and its children are not visited. The depth test ends the walk in any case.
    if (node->rid != 0 || depth > kMaxOptionDepth + 1) return;
    auto t = resources::table(*inv.app);
    // The rid is set before the children are visited. The entry is filed under the label of the
    // calling window.
    node->rid = t->add(resources::Kind::Menu, inv.window_label, std::make_shared<MenuHandle>(node));
    // Made from the rid, which exists only now: rid 7 without an id becomes "menu-7". An id given
    // by the page is kept as it is.
    if (node->id.empty()) node->id = fmt::format("menu-{}", node->rid);
    for (const auto& child : node->items) enter(inv, child, depth + 1);
}

// Builds a root and enters it with everything new below it. The order matters: a failure in either
// of the first two steps returns before the table is touched.
Expected<std::shared_ptr<Node>> build_entered(Invocation& inv, ItemKind kind, const Json& options,
                                              const std::string& command) {
    CV_TRY(node, build(inv, kind, options, 0, command));
    // Needed although `build` counts depth: an item given by rid brings its own subtree, which
    // that count does not see.
    CV_TRY_VOID(check_levels(*node, command));
    enter(inv, node);
    return node;
}

Expected<std::shared_ptr<Node>> item_from(Invocation& inv, const Json& spec, int depth, const std::string& command) {
    if (!spec.is_object()) return err(fmt::format("{}: every item must be an object", command));
    // An object with a rid names an existing node, which is shared and not copied; its other keys,
    // `kind` included, are not read.
    if (const Json* rid = member(spec, "rid")) {
        if (!rid->is_number_unsigned()) return err(fmt::format("{}: `rid` must be an unsigned integer", command));
        return find_menu(*inv.app, rid->get<uint64_t>(), command);
    }
    CV_TRY(kind, kind_of(spec, command));
    if (kind == ItemKind::Menu) kind = ItemKind::Submenu;  // a menu inside a menu opens as a submenu
    return build(inv, kind, spec, depth, command);
}

// The menu or item that the call names by {rid, kind}.
Expected<std::shared_ptr<Node>> target(Invocation& inv) {
    std::string command = name_of(inv);
    CV_TRY(rid, arg<uint64_t>(inv, "rid"));
    CV_TRY(kind_text, arg<std::string>(inv, "kind"));
    auto kind = parse_kind(kind_text);
    if (!kind) return err(fmt::format("{}: unknown menu kind \"{}\"", command, kind_text));
    CV_TRY(node, find_menu(*inv.app, rid, command));
    if (node->kind != *kind)
        return err(fmt::format("{}: resource {} is a {}, not a {}", command, rid, kind_name(node->kind), kind_text));
    return node;
}

// Narrows `target` to nodes that can hold items, so callers may use `items` without asking again.
Expected<std::shared_ptr<Node>> container(Invocation& inv) {
    CV_TRY(node, target(inv));
    if (!node->is_container()) return err(fmt::format("{}: menu item {} has no items", name_of(inv), node->rid));
    return node;
}

// Narrows `target` to everything except a Menu. The commands for the enabled state use it too, so
// they refuse a Menu as well.
Expected<std::shared_ptr<Node>> with_text(Invocation& inv) {
    CV_TRY(node, target(inv));
    if (node->kind == ItemKind::Menu) return err(fmt::format("{}: menu {} has no text", name_of(inv), node->rid));
    return node;
}

Expected<std::shared_ptr<Node>> check_item(Invocation& inv) {
    CV_TRY(node, target(inv));
    if (node->kind != ItemKind::Check) return err(fmt::format("menu item {} is not a Check item", node->rid));
    return node;
}

// Reads the call's `items` for insertion into `into` and checks what can be judged before the
// insertion. Nothing is entered or inserted here, so an error needs no undoing.
Expected<std::vector<std::shared_ptr<Node>>> new_items(Invocation& inv, const std::shared_ptr<Node>& into) {
    std::string command = name_of(inv);
    CV_TRY(raw, lookup_arg(inv, "items"));
    if (!raw) return err(fmt::format("command {} missing required key items", inv.command));
    // A single item is accepted where a list is expected.
    Json list = raw->is_array() ? *raw : Json::array({*raw});
    // Starts at depth 1, since `into` itself stands at depth 0.
    CV_TRY(items, items_from(inv, list, 1, command));
    // An item given by rid may be a menu that already holds `into`. It has to be refused now: once
    // inserted, it would close a loop in the graph.
    for (const auto& item : items)
        if (contains(*item, into.get()))
            return err(fmt::format("{}: menu {} cannot contain itself", command, into->rid));
    // Counts the direct items of this one menu: 4000 present and 96 new make 4096 and pass, one
    // more fails.
    if (into->items.size() + items.size() > kMaxItemsPerCall * 4)
        return err(fmt::format("{}: menu {} would hold more than {} items", command, into->rid, kMaxItemsPerCall * 4));
    return items;
}

// Puts the items in, unless the menu would then nest too deep or a place that shows it would show
// too many items; the new items enter the table only once they are in.
Expected<Json> insert_at(Invocation& inv, std::optional<std::size_t> position) {
    CV_TRY(node, container(inv));
    CV_TRY(items, new_items(inv, node));
    // No position means the end, and a position past the end is lowered to it: with 3 items, both
    // append and position 10 insert at 3.
    std::size_t at = position ? std::min(*position, node->items.size()) : node->items.size();
    // Copies the list of pointers, not the nodes, which is enough to undo the insertion.
    auto before = node->items;
    node->items.insert(node->items.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
    std::string command = name_of(inv);
    // The checks walk the real graph, so they run with the items already in place.
    Expected<void> fits = check_levels(*node, command);
    // The node may lie deep inside a shown menu, so each root that shows it is checked as a whole.
    // The first failure is kept and ends the loop.
    for (const auto& root : menus()->shown_roots(*node)) {
        if (!fits) break;
        fits = check_shown(*root, command);
    }
    if (!fits) {
        // After this the menu is as it was, and new nodes vanish with `items`, never having had a
        // rid.
        node->items = std::move(before);
        return std::move(fits).take_error();
    }
    for (const auto& item : items) enter(inv, item);
    // Told last, when the new items have their rids and ids.
    menus()->items_changed(*node);
    return Json();
}

// The first item with the id, searched through submenus in order; each menu is looked into once.
std::shared_ptr<Node> find_by_id(const Node& menu, const std::string& id) {
    // Submenus can be shared between menus; a second visit would find nothing new, so each is
    // entered once. The start menu counts as seen, and its own id is not compared.
    std::unordered_set<const Node*> seen{&menu};
    std::vector<std::pair<const Node*, std::size_t>> stack{{&menu, 0}};
    while (!stack.empty()) {
        // `next` refers into the stack, so raising it saves the place to resume after a submenu is
        // done. `emplace_back` may move the stack's storage, so neither name is used after it in
        // the same round.
        auto& [n, next] = stack.back();
        if (next == n->items.size()) {
            stack.pop_back();
            continue;
        }
        const auto& child = n->items[next++];
        // Compared before going down, so a submenu's own id wins over the same id on one of its
        // items.
        if (child->id == id) return child;
        if (seen.insert(child.get()).second) stack.emplace_back(child.get(), 0);
    }
    return nullptr;
}

// The window named in the call, or the calling window when none is given.
Expected<std::string> window_arg(Invocation& inv) {
    CV_TRY(window, opt_arg<std::string>(inv, "window"));
    return window.value_or(inv.window_label);
}

// Names the menu that was shown before, or answers null when there was none.
Json replaced(const std::shared_ptr<Node>& previous) {
    if (!previous) return Json();
    Json j = Json::object();
    j["rid"] = previous->rid;
    return j;
}

// Goes through the same path as a page's own options. The inner entries carry only `item`, which
// `kind_of` reads as Predefined, and their texts stay empty, so the `text` command answers the
// predefined label.
Expected<Json> create_default(Invocation& inv) {
    Json file = {{"kind", "Submenu"}, {"text", "File"},
                 {"items", Json::array({{{"item", "CloseWindow"}}, {{"item", "Quit"}}})}};
    Json edit = {{"kind", "Submenu"}, {"text", "Edit"},
                 {"items", Json::array({{{"item", "Undo"}}, {{"item", "Redo"}}, {{"item", "Separator"}},
                                        {{"item", "Cut"}}, {{"item", "Copy"}}, {{"item", "Paste"}},
                                        {{"item", "SelectAll"}}})}};
    Json view = {{"kind", "Submenu"}, {"text", "View"}, {"items", Json::array({{{"item", "Fullscreen"}}})}};
    Json window = {{"kind", "Submenu"}, {"text", "Window"},
                   {"items", Json::array({{{"item", "Minimize"}}, {{"item", "Maximize"}}})}};
    Json help = {{"kind", "Submenu"}, {"text", "Help"}, {"items", Json::array({{{"item", "About"}}})}};
    Json options = {{"items", Json::array({file, edit, view, window, help})}};
    CV_TRY(node, build_entered(inv, ItemKind::Menu, options, "menu|create_default"));
    return rid_and_id(*node);
}

void install_commands(ipc::PlatformCommands& commands) {
    auto reg = [&commands](std::string_view name, ipc::ServiceBody body) {
        commands.register_body(kService, name, Pool::Main, std::move(body));
    };
    reg("new", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(kind_text, arg<std::string>(inv, "kind"));
        auto kind = parse_kind(kind_text);
        if (!kind) return err(fmt::format("menu|new: unknown menu kind \"{}\"", kind_text));
        CV_TRY(options, opt_arg<Json>(inv, "options"));
        CV_TRY(node, build_entered(inv, *kind, options.value_or(Json::object()), "menu|new"));
        return rid_and_id(*node);
    });
    reg("create_default", create_default);
    reg("append", [](Invocation& inv) { return insert_at(inv, std::nullopt); });
    reg("prepend", [](Invocation& inv) { return insert_at(inv, 0); });
    reg("insert", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(position, arg<uint64_t>(inv, "position"));
        // The minimum keeps the cast from wrapping where `size_t` is narrower than 64 bits;
        // `insert_at` then lowers the value to the item count.
        return insert_at(inv, static_cast<std::size_t>(std::min<uint64_t>(position, SIZE_MAX)));
    });
    reg("remove", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(node, container(inv));
        CV_TRY(item, arg<Json>(inv, "item"));
        const Json* rid = member(item, "rid");
        if (!rid || !rid->is_number_unsigned()) return err("menu|remove: `item` must be {rid, kind}");
        auto& items = node->items;
        // Finds the first entry with the rid among the direct items; submenus are not searched,
        // and a second entry of the same node stays.
        auto it = std::find_if(items.begin(), items.end(), [&](const auto& c) { return c->rid == rid->get<uint64_t>(); });
        if (it == items.end()) return err(fmt::format("menu|remove: item {} is not in menu {}", rid->dump(), node->rid));
        // Only the place in this menu goes. The item's own table entry is untouched, so its rid
        // can be used to insert it again.
        items.erase(it);
        menus()->items_changed(*node);
        return Json();
    });
    reg("remove_at", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(node, container(inv));
        CV_TRY(position, arg<uint64_t>(inv, "position"));
        // A position past the end is no error: it answers null and changes nothing.
        if (position >= node->items.size()) return Json();
        // Holds the node across the erase, for the menu's pointer may have been the last one and
        // `info` still reads it.
        auto removed = node->items[position];
        node->items.erase(node->items.begin() + static_cast<std::ptrdiff_t>(position));
        menus()->items_changed(*node);
        return info(*removed);
    });
    reg("items", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(node, container(inv));
        Json list = Json::array();
        for (const auto& c : node->items) list.push_back(info(*c));
        return list;
    });
    reg("get", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(node, container(inv));
        CV_TRY(id, arg<std::string>(inv, "id"));
        auto found = find_by_id(*node, id);
        return found ? info(*found) : Json();
    });
    reg("text", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(node, with_text(inv));
        // A Predefined item without its own text answers its standard label; other kinds answer
        // the empty text.
        if (node->text.empty() && node->kind == ItemKind::Predefined) return Json(std::string(predefined_label(node->predefined)));
        return Json(node->text);
    });
    reg("set_text", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(node, with_text(inv));
        CV_TRY(text, arg<std::string>(inv, "text"));
        if (text.size() > kMaxText) return err(fmt::format("menu|set_text: `text` is longer than {} bytes", kMaxText));
        node->text = std::move(text);
        menus()->item_changed(*node);
        return Json();
    });
    reg("is_enabled", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(node, with_text(inv));
        return Json(node->enabled);
    });
    reg("set_enabled", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(node, with_text(inv));
        CV_TRY(enabled, arg<bool>(inv, "enabled"));
        node->enabled = enabled;
        menus()->item_changed(*node);
        return Json();
    });
    reg("is_checked", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(node, check_item(inv));
        return Json(node->checked);
    });
    reg("set_checked", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(node, check_item(inv));
        CV_TRY(checked, arg<bool>(inv, "checked"));
        node->checked = checked;
        menus()->item_changed(*node);
        return Json();
    });
    reg("set_accelerator", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(node, target(inv));
        if (node->kind != ItemKind::MenuItem && node->kind != ItemKind::Check && node->kind != ItemKind::Icon)
            return err(fmt::format("menu|set_accelerator: menu item {} takes no accelerator", node->rid));
        CV_TRY(text, opt_arg<std::string>(inv, "accelerator"));
        if (text) {
            // Parsed before the node is touched, so a bad accelerator leaves the old one in force.
            auto accel = parse_accel(*text);
            if (!accel) return err("menu|set_accelerator: " + accel.error());
            node->accel = *accel;
        } else {
            node->accel.reset();
        }
        // Without an argument `text` is empty, so this clears the stored text just as the branch
        // above cleared `accel`.
        node->accelerator = std::move(text);
        menus()->item_changed(*node);
        return Json();
    });
    reg("set_icon", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(node, target(inv));
        if (node->kind != ItemKind::Icon) return err(fmt::format("menu item {} is not an Icon item", node->rid));
        CV_TRY(icon, opt_arg<uint64_t>(inv, "icon"));
        if (icon) {
            CV_TRY(found, image::find(*inv.app, *icon, "menu|set_icon"));
            node->icon = std::move(found);
        } else {
            // A call without `icon` takes the present icon off.
            node->icon.reset();
        }
        menus()->item_changed(*node);
        return Json();
    });
    reg("popup", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(node, container(inv));
        CV_TRY(window, window_arg(inv));
        CV_TRY(at, opt_arg<Json>(inv, "at"));
        // Stays empty when `at` is missing, and is passed on that way. When `at` is given, both
        // numbers are required.
        std::optional<std::pair<double, double>> point;
        if (at) {
            const Json* x = member(*at, "x");
            const Json* y = member(*at, "y");
            if (!x || !y || !x->is_number() || !y->is_number()) return err("menu|popup: `at` must be {x, y}");
            point = std::make_pair(x->get<double>(), y->get<double>());
        }
        // The limits for shown menus are applied when a menu is put on show; from then on
        // `insert_at` repeats the check for each place that shows it.
        CV_TRY_VOID(check_shown(*node, "menu|popup"));
        CV_TRY_VOID(menus()->popup(window, node, point));
        return Json();
    });
    reg("set_as_window_menu", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(node, container(inv));
        CV_TRY(window, window_arg(inv));
        CV_TRY_VOID(check_shown(*node, "menu|set_as_window_menu"));
        CV_TRY(previous, menus()->set_window_menu(window, node));
        return replaced(previous);
    });
    reg("set_as_app_menu", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(node, container(inv));
        CV_TRY_VOID(check_shown(*node, "menu|set_as_app_menu"));
        return replaced(menus()->set_app_menu(node));
    });
    // Menu roles of another desktop: accepted, nothing to do here.
    for (std::string_view name : {"set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp"})
        commands.register_body(kService, name, Pool::Caller, [](Invocation&) -> Expected<Json> { return Json(); });
}

}  // namespace

// Tells two failures apart: a rid the table does not hold, and a rid that belongs to another kind
// of resource, such as an image.
Expected<std::shared_ptr<Node>> find_menu(App& app, uint64_t rid, std::string_view command) {
    auto t = resources::table(app);
    if (!t || !t->contains(rid)) return err(resources::not_found(rid));
    auto handle = t->get<MenuHandle>(rid, resources::Kind::Menu);
    if (!handle) return err(fmt::format("{}: resource {} is not a menu or menu item", command, rid));
    return handle->node;
}

void install(ipc::PlatformCommands& commands, App& app, std::shared_ptr<gtk::GtkWindows> windows) {
    // Has to come before the commands are registered, since their bodies use `menus()` without
    // testing it for null.
    set_menus(std::make_unique<Menus>(app, std::move(windows)));
    install_commands(commands);
}

}  // namespace corvanta::menu
