// The walks of a menu graph: a long chain is released and walked without recursion, and a graph
// whose menus share submenus is walked once per node however many paths it stands for.
#include <gtest/gtest.h>

#include <memory>

#include "shell/gtk/menu_widgets.hpp"

namespace corvanta::menu {
namespace {

std::shared_ptr<Node> container(std::vector<std::shared_ptr<Node>> items) {
    auto n = std::make_shared<Node>();
    n->kind = ItemKind::Submenu;
    n->items = std::move(items);
    return n;
}

TEST(MenuGraph, AMillionLevelChainIsWalkedAndReleasedWithoutRecursion) {
    auto leaf = std::make_shared<Node>();
    const Node* bottom = leaf.get();
    std::shared_ptr<Node> top = container({leaf});
    leaf.reset();
    for (int i = 0; i < 1'000'000; ++i) top = container({top});
    EXPECT_TRUE(contains(*top, bottom));
    EXPECT_FALSE(contains(*top->items[0], top.get()));
    EXPECT_EQ(levels(*top), 1'000'001);
    EXPECT_EQ(shown_items(*top), kMaxShownItems + 1);
    EXPECT_FALSE(check_levels(*top, "test"));
    top.reset();  // a recursive release would overflow the stack here
}

TEST(MenuGraph, SharedSubmenusAreCountedWithRepeatsButVisitedOnce) {
    auto leaf = std::make_shared<Node>();
    auto n = container({leaf});
    std::vector<std::shared_ptr<Node>> made{n};
    for (int i = 0; i < 30; ++i) {  // 4^30 paths
        n = container({n, n, n, n});
        made.push_back(n);
    }
    EXPECT_FALSE(contains(*n, nullptr));
    EXPECT_TRUE(contains(*n, leaf.get()));
    EXPECT_EQ(levels(*n), 31);
    EXPECT_EQ(shown_items(*made[0]), 1u);
    EXPECT_EQ(shown_items(*made[1]), 8u);    // 4 submenus, each with its item
    uint64_t expected = 1;
    for (int i = 1; i <= 5; ++i) expected = 4 * (1 + expected);
    EXPECT_EQ(shown_items(*made[5]), expected);
    EXPECT_EQ(shown_items(*n), kMaxShownItems + 1);
    auto shown = check_shown(*n, "menu|popup");
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "menu|popup: the menu would show more than 8192 items, counted through its submenus");
    EXPECT_TRUE(check_shown(*made[5], "menu|popup"));
    EXPECT_TRUE(check_levels(*n, "menu|new"));
}

}  // namespace
}  // namespace corvanta::menu
