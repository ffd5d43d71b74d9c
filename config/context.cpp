/*
 * Assembles the application's built-in settings and turns them into the configuration used at run
 * time. build_application_context fills an ApplicationContext with constants, assets, the
 * permission catalogue and the grant; make_app_config then flattens it into an immutable
 * AppConfig, which shares ownership of the context. build_generated_context runs both in that
 * order, with empty assets and the interface origin taken from the environment or the built-in
 * value. Failures come back through Expected.
 */
#include "config/context.hpp"

#include <cstdlib>

#include "config/icon.hpp"

#ifndef CORVANTA_CSP_CHAT_ORIGIN
// A build can define this macro itself. The value must be a string literal, since it is joined to
// the connect-src text by literal concatenation.
#define CORVANTA_CSP_CHAT_ORIGIN "https://api.openai.com"
#endif
#ifndef CORVANTA_CONFIG_DIR
#define CORVANTA_CONFIG_DIR "config"
#endif

namespace corvanta {

namespace {

constexpr std::string_view kAuthors = "Corvanta";
constexpr std::string_view kDescription = "Corvanta AI Desktop Application";
constexpr std::string_view kPackageName = "nuvik";

// One directive per element, without a closing semicolon, because built_in_content_security_policy
// inserts the separators.
constexpr std::string_view kCspDirectives[] = {
    "default-src 'self' asset: http: https: data:",
    "media-src 'self' data: mediastream: blob: http: https:",
    "connect-src 'self' asset: ipc: http: https: wss: " CORVANTA_CSP_CHAT_ORIGIN,
    "script-src 'self' 'unsafe-inline' 'unsafe-eval'",
    "style-src 'self' 'unsafe-inline'",
    "font-src 'self' data:",
    "img-src 'self' data: blob: https: 'unsafe-inline'",
};

WindowConfig main_window() {
    WindowConfig w;
    w.label = "main";
    w.create = true;
    w.url = "index.html";
    w.title = std::string(kProductName);
    w.width = 1200;
    w.height = 800;
    w.center = true;
    // Every other option keeps the shell's value for an absent key.
    return w;
}

SecurityPolicy security_policy() {
    SecurityPolicy s;
    s.content_security_policy = built_in_content_security_policy();
    s.csp_modification = true;  // closes every directive: the policy is attached as written
    s.freeze_prototype = false;
    s.asset_protocol_enabled = false;
    // An empty list that is present, as opposed to an absent one.
    s.asset_protocol_paths = std::vector<std::string>{};
    s.pattern = SecurityPattern::Brownfield;
    s.capabilities = {CapabilityRef{"default"}};
    return s;
}

// No id is assigned here; tray_view supplies "main" when the entry has none.
TrayIconEntry tray_entry() {
    TrayIconEntry t;
    t.icon_path = "icons/icon.png";
    t.tooltip = std::string(kProductName);
    t.icon_as_template = false;
    t.menu_on_left_click = true;
    return t;
}

// The icon paths are written out again as one string in make_app_config, so a change to this list
// has to be made there too.
PackagingEntries packaging_entries() {
    PackagingEntries b;
    b.icons = {"icons/icon.png", "icons/icon.icns", "icons/icon.ico"};
    b.external_bin = std::vector<std::string>{"binaries/corvanta-monitor"};
    b.release = "1";
    b.minimum_macos_version = "10.13";
    b.minimum_ios_version = "14.0";
    b.disk_image = DiskImageLayout{660, 400, {180, 170}, {480, 170}};
    return b;
}

TrayConfig tray_view(const TrayIconEntry& entry) {
    TrayConfig t;
    t.id = entry.id.value_or("main");
    t.icon_path = entry.icon_path.string();
    t.menu_on_left_click = entry.menu_on_left_click;
    t.tooltip = entry.tooltip;
    t.icon_as_template = entry.icon_as_template;
    t.title = entry.title;
    return t;
}

}  // namespace

// Puts "; " before each directive except the first, so the text neither starts nor ends with a
// separator.
std::string built_in_content_security_policy() {
    std::string policy;
    for (std::string_view directive : kCspDirectives) {
        if (!policy.empty()) policy += "; ";
        policy += directive;
    }
    return policy;
}

// A variable that is set but empty counts as unset. The value gets a trailing slash here but is
// not checked; make_app_config parses it and reports a bad one.
std::string interface_origin_setting() {
    if (const char* v = std::getenv("CORVANTA_INTERFACE_ORIGIN"); v && *v) {
        std::string origin = v;
        if (origin.back() != '/') origin += '/';
        return origin;
    }
    return std::string(kBuiltInInterfaceOrigin);
}

// The main page maps to the bare root. Any other page loses its leading slashes first, since the
// root already ends in one: "/a.html" and "a.html" give the same result.
std::string resolve_window_url(std::string_view interface_origin, std::string_view page) {
    std::string root(interface_origin);
    if (root.empty() || root.back() != '/') root += '/';
    if (page == "index.html") return root;
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    auto joined = url::parse(root + std::string(page));
    // When the joined text does not parse, it is returned unparsed, so the caller gets a string in
    // either case.
    return joined ? joined->serialize() : root + std::string(page);
}

// Takes ownership of the assets. Parsing the origin, parsing the version and building the grant
// can fail, and each goes through CV_TRY.
Expected<ApplicationContext> build_application_context(std::unique_ptr<const AssetProvider> assets) {
    ApplicationContext ctx;
    BuiltInConfiguration& c = ctx.configuration;
    c.product_name = std::string(kProductName);
    c.version = std::string(kVersionText);
    c.identifier = std::string(kIdentifier);
    c.windows = {main_window()};
    c.security = security_policy();
    c.tray_icon = tray_entry();
    c.gtk_app_id = false;
    CV_TRY(origin, url::parse(kBuiltInInterfaceOrigin));
    c.development_origin = std::move(origin);
    c.interface_dir = std::filesystem::path("../dist");
    c.bundle = packaging_entries();

    // Replaces a null provider, so that ctx.assets always points to an object.
    ctx.assets = assets ? std::move(assets) : std::make_unique<const EmptyAssets>();

    ctx.package.display_name = std::string(kProductName);
    CV_TRY(version, parse_semver(std::string(kVersionText)));
    ctx.package.version = std::move(version);
    ctx.package.authors = kAuthors;
    ctx.package.description = kDescription;
    ctx.package.package_name = kPackageName;

    ctx.configuration_dir = std::filesystem::path(CORVANTA_CONFIG_DIR);
    // Held as shared and const, so that the permission tables made later can refer to the same
    // catalogue without a copy.
    ctx.catalogue = std::make_shared<const PermissionCatalogue>(build_permission_catalogue());
    CV_TRY(grant, build_permission_grant());
    ctx.grant = std::make_shared<const PermissionGrant>(std::move(grant));

    // Both images refer to the same static pixels.
    IconImage icon{app_icon_rgba(), kAppIconSize, kAppIconSize};
    ctx.window_icon = icon;
    ctx.tray_image = icon;
    return ctx;
}

// The context must not be null, as it is dereferenced at once. Absent optional settings become
// empty values in the result.
Expected<std::shared_ptr<const AppConfig>> make_app_config(std::shared_ptr<const ApplicationContext> context,
                                                           std::string_view interface_origin) {
    const BuiltInConfiguration& c = context->configuration;
    auto config = std::make_shared<AppConfig>();
    config->product_name = c.product_name.value_or("");
    config->version = c.version;
    config->identifier = c.identifier;
    config->gtk_app_id = c.gtk_app_id;
    config->windows = c.windows;
    if (c.tray_icon) config->tray = tray_view(*c.tray_icon);
    if (context->window_icon) {
        auto icon = std::make_shared<Icon>();
        icon->width = context->window_icon->width;
        icon->height = context->window_icon->height;
        // Passes on the context's reference to the pixels and leaves the Icon to describe their
        // size.
        icon->static_rgba = context->window_icon->rgba;
        config->app_icon = std::move(icon);
    }
    config->csp = c.security.content_security_policy.value_or("");
    config->freeze_prototype = c.security.freeze_prototype;
    // Anything other than Brownfield is reported as isolation.
    config->pattern = c.security.pattern == SecurityPattern::Brownfield ? "brownfield" : "isolation";

    // A URL that parses but has no host is refused as well.
    auto origin = url::parse(interface_origin);
    if (!origin || origin->host.empty())
        return err("invalid interface origin `" + std::string(interface_origin) + "`");
    config->interface_origin = std::string(interface_origin);
    // The slash is added before the origin rules are derived, so they are built from the same text
    // that the configuration stores.
    if (config->interface_origin.back() != '/') config->interface_origin += '/';
    config->interface_dir = c.interface_dir ? c.interface_dir->string() : "";
    config->external_bin = c.bundle.external_bin.value_or(std::vector<std::string>{});
    config->bundle = {
        {"icons", "icons/icon.png, icons/icon.icns, icons/icon.ico"},
        {"macos.minimumSystemVersion", c.bundle.minimum_macos_version},
        {"ios.minimumSystemVersion", c.bundle.minimum_ios_version},
        {"release", c.bundle.release},
    };

    OriginRules rules;
    CV_TRY(parsed_rules, OriginRules::from_interface_origin(config->interface_origin));
    rules = std::move(parsed_rules);
    auto tables = std::make_shared<PermissionTables>();
    tables->grant = context->grant;
    tables->catalogue = context->catalogue;
    tables->origins = std::move(rules);
    config->permissions = std::move(tables);
    // Moved last, because the code above still reads through this pointer. The reference c stays
    // valid, since config now keeps the context alive.
    config->context = std::move(context);
    return std::shared_ptr<const AppConfig>(std::move(config));
}

// The context is moved into shared ownership, so that the returned configuration can hold on to
// it.
Expected<std::shared_ptr<const AppConfig>> build_generated_context() {
    CV_TRY(context, build_application_context(std::make_unique<const EmptyAssets>()));
    return make_app_config(std::make_shared<const ApplicationContext>(std::move(context)),
                           interface_origin_setting());
}

}  // namespace corvanta
