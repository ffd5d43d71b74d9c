#include <gtest/gtest.h>

#include <set>

#include "config/context.hpp"
#include "config/permissions.hpp"

using namespace corvanta;

namespace {

const PermissionTables& tables() {
    static auto t = build_permission_tables("http://localhost:1420/").value();
    return *t;
}

// The grant's service name for a catalogue key ("core:window" -> "window").
std::string service_in_key(const std::string& catalogue_key) {
    return catalogue_key.starts_with("core:") ? catalogue_key.substr(5) : catalogue_key;
}

std::string gate(std::string_view command, std::string_view window, const CallOrigin& origin) {
    auto r = check_command(tables(), command, window, window, origin);
    return r ? "ok" : r.error();
}

}  // namespace

TEST(Wildcard, Matching) {
    struct Case {
        const char* pattern;
        const char* subject;
        bool match;
    };
    const Case cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main*", "main-2", true},
        {"*", "", true},
        {"m?in", "main", true},
        {"m?in", "min", false},
        {"https://*", "https://a/b/c?d", true},
        {"https://*", "https:/", false},
        {"https://*", " https://x", false},
        {"*.example/*", "a.b.example/x/y", true},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"**x", "yyx", true},
    };
    for (const auto& c : cases) {
        auto p = WildcardPattern::compile(c.pattern);
        ASSERT_TRUE(p) << c.pattern;
        EXPECT_EQ(p->matches(c.subject), c.match) << c.pattern << " vs " << c.subject;
    }
    EXPECT_FALSE(WildcardPattern::compile("bad\\"));
}

TEST(PermissionGate, CasesFromMainOverlayAndRemotePages) {
    const CallOrigin local = CallOrigin::local();
    const CallOrigin remote = CallOrigin::remote("https://evil.example");
    struct Case {
        const char* command;
        const char* window;
        CallOrigin origin;
        bool ok;
    };
    const Case cases[] = {
        {"plugin:window|title", "main", local, true},
        {"plugin:window|title", "meeting-overlay", local, false},
        {"plugin:event|listen", "meeting-overlay", local, true},
        {"plugin:event|unlisten", "meeting-overlay", local, true},
        {"plugin:event|emit", "meeting-overlay", local, false},
        {"plugin:event|emit_to", "meeting-overlay", local, false},
        {"plugin:event|listen", "meeting-overlay", remote, false},
        {"plugin:event|listen", "main", local, true},
        {"plugin:window|set_title", "main", local, false},
        {"plugin:Window|title", "main", local, false},
        {"plugin:window|Title", "main", local, false},
        {"plugin:window", "main", local, false},
        {"plugin:window|title ", "main", local, false},
        {"plugin:clipboard-manager|read_text", "main", local, false},
        {"plugin:fs|read_file", "main", local, false},
        {"plugin:shell|spawn", "main", local, true},
        {"plugin:shell|execute", "main", local, false},
        {"plugin:window|title", "other-window", local, false},
        {"vad_native_start", "meeting-overlay", local, true},
        {"vad_native_start", "main", remote, false},
        {"vad_native_start", "main", CallOrigin::remote("null"), false},
        {"plugin:window|title", "main", remote, false},
        {"plugin:channel|fetch", "meeting-overlay", remote, true},
        {"plugin:channel|fetch", "anything", local, true},
    };
    for (const auto& c : cases) {
        std::string expected = c.ok ? "ok" : "Command " + std::string(c.command) + " not allowed by ACL";
        EXPECT_EQ(gate(c.command, c.window, c.origin), expected)
            << c.command << " from " << c.window << (c.origin.kind == CallerOrigin::Remote ? " (remote)" : "");
    }
}

TEST(PermissionGate, GrantedPlatformCommandCarriesItsEntries) {
    auto r = check_command(tables(), "plugin:window|title", "main", "main", CallOrigin::local());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->entries.size(), 1u);
    EXPECT_EQ(r->entries[0]->window_labels[0].text(), "main");
    auto sys = check_command(tables(), "get_app_version", "main", "main", CallOrigin::local());
    ASSERT_TRUE(sys);
    EXPECT_TRUE(sys->entries.empty());
    // spawn passes, with no scope for the shell service.
    auto spawn = check_command(tables(), "plugin:shell|spawn", "main", "main", CallOrigin::local());
    ASSERT_TRUE(spawn);
    EXPECT_TRUE(command_scopes_for_call(*tables().grant, spawn->entries).empty());
    EXPECT_EQ(service_scope(*tables().grant, "shell"), nullptr);
}

TEST(PermissionGate, EveryCatalogueCommandFromEveryWindow) {
    const std::set<std::string> overlay = {"plugin:event|listen", "plugin:event|unlisten"};
    size_t granted_from_main = 0, commands = 0;
    for (const auto& [key, manifest] : *tables().catalogue) {
        for (const auto& [id, permission] : manifest.permissions) {
            if (!id.starts_with("allow-") || permission.allowed_commands.size() != 1) continue;
            const std::string& command = permission.allowed_commands[0];
            if (allow_permission_id(command) != id) continue;  // aliases such as allow-ask
            std::string name = command_key(service_in_key(key), command);
            ++commands;
            bool in_grant = tables().grant->allow_table.count(name) > 0;
            bool main_ok = platform_command_allowed(tables(), name, "main", CallerOrigin::Local);
            EXPECT_EQ(main_ok, in_grant) << name;
            granted_from_main += main_ok;
            EXPECT_EQ(platform_command_allowed(tables(), name, "meeting-overlay", CallerOrigin::Local),
                      overlay.count(name) > 0)
                << name;
            EXPECT_FALSE(platform_command_allowed(tables(), name, "main", CallerOrigin::Remote)) << name;
            EXPECT_FALSE(platform_command_allowed(tables(), name, "meeting-overlay", CallerOrigin::Remote)) << name;
        }
    }
    EXPECT_EQ(granted_from_main, 116u);
    EXPECT_EQ(granted_from_main, tables().grant->allow_table.size());
    EXPECT_GT(commands, granted_from_main);
}

TEST(PermissionGrant, ShapeOfTheBuiltInGrant) {
    const PermissionGrant& g = *tables().grant;
    EXPECT_EQ(g.allow_table.size(), 116u);
    EXPECT_TRUE(g.deny_table.empty());
    EXPECT_TRUE(g.scopes_by_id.empty());
    EXPECT_FALSE(g.app_commands_gated);
    std::set<std::string> services;
    size_t entries = 0;
    for (const auto& [key, list] : g.allow_table) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        services.insert(key.substr(7, key.find('|') - 7));
        ASSERT_FALSE(list.empty()) << key;
        entries += list.size();
        // The first entry of every key is the main window's, local, with no scope.
        EXPECT_EQ(list[0].required_origin, CallerOrigin::Local) << key;
        ASSERT_EQ(list[0].window_labels.size(), 1u);
        EXPECT_EQ(list[0].window_labels[0].text(), "main") << key;
        EXPECT_TRUE(list[0].webview_labels.empty());
        EXPECT_FALSE(list[0].scope_ref.has_value());
        if (list.size() > 1) {
            EXPECT_TRUE(key == "plugin:event|listen" || key == "plugin:event|unlisten") << key;
            ASSERT_EQ(list.size(), 2u);
            EXPECT_EQ(list[1].required_origin, CallerOrigin::Local);
            ASSERT_EQ(list[1].window_labels.size(), 1u);
            EXPECT_EQ(list[1].window_labels[0].text(), "meeting-overlay");
            EXPECT_TRUE(list[1].webview_labels.empty());
            EXPECT_FALSE(list[1].scope_ref.has_value());
        }
    }
    EXPECT_EQ(services.size(), 14u);
    EXPECT_EQ(entries, 118u);
    ASSERT_EQ(g.scopes_by_service.size(), 1u);
    const ScopeRecord* opener = service_scope(g, "opener");
    ASSERT_NE(opener, nullptr);
    EXPECT_EQ(ScopeValue(opener->allow).dump(),
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
    EXPECT_TRUE(opener->deny.empty());
}

TEST(PermissionGrant, DenyTableRemoteEntriesAndScopeReferences) {
    // A grant of our own, for paths the built-in data never reaches.
    PermissionGrant g;
    GrantEntry local;
    local.window_labels.push_back(WildcardPattern::compile("main").value());
    local.scope_ref = 7;
    GrantEntry remote;
    remote.required_origin = CallerOrigin::Remote;
    remote.remote_url = std::make_shared<const WildcardPattern>(WildcardPattern::compile("https://*.trusted.example").value());
    remote.webview_labels.push_back(WildcardPattern::compile("web-*").value());
    g.allow_table["plugin:x|a"] = {local, remote};
    g.allow_table["plugin:x|b"] = {local};
    g.deny_table["plugin:x|b"] = {local};
    g.scopes_by_id[7] = ScopeRecord{{ScopeValue{{"url", "https://only.example/*"}}}, {}};
    PermissionTables t{std::make_shared<const PermissionGrant>(g), nullptr, {}};

    EXPECT_TRUE(check_command(t, "plugin:x|a", "main", "main", CallOrigin::local()));
    EXPECT_EQ(check_command(t, "plugin:x|b", "main", "main", CallOrigin::local()).error(),
              "Command plugin:x|b not allowed by ACL");
    // The remote entry admits by webview label and page URL, and only remote calls.
    auto r = check_command(t, "plugin:x|a", "other", "web-1", CallOrigin::remote("https://app.trusted.example"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->entries.size(), 1u);
    EXPECT_EQ(r->entries[0]->required_origin, CallerOrigin::Remote);
    EXPECT_FALSE(check_command(t, "plugin:x|a", "other", "web-1", CallOrigin::remote("https://evil.example")));
    EXPECT_FALSE(check_command(t, "plugin:x|a", "other", "web-1", CallOrigin::local()));
    // A remote entry does not open system commands (none names them).
    EXPECT_FALSE(check_command(t, "meeting_test", "main", "web-1", CallOrigin::remote("https://app.trusted.example")));

    // Command scopes come before the global scope; here they are the only allow entries.
    auto granted = check_command(t, "plugin:x|a", "main", "main", CallOrigin::local());
    ASSERT_TRUE(granted);
    auto scopes = command_scopes_for_call(*t.grant, granted->entries);
    ASSERT_EQ(scopes.size(), 1u);
    EXPECT_TRUE(check_opener_url(t, granted->entries, "https://only.example/page"));
    EXPECT_EQ(check_opener_url(t, granted->entries, "https://other.example/").error(),
              "Not allowed to open url https://other.example/");
    // A deny entry wins over an allow entry.
    g.scopes_by_service["opener"] = ScopeRecord{{ScopeValue{{"url", "https://*"}}},
                                                {ScopeValue{{"url", "https://blocked.example/*"}}}};
    PermissionTables t2{std::make_shared<const PermissionGrant>(g), nullptr, {}};
    EXPECT_TRUE(opener_url_allowed(t2, "https://fine.example/"));
    EXPECT_FALSE(opener_url_allowed(t2, "https://blocked.example/x"));
}

TEST(PermissionGate, OriginClassification) {
    struct Case {
        const char* origin;
        CallerOrigin kind;
    };
    const Case cases[] = {
        {"http://localhost:1420", CallerOrigin::Local},
        {"http://localhost:1420/", CallerOrigin::Local},
        {"http://localhost:1420/meeting-overlay.html?a#b", CallerOrigin::Local},
        {"http://LOCALHOST:1420", CallerOrigin::Local},
        {"HTTP://localhost:1420", CallerOrigin::Local},
        {"nuvik-asset://localhost", CallerOrigin::Local},
        {"nuvik-asset://localhost/index.html", CallerOrigin::Local},
        {"http://localhost:1421", CallerOrigin::Remote},
        {"http://localhost", CallerOrigin::Remote},
        {"https://localhost:1420", CallerOrigin::Remote},
        {"http://127.0.0.1:1420", CallerOrigin::Remote},
        {"http://[::1]:1420", CallerOrigin::Remote},
        {"http://localhost:1420@evil.example", CallerOrigin::Remote},
        {"http://user@localhost:1420", CallerOrigin::Remote},
        {"http://localhost:1420.evil.example", CallerOrigin::Remote},
        {"http://localhost.evil.example:1420", CallerOrigin::Remote},
        {"http://evil.example/http://localhost:1420", CallerOrigin::Remote},
        {"nuvik-asset://evil.example", CallerOrigin::Remote},
        {"about:blank", CallerOrigin::Remote},
        {"data:text/html,hi", CallerOrigin::Remote},
        {"null", CallerOrigin::Remote},
        {"", CallerOrigin::Remote},
    };
    auto rules = OriginRules::from_interface_origin("http://localhost:1420/").value();
    rules.own_origins = {{"nuvik-asset", "localhost"}};
    for (const auto& c : cases) {
        auto o = classify_origin(rules, c.origin);
        EXPECT_EQ(o.kind, c.kind) << c.origin;
        if (o.kind == CallerOrigin::Remote) {
            EXPECT_EQ(o.url, c.origin);
        }
    }
    // Own schemes count whatever the host.
    rules.own_schemes = {"nuvik-asset"};
    EXPECT_EQ(classify_origin(rules, "nuvik-asset://evil.example").kind, CallerOrigin::Local);
    // The configured origin is the one trusted: with a test origin the built-in one is remote.
    auto test_rules = OriginRules::from_interface_origin("http://127.0.0.1:40555").value();
    EXPECT_EQ(classify_origin(test_rules, "http://127.0.0.1:40555").kind, CallerOrigin::Local);
    EXPECT_EQ(classify_origin(test_rules, "http://localhost:1420").kind, CallerOrigin::Remote);
    // The default port of the scheme is the same origin written either way.
    auto default_port = OriginRules::from_interface_origin("https://app.example/").value();
    EXPECT_EQ(classify_origin(default_port, "https://app.example:443").kind, CallerOrigin::Local);
    EXPECT_FALSE(OriginRules::from_interface_origin("localhost:1420"));
}

TEST(PermissionGate, OpenerScope) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.com/x", true},
        {"http://x", true},
        {"mailto:a@b", true},
        {"tel:+1", true},
        {"https://", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://x", false},
        {" https://x", false},
        {"HTTPS://x", false},
        {"https:x", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = check_opener_url(tables(), {}, c.url);
        EXPECT_EQ(r.ok(), c.allowed) << c.url;
        if (!c.allowed) {
            EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + c.url);
        }
        EXPECT_EQ(opener_url_allowed(tables(), c.url), c.allowed) << c.url;
    }
}
