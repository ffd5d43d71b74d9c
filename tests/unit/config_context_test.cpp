#include <gtest/gtest.h>

#include <cstdlib>

#include "config/context.hpp"
#include "config/icon.hpp"
#include "tests/support/scoped_env.hpp"

using namespace corvanta;

namespace {

const ApplicationContext& context() {
    static const ApplicationContext ctx = std::move(build_application_context(nullptr)).value();
    return ctx;
}

using corvanta::test_support::ScopedEnv;

}  // namespace

TEST(ConfigContext, IdentityAndPackage) {
    const auto& c = context().configuration;
    EXPECT_EQ(c.product_name, "Nuvik");
    EXPECT_EQ(c.version, "1.4.0");
    EXPECT_EQ(c.identifier, "com.corvanta.desktop");
    const auto& p = context().package;
    EXPECT_EQ(p.display_name, "Nuvik");
    EXPECT_EQ(p.version, (SemVer{1, 4, 0, "", ""}));
    EXPECT_EQ(p.version.to_string(), "1.4.0");
    EXPECT_EQ(p.description, "Corvanta AI Desktop Application");
    EXPECT_FALSE(p.authors.empty());
    EXPECT_EQ(p.package_name, "nuvik");
    EXPECT_TRUE(context().configuration_dir.has_value());
    EXPECT_FALSE(context().app_icon.has_value());
    EXPECT_FALSE(context().global_api_scripts.has_value());
    EXPECT_FALSE(c.gtk_app_id);
    EXPECT_TRUE(c.service_settings.empty());
    EXPECT_EQ(c.service_settings.count("opener"), 0u);
}

TEST(ConfigContext, MainWindowDiffersFromShellDefaultsOnlyWhereStated) {
    const auto& windows = context().configuration.windows;
    ASSERT_EQ(windows.size(), 1u);
    WindowConfig expected;  // the shell's values for absent keys
    EXPECT_EQ(expected.label, "main");
    EXPECT_EQ(expected.url, "index.html");
    EXPECT_EQ(expected.width, 800);
    EXPECT_EQ(expected.height, 600);
    EXPECT_FALSE(expected.center);
    expected.title = "Nuvik";
    expected.width = 1200;
    expected.height = 800;
    expected.center = true;
    EXPECT_EQ(windows[0], expected);
    EXPECT_TRUE(windows[0].create);
    EXPECT_TRUE(windows[0].resizable && windows[0].maximizable && windows[0].closable && windows[0].shadow);
    EXPECT_FALSE(windows[0].transparent || windows[0].fullscreen || windows[0].always_on_top);
    EXPECT_FALSE(windows[0].devtools.has_value());
    EXPECT_EQ(windows[0].title_bar_style, TitleBarStyle::Visible);
    EXPECT_EQ(windows[0].scroll_bar_style, ScrollBarStyle::Default);
}

TEST(ConfigContext, SecurityPolicyIsExact) {
    const auto& s = context().configuration.security;
    ASSERT_TRUE(s.content_security_policy.has_value());
    const std::string expected =
        "default-src 'self' asset: http: https: data:; "
        "media-src 'self' data: mediastream: blob: http: https:; "
        "connect-src 'self' asset: ipc: http: https: wss: " CORVANTA_CSP_CHAT_ORIGIN "; "
        "script-src 'self' 'unsafe-inline' 'unsafe-eval'; "
        "style-src 'self' 'unsafe-inline'; "
        "font-src 'self' data:; "
        "img-src 'self' data: blob: https: 'unsafe-inline'";
    EXPECT_EQ(*s.content_security_policy, expected);
    EXPECT_TRUE(std::string_view(CORVANTA_CSP_CHAT_ORIGIN).starts_with("https://"));
    EXPECT_FALSE(s.development_content_security_policy.has_value());
    ASSERT_TRUE(std::holds_alternative<bool>(s.csp_modification));
    EXPECT_TRUE(std::get<bool>(s.csp_modification));
    EXPECT_FALSE(s.freeze_prototype);
    EXPECT_FALSE(s.asset_protocol_enabled);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(s.asset_protocol_paths));
    EXPECT_TRUE(std::get<std::vector<std::string>>(s.asset_protocol_paths).empty());
    EXPECT_EQ(s.pattern, SecurityPattern::Brownfield);
    EXPECT_EQ(s.capabilities, std::vector<CapabilityRef>{CapabilityRef{"default"}});
    EXPECT_FALSE(s.headers.has_value());
}

TEST(ConfigContext, TrayOriginDirectoryAndBundle) {
    const auto& c = context().configuration;
    ASSERT_TRUE(c.tray_icon.has_value());
    EXPECT_FALSE(c.tray_icon->id.has_value());
    EXPECT_EQ(c.tray_icon->icon_path, "icons/icon.png");
    EXPECT_FALSE(c.tray_icon->icon_as_template);
    EXPECT_TRUE(c.tray_icon->menu_on_left_click);
    EXPECT_FALSE(c.tray_icon->title.has_value());
    EXPECT_EQ(c.tray_icon->tooltip, "Nuvik");

    ASSERT_TRUE(c.development_origin.has_value());
    EXPECT_EQ(c.development_origin->serialize(), "http://localhost:1420/");
    EXPECT_EQ(c.development_origin->serialize().size(), 22u);
    EXPECT_EQ(c.interface_dir, std::filesystem::path("../dist"));

    EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/icon.png", "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(c.bundle.external_bin, std::vector<std::string>{"binaries/corvanta-monitor"});
    EXPECT_EQ(c.bundle.minimum_macos_version, "10.13");
    EXPECT_EQ(c.bundle.minimum_ios_version, "14.0");
    EXPECT_EQ(c.bundle.release, "1");
    EXPECT_EQ(c.bundle.disk_image.window_width, 660u);
    EXPECT_EQ(c.bundle.disk_image.window_height, 400u);
    EXPECT_EQ(c.bundle.disk_image.app_position, (DiskImagePosition{180, 170}));
    EXPECT_EQ(c.bundle.disk_image.applications_link_position, (DiskImagePosition{480, 170}));
}

TEST(ConfigContext, IconIsStaticSharedAndHasTransparentCorners) {
    const auto& ctx = context();
    ASSERT_TRUE(ctx.window_icon && ctx.tray_image);
    EXPECT_EQ(ctx.window_icon->width, 1024u);
    EXPECT_EQ(ctx.window_icon->height, 1024u);
    EXPECT_EQ(ctx.window_icon->rgba.size(), 4194304u);
    EXPECT_EQ(ctx.window_icon->rgba.data(), ctx.tray_image->rgba.data());
    EXPECT_EQ(ctx.tray_image->rgba.size(), 4194304u);
    EXPECT_EQ(ctx.window_icon->rgba.data(), app_icon_rgba().data());
    auto alpha = [&](uint32_t x, uint32_t y) { return ctx.window_icon->rgba[(y * 1024u + x) * 4 + 3]; };
    for (auto [x, y] : {std::pair{0u, 0u}, {1023u, 0u}, {0u, 1023u}, {1023u, 1023u}}) EXPECT_EQ(alpha(x, y), 0);
    // A real picture, not an empty buffer: opaque in the middle.
    EXPECT_EQ(alpha(512, 512), 255);
    EXPECT_EQ(alpha(200, 512), 255);
}

TEST(ConfigContext, SemVerParsing) {
    struct Case {
        const char* text;
        bool ok;
        SemVer value;
    };
    const Case cases[] = {
        {"1.4.0", true, {1, 4, 0, "", ""}},
        {"0.0.1-alpha.1+build.5", true, {0, 0, 1, "alpha.1", "build.5"}},
        {"10.20.30-rc-1", true, {10, 20, 30, "rc-1", ""}},
        {"1.0.0+0001", true, {1, 0, 0, "", "0001"}},  // leading zeros are fine in build metadata
        {"1.4", false, {}},
        {"1.4.0.1", false, {}},
        {"01.4.0", false, {}},
        {"1.4.0-", false, {}},
        {"1.4.0-01", false, {}},
        {"1.4.0+", false, {}},
        {"1.4.0-a..b", false, {}},
        {"1.4.0 ", false, {}},
        {"v1.4.0", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        auto v = parse_semver(c.text);
        EXPECT_EQ(v.ok(), c.ok) << c.text;
        if (v && c.ok) {
            EXPECT_EQ(*v, c.value) << c.text;
        }
    }
}

TEST(ConfigContext, WindowPageUrls) {
    EXPECT_EQ(resolve_window_url("http://localhost:1420/", "index.html"), "http://localhost:1420/");
    EXPECT_EQ(resolve_window_url("http://localhost:1420/", "meeting-overlay.html"),
              "http://localhost:1420/meeting-overlay.html");
    EXPECT_EQ(resolve_window_url("http://127.0.0.1:5173", "meeting-overlay.html"),
              "http://127.0.0.1:5173/meeting-overlay.html");
    EXPECT_EQ(resolve_window_url("http://localhost:1420/", "/a/../b.html?x#y"), "http://localhost:1420/b.html?x#y");
}

TEST(ConfigContext, ShellViewOfTheBuiltInConfiguration) {
    ScopedEnv env("CORVANTA_INTERFACE_ORIGIN", nullptr);
    auto built = build_generated_context();
    ASSERT_TRUE(built) << built.error();
    const AppConfig& a = **built;
    ASSERT_TRUE(a.context);
    EXPECT_EQ(a.product_name, "Nuvik");
    EXPECT_EQ(a.version, "1.4.0");
    EXPECT_EQ(a.identifier, "com.corvanta.desktop");
    EXPECT_FALSE(a.gtk_app_id);
    EXPECT_EQ(a.windows, a.context->configuration.windows);
    ASSERT_TRUE(a.tray.has_value());
    EXPECT_EQ(a.tray->id, "main");  // no id in the entry: the shell names it "main"
    EXPECT_EQ(a.tray->tooltip, "Nuvik");
    EXPECT_TRUE(a.tray->menu_on_left_click);
    ASSERT_TRUE(a.app_icon);
    EXPECT_TRUE(a.app_icon->rgba.empty());
    EXPECT_EQ(a.app_icon->pixels().data(), a.context->window_icon->rgba.data());
    EXPECT_EQ(a.app_icon->pixels().size(), 4194304u);
    EXPECT_EQ(a.csp, *a.context->configuration.security.content_security_policy);
    EXPECT_FALSE(a.freeze_prototype);
    EXPECT_EQ(a.pattern, "brownfield");
    EXPECT_EQ(a.interface_origin, "http://localhost:1420/");
    EXPECT_EQ(a.interface_dir, "../dist");
    EXPECT_EQ(a.external_bin, std::vector<std::string>{"binaries/corvanta-monitor"});
    ASSERT_TRUE(a.permissions);
    EXPECT_EQ(a.permissions->grant, a.context->grant);
    EXPECT_EQ(a.permissions->catalogue, a.context->catalogue);
    EXPECT_EQ(a.permissions->origins.interface_port, 1420);
}

TEST(ConfigContext, InterfaceOriginOverrideReachesViewAndGateButNotTheRecord) {
    ScopedEnv env("CORVANTA_INTERFACE_ORIGIN", "http://127.0.0.1:40123");
    auto built = build_generated_context();
    ASSERT_TRUE(built) << built.error();
    const AppConfig& a = **built;
    EXPECT_EQ(a.interface_origin, "http://127.0.0.1:40123/");
    EXPECT_EQ(a.context->configuration.development_origin->serialize(), "http://localhost:1420/");
    EXPECT_EQ(classify_origin(a.permissions->origins, "http://127.0.0.1:40123").kind, CallerOrigin::Local);
    EXPECT_EQ(classify_origin(a.permissions->origins, "http://localhost:1420").kind, CallerOrigin::Remote);
}

TEST(ConfigContext, MalformedOriginOverrideFailsTheBuild) {
    ScopedEnv env("CORVANTA_INTERFACE_ORIGIN", "not a url");
    auto built = build_generated_context();
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().find("invalid interface origin"), std::string::npos);
}
