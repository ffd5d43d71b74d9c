/*
 * Checks the permission catalogue, a map from service to its permissions, permission sets and
 * default set, against expected values written out by hand. The catalogue is built once and shared
 * by the tests, which look at its order, its counts, the rule that ties identifiers to commands,
 * the stored member lists and the fs and opener scopes. The last test joins it to the grant: it
 * expands a list of full identifiers through default sets, sets and permissions down to command
 * keys, and compares those keys and the opener scope with the tables of the grant.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "config/catalogue.hpp"
#include "config/permissions.hpp"

using namespace corvanta;

namespace {

const PermissionCatalogue& catalogue() {
    static const PermissionCatalogue c = build_permission_catalogue();
    return c;
}

// Keys come out in the map's own order and are not sorted here, so comparing the result with a
// list checks order as well as content.
template <class Map>
std::vector<std::string> keys_of(const Map& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
}

// Position of `id` in the iteration order of a map.
template <class Map>
size_t position(const Map& m, const std::string& id) {
    size_t i = 0;
    for (const auto& [k, v] : m) {
        if (k == id) return i;
        ++i;
    }
    // The failure is recorded without ending the test. The size of the map is returned, so a
    // missing left-hand identifier also fails the less-than check that uses it.
    ADD_FAILURE() << id << " missing";
    return i;
}

}  // namespace

TEST(PermissionCatalogue, ServicesInByteOrder) {
    EXPECT_EQ(keys_of(catalogue()),
              (std::vector<std::string>{"clipboard-manager", "core", "core:app", "core:event", "core:image",
                                        "core:menu", "core:path", "core:resources", "core:tray", "core:webview",
                                        "core:window", "deep-link", "dialog", "fs", "global-shortcut", "http", "log",
                                        "notification", "opener", "os", "process", "shell", "store"}));
}

TEST(PermissionCatalogue, CountsPerServiceAndInAll) {
    const std::map<std::string, size_t> expected = {
        {"clipboard-manager", 12}, {"core", 0},          {"core:app", 30},       {"core:event", 8},
        {"core:image", 10},        {"core:menu", 44},    {"core:path", 16},      {"core:resources", 2},
        {"core:tray", 24},         {"core:webview", 36}, {"core:window", 156},   {"deep-link", 8},
        {"dialog", 10},            {"fs", 140},          {"global-shortcut", 10}, {"http", 10},
        {"log", 2},                {"notification", 32}, {"opener", 7},          {"os", 16},
        {"process", 4},            {"shell", 10},        {"store", 28}};
    size_t permissions = 0, sets = 0, defaults = 0, scoped = 0;
    for (const auto& [key, m] : catalogue()) {
        // at() throws for a service that is not in the table, so an added service fails here and
        // not only in the totals.
        EXPECT_EQ(m.permissions.size(), expected.at(key)) << key;
        permissions += m.permissions.size();
        sets += m.permission_sets.size();
        if (key != "fs") {
            EXPECT_TRUE(m.permission_sets.empty()) << key;
        }
        EXPECT_FALSE(m.scope_schema.has_value()) << key;
        ASSERT_TRUE(m.default_set.has_value()) << key;
        EXPECT_EQ(m.default_set->identifier, "default");
        EXPECT_EQ(m.default_set->description, "");
        ++defaults;
        for (const auto& [id, p] : m.permissions) {
            EXPECT_EQ(p.identifier, id);
            EXPECT_FALSE(p.description.has_value()) << id;
            EXPECT_FALSE(p.scope_deny.has_value()) << id;
            scoped += p.scope_allow.has_value();
        }
        for (const auto& [id, s] : m.permission_sets) {
            EXPECT_EQ(s.identifier, id);
            EXPECT_EQ(s.description, "");
            EXPECT_EQ(s.members.size(), 2u) << id;
        }
    }
    EXPECT_EQ(permissions, 615u);
    EXPECT_EQ(sets, 151u);
    EXPECT_EQ(defaults, 23u);
    EXPECT_EQ(scoped, 76u);  // 72 directory scopes and 3 application scopes of fs, and opener's default URLs
    // An empty default set is still present, so has_value() holds above although the set grants
    // nothing.
    EXPECT_TRUE(catalogue().at("clipboard-manager").default_set->members.empty());
    EXPECT_TRUE(catalogue().at("global-shortcut").default_set->members.empty());
}

// Starts from the deny records and looks up the allow record for the same command. The pairs make
// up 2 x 262 = 524 of the 615 permissions; the other 91 are 86 of fs, the four dialog aliases and
// the one URL scope of opener.
TEST(PermissionCatalogue, NamingRuleHoldsForEveryCommandPair) {
    size_t pairs = 0;
    for (const auto& [key, m] : catalogue()) {
        for (const auto& [id, p] : m.permissions) {
            if (!id.starts_with("deny-") || p.denied_commands.size() != 1) continue;
            const std::string& command = p.denied_commands[0];
            // Leaves out records whose name does not follow from their command: deny-ask denies
            // "message", whose identifier would be deny-message.
            if (deny_permission_id(command) != id) continue;
            ++pairs;
            EXPECT_TRUE(p.allowed_commands.empty()) << id;  // empty, not absent
            EXPECT_FALSE(p.scope_allow.has_value()) << id;
            auto allow = m.permissions.find(allow_permission_id(command));
            ASSERT_NE(allow, m.permissions.end()) << key << " " << command;
            EXPECT_TRUE(allow->second.denied_commands.empty());
            EXPECT_FALSE(allow->second.scope_allow.has_value());
            // Two fs commands are allowed together with further ones, while their deny records
            // still name the single command.
            if (key == "fs" && command == "read_text_file_lines")
                EXPECT_EQ(allow->second.allowed_commands,
                          (std::vector<std::string>{"read_text_file_lines", "read_text_file_lines_next"}));
            else if (key == "fs" && command == "write_file")
                EXPECT_EQ(allow->second.allowed_commands, (std::vector<std::string>{"write_file", "open", "write"}));
            else
                EXPECT_EQ(allow->second.allowed_commands, std::vector<std::string>{command}) << key << " " << command;
        }
    }
    // 6+15+4+5+22+8+1+12+18+78+4+3+27+5+5+1+16+3+8+2+5+14 commands.
    EXPECT_EQ(pairs, 262u);
    EXPECT_EQ(allow_permission_id("set_as_windows_menu_for_nsapp"), "allow-set-as-windows-menu-for-nsapp");
    EXPECT_EQ(deny_permission_id("remove_at"), "deny-remove-at");
}

TEST(PermissionCatalogue, DefaultSetsInStoredOrder) {
    // The stored order is neither sorted nor the order of the services: core:path leads here,
    // though core:app comes before it in the catalogue. Comparing whole vectors means that sorting
    // the members would be noticed.
    EXPECT_EQ(catalogue().at("core").default_set->members,
              (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}));
    EXPECT_EQ(catalogue().at("core:event").default_set->members,
              (std::vector<std::string>{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
    EXPECT_EQ(catalogue().at("opener").default_set->members,
              (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
    EXPECT_EQ(catalogue().at("fs").default_set->members,
              (std::vector<std::string>{"create-app-specific-dirs", "read-app-specific-dirs-recursive",
                                        "deny-default"}));
    EXPECT_EQ(catalogue().at("shell").default_set->members, std::vector<std::string>{"allow-open"});
    EXPECT_EQ(catalogue().at("os").default_set->members.size(), 7u);
    EXPECT_EQ(catalogue().at("core:window").default_set->members.size(), 28u);
    EXPECT_EQ(catalogue().at("core:webview").default_set->members.size(), 4u);
    // Every member of every default set names something that exists.
    for (const auto& [key, m] : catalogue()) {
        for (const auto& member : m.default_set->members) {
            // The split is at the last colon: "core:path:default" gives "core:path" and "default".
            // A member without a colon, such as "allow-listen", has an empty service and belongs
            // to the service that lists it.
            auto [service, id] = split_full_identifier(member);
            const ServiceManifest& owner = service.empty() ? m : catalogue().at(std::string(service));
            // "default" stands for the default set, which has a field of its own; another
            // identifier may be a permission or a set, so both maps are searched.
            bool found = id == "default" ? owner.default_set.has_value()
                                         : owner.permissions.count(std::string(id)) + owner.permission_sets.count(std::string(id)) > 0;
            EXPECT_TRUE(found) << key << ": " << member;
        }
    }
    EXPECT_EQ(split_full_identifier("core:path:default"), (std::pair<std::string_view, std::string_view>{"core:path", "default"}));
}

// The hyphen (0x2D) sorts below every letter. So "scope-app-recursive" comes before
// "scope-appcache", and "scope-temp-recursive" before "scope-template", where a comparison that
// skips punctuation would decide otherwise.
TEST(PermissionCatalogue, ByteOrderOfIdentifiers) {
    const auto& menu = catalogue().at("core:menu").permissions;
    EXPECT_LT(position(menu, "allow-set-as-window-menu"), position(menu, "allow-set-as-windows-menu-for-nsapp"));
    const auto& tray = catalogue().at("core:tray").permissions;
    EXPECT_LT(position(tray, "allow-set-icon"), position(tray, "allow-set-icon-as-template"));
    EXPECT_LT(position(tray, "allow-set-icon-as-template"), position(tray, "allow-set-icon-with-as-template"));
    EXPECT_LT(position(tray, "allow-set-icon-with-as-template"), position(tray, "allow-set-menu"));
    const auto& fs = catalogue().at("fs");
    EXPECT_LT(position(fs.permissions, "scope-app-recursive"), position(fs.permissions, "scope-appcache"));
    EXPECT_LT(position(fs.permissions, "scope-temp-recursive"), position(fs.permissions, "scope-template"));
    EXPECT_LT(position(fs.permissions, "scope-temp-index"), position(fs.permissions, "scope-temp-recursive"));
    EXPECT_LT(position(fs.permissions, "scope-localdata"), position(fs.permissions, "scope-log"));
    EXPECT_LT(position(fs.permission_sets, "allow-app-write-recursive"), position(fs.permission_sets, "allow-appcache-meta"));
    EXPECT_EQ(fs.permissions.begin()->first, "allow-copy-file");
    EXPECT_EQ(fs.permissions.rbegin()->first, "write-files");
    EXPECT_EQ(fs.permission_sets.begin()->first, "allow-app-meta");
    EXPECT_EQ(fs.permission_sets.rbegin()->first, "deny-default");
}

TEST(PermissionCatalogue, FsScopesSetsAndStoredLists) {
    const auto& fs = catalogue().at("fs");
    // Collects the paths of a scope permission and checks its form on the way: each entry has the
    // one key "path", and the permission names no commands. scope_allow is dereferenced, so the
    // identifier has to be one that has a scope.
    auto paths = [&](const std::string& id) {
        std::vector<std::string> out;
        for (const auto& e : *fs.permissions.at(id).scope_allow) {
            EXPECT_EQ(e.size(), 1u);
            out.push_back(e.at("path").get<std::string>());
        }
        EXPECT_TRUE(fs.permissions.at(id).allowed_commands.empty());
        EXPECT_TRUE(fs.permissions.at(id).denied_commands.empty());
        return out;
    };
    EXPECT_EQ(paths("scope-download"), (std::vector<std::string>{"$DOWNLOAD", "$DOWNLOAD/*"}));
    EXPECT_EQ(paths("scope-download-index"), std::vector<std::string>{"$DOWNLOAD"});
    EXPECT_EQ(paths("scope-download-recursive"), (std::vector<std::string>{"$DOWNLOAD", "$DOWNLOAD/**"}));
    EXPECT_EQ(paths("scope-app-index"),
              (std::vector<std::string>{"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}));
    auto app = paths("scope-app");
    // Five application directories with two entries each, the directory and then its pattern, make
    // ten; index 9 is thus the pattern of the last one, $APPLOG.
    ASSERT_EQ(app.size(), 10u);
    EXPECT_EQ(app[0], "$APPCONFIG");
    EXPECT_EQ(app[1], "$APPCONFIG/*");
    EXPECT_EQ(app[9], "$APPLOG/*");
    EXPECT_EQ(paths("scope-app-recursive").back(), "$APPLOG/**");

    // The name tells the parts: "allow-download-read" joins the command list of read-all with
    // scope-download. "allow-app-meta" takes the index scope instead, and a name ending in
    // "write-recursive" joins write-all with the recursive scope.
    EXPECT_EQ(fs.permission_sets.at("allow-download-read").members,
              (std::vector<std::string>{"read-all", "scope-download"}));
    EXPECT_EQ(fs.permission_sets.at("allow-app-meta").members,
              (std::vector<std::string>{"read-meta", "scope-app-index"}));
    EXPECT_EQ(fs.permission_sets.at("allow-video-write-recursive").members,
              (std::vector<std::string>{"write-all", "scope-video-recursive"}));
    EXPECT_EQ(fs.permission_sets.at("deny-default").members,
              (std::vector<std::string>{"deny-webview-data-linux", "deny-webview-data-windows"}));
    // Members of fs sets are permissions and not further sets, so one step is enough to expand
    // such a set.
    for (const auto& [id, set] : fs.permission_sets)
        for (const auto& member : set.members) EXPECT_EQ(fs.permissions.count(member), 1u) << id << " " << member;

    EXPECT_EQ(fs.permissions.at("read-all").allowed_commands.size(), 14u);
    EXPECT_EQ(fs.permissions.at("read-files").allowed_commands.size(), 11u);
    EXPECT_EQ(fs.permissions.at("write-all").allowed_commands.size(), 10u);
    auto write_files = fs.permissions.at("write-files").allowed_commands;
    ASSERT_EQ(write_files.size(), 9u);
    EXPECT_EQ(write_files.front(), "create");
    EXPECT_EQ(write_files.back(), "write_text_file");
    EXPECT_EQ(fs.permissions.at("create-app-specific-dirs").allowed_commands,
              (std::vector<std::string>{"mkdir", "scope-app-index"}));
    EXPECT_EQ(fs.permissions.at("read-app-specific-dirs-recursive").allowed_commands.back(), "scope-app-recursive");
    // These three exist as identifiers only. deny-default names the last two, so dropping them
    // would leave its members pointing at nothing.
    for (const char* empty : {"scope", "deny-webview-data-linux", "deny-webview-data-windows"}) {
        const auto& p = fs.permissions.at(empty);
        EXPECT_TRUE(p.allowed_commands.empty() && p.denied_commands.empty() && !p.scope_allow) << empty;
    }
}

TEST(PermissionCatalogue, DialogAliasesAndOpenerDefaultUrls) {
    const auto& dialog = catalogue().at("dialog").permissions;
    // The aliases have no command of their own: allow and deny both work on "message", so denying
    // ask also denies the command behind confirm.
    for (const char* alias : {"allow-ask", "allow-confirm"})
        EXPECT_EQ(dialog.at(alias).allowed_commands, std::vector<std::string>{"message"});
    for (const char* alias : {"deny-ask", "deny-confirm"})
        EXPECT_EQ(dialog.at(alias).denied_commands, std::vector<std::string>{"message"});
    const auto& urls = catalogue().at("opener").permissions.at("allow-default-urls");
    EXPECT_TRUE(urls.allowed_commands.empty());
    ASSERT_TRUE(urls.scope_allow.has_value());
    EXPECT_EQ(ScopeValue(*urls.scope_allow).dump(),
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
}

// The grant was entered separately from the catalogue: resolving the capability "default"
// through the catalogue must give exactly the grant's keys and its opener scope.
TEST(PermissionCatalogue, CapabilityDefaultResolvesToTheGrant) {
    const std::vector<std::string> capability = {
        "core:default", "opener:default", "deep-link:default", "notification:default",
        "global-shortcut:allow-is-registered", "global-shortcut:allow-register", "global-shortcut:allow-unregister",
        "shell:allow-spawn", "shell:allow-kill"};
    // A set, because the same command key may be reached by more than one path. The opener scope
    // stays a list, as its order is compared too.
    std::set<std::string> keys;
    std::vector<ScopeValue> opener_scope;
    // A std::function with its type written out, since the lambda calls itself through member_of
    // until it arrives at single permissions.
    std::function<void(const std::string&, const std::string&)> expand = [&](const std::string& service,
                                                                             const std::string& id) {
        const ServiceManifest& m = catalogue().at(service);
        const PermissionSetRecord* set = id == "default" ? &*m.default_set : nullptr;
        if (!set && m.permission_sets.count(id)) set = &m.permission_sets.at(id);
        // "core:default" leads to "core:path:default" and so into another service, while
        // "allow-open-url" stays in the current one.
        auto member_of = [&](const std::string& member) {
            auto [s, i] = split_full_identifier(member);
            expand(s.empty() ? service : std::string(s), std::string(i));
        };
        if (set) {
            for (const auto& member : set->members) member_of(member);
            return;
        }
        const PermissionRecord& p = m.permissions.at(id);
        // Command keys use the service name without its "core:" start, which is five characters
        // long: "core:window" becomes "window". Other services keep their full name.
        std::string short_name = service.starts_with("core:") ? service.substr(5) : service;
        for (const auto& command : p.allowed_commands) keys.insert(command_key(short_name, command));
        // Scopes of other services are not gathered, so only the opener scope is compared with the
        // grant.
        if (p.scope_allow && service == "opener")
            opener_scope.insert(opener_scope.end(), p.scope_allow->begin(), p.scope_allow->end());
    };
    for (const auto& full : capability) {
        auto [service, id] = split_full_identifier(full);
        expand(std::string(service), std::string(id));
    }
    auto grant = build_permission_grant().value();
    auto granted = keys_of(grant.allow_table);
    EXPECT_EQ(keys, std::set<std::string>(granted.begin(), granted.end()));
    // A fixed number beside the comparison catches a key dropped from both sides at once.
    EXPECT_EQ(keys.size(), 116u);
    EXPECT_EQ(opener_scope, grant.scopes_by_service.at("opener").allow);
}
