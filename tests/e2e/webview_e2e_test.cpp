// The real host's webviews and the desktop: where a page's stored data lives (under the
// identifier's folders, whatever the program's file name), the one-time move of WebKit's
// earlier folders, and the desktop's colour scheme from the real desktop portal.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/harness.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace corvanta::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

class WebviewData : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
    }

    // A link to the host under the file name `name`.
    fs::path program_named(const std::string& name) {
        fs::path link = programs / name;
        if (!fs::is_symlink(link)) fs::create_symlink(host_binary(), link);
        return link;
    }

    // True while a process has a file under `dir` open: WebKit's network process writes the
    // stored data out as it ends, after the host has gone.
    static bool held_open(const fs::path& dir) {
        std::error_code ec;
        for (const auto& proc : fs::directory_iterator("/proc", ec)) {
            std::error_code fd_ec;
            for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
                std::error_code link_ec;
                auto target = fs::read_symlink(fd.path(), link_ec).string();
                if (!link_ec && target.rfind(dir.string() + "/", 0) == 0) return true;
            }
        }
        return false;
    }

    // Stops `host` and waits until its stored data has been written out.
    void stop(std::unique_ptr<Host>& host) {
        host.reset();
        EXPECT_TRUE(test_support::wait_until([&] { return !held_open(home.path()); }, std::chrono::seconds(60)))
            << "the webview's data is still open";
    }

    // Starts the host on `home` (kept between launches) as `binary`, and waits for its page.
    std::unique_ptr<Host> launch(const fs::path& binary) {
        HostOptions options({}, home.path());
        options.binary = binary;
        auto host = Host::start(server, options);
        EXPECT_TRUE(host);
        if (!host) return host;
        EXPECT_TRUE(server.wait_ready("main")) << host->stderr_text();
        EXPECT_TRUE(server.page_has_api("main"));
        return host;
    }

    // The page's stored value, and the IPC on the same web context answering.
    std::string stored_value() {
        auto r = server.eval("main", "await ipc.invoke('get_update_status'); return localStorage.getItem('sign-in');");
        EXPECT_TRUE(r.ok) << r.error;
        return r.value.is_string() ? r.value.get<std::string>() : "";
    }

    void store_value(const std::string& value) {
        auto r = server.eval("main", "localStorage.setItem('sign-in', " + Json(value).dump() + "); return 1;");
        ASSERT_TRUE(r.ok) << r.error;
    }

    fs::path new_data() const { return home / "data" / "com.corvanta.desktop" / "webview"; }
    fs::path new_cache() const { return home / "cache" / "com.corvanta.desktop" / "webview"; }

    FixtureServer server;
    TempDir home{"nuvik-webview"};
    TempDir programs{"nuvik-programs"};
};

TEST_F(WebviewData, LocalStorageSurvivesARestartUnderAnotherFileName) {
    {
        auto host = launch(program_named("nuvik"));
        ASSERT_TRUE(host);
        store_value("token-1");
        EXPECT_EQ(stored_value(), "token-1");
        stop(host);
    }
    EXPECT_TRUE(fs::is_directory(new_data() / "localstorage"));
    EXPECT_TRUE(fs::is_directory(new_cache()));
    {
        auto host = launch(program_named("nuvik-copy"));
        ASSERT_TRUE(host);
        EXPECT_EQ(stored_value(), "token-1");
        stop(host);
    }
    // Nothing is kept under either file name.
    for (const char* name : {"nuvik", "nuvik-copy"}) {
        EXPECT_FALSE(fs::exists(home / "data" / name)) << name;
        EXPECT_FALSE(fs::exists(home / "cache" / name)) << name;
    }
}

TEST_F(WebviewData, EarlierFoldersNamedAfterTheProgramAreMovedOnce) {
    // Data stored by a launch, then put where a launch without the identifier's folders kept it.
    {
        auto host = launch(program_named("nuvik"));
        ASSERT_TRUE(host);
        store_value("earlier");
        stop(host);
    }
    fs::rename(new_data(), home / "data" / "nuvik");
    fs::rename(new_cache(), home / "cache" / "nuvik");
    // A folder of the same name under another file name that is not WebKit's stays.
    fs::create_directories(home / "data" / "nuvik-other");
    std::ofstream(home / "data" / "nuvik-other" / "notes.txt") << "someone else's";

    {
        auto host = launch(program_named("nuvik"));
        ASSERT_TRUE(host);
        EXPECT_EQ(stored_value(), "earlier");
        store_value("later");
        stop(host);
    }
    EXPECT_FALSE(fs::exists(home / "data" / "nuvik"));
    EXPECT_FALSE(fs::exists(home / "cache" / "nuvik"));
    EXPECT_TRUE(fs::is_directory(new_data() / "localstorage"));

    // Once the new folders exist, an old one that turns up again is left as it is.
    fs::create_directories(home / "data" / "nuvik" / "localstorage");
    {
        auto host = launch(program_named("nuvik-other"));
        ASSERT_TRUE(host);
        EXPECT_EQ(stored_value(), "later");
        stop(host);
    }
    EXPECT_TRUE(fs::is_directory(home / "data" / "nuvik" / "localstorage"));
    EXPECT_TRUE(fs::exists(home / "data" / "nuvik-other" / "notes.txt"));
    {
        auto host = launch(program_named("nuvik-again"));
        ASSERT_TRUE(host);
        EXPECT_EQ(stored_value(), "later");
        stop(host);
    }
    EXPECT_TRUE(fs::is_directory(home / "data" / "nuvik" / "localstorage"));
}

// The real xdg-desktop-portal with its GTK back end on a bus of the test's own, which starts
// nothing by itself: the back end is started first, then the portal. The back end answers the
// appearance settings from GSettings, here a key file the test writes.
class DesktopColourScheme : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
        for (const char* program :
             {"dbus-daemon", "/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gtk"}) {
            if (!process::find_in_path(program) && !fs::exists(program)) GTEST_SKIP() << program << " is not installed";
        }
        // The bus's address goes into DBUS_SESSION_BUS_ADDRESS, which the children inherit.
        for (const char* name : {"DISPLAY", "XDG_RUNTIME_DIR"})
            if (const char* v = std::getenv(name)) kept_env_.emplace_back(name, v);
        bus_ = std::make_unique<test_support::PrivateBus>();
        ASSERT_FALSE(bus_->address().empty()) << "the test bus did not start";
        bus_->up();
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            bus_->address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_TRUE(connection_) << (error ? error->message : "");
        fs::create_directories(home / "config" / "glib-2.0" / "settings");
    }
    void TearDown() override {
        host.reset();
        for (auto* child : {&portal_, &backend_}) {
            if (!*child) continue;
            (void)(*child)->signal(SIGTERM);
            if (!test_support::wait_until([&] { return (*child)->try_wait().has_value(); }, std::chrono::seconds(10)))
                (void)(*child)->kill();
            (*child)->wait();
        }
        if (connection_) g_object_unref(connection_);
        bus_.reset();
        restore_env();
    }

    void restore_env() {
        for (const auto& [name, value] : kept_env_) ::setenv(name.c_str(), value.c_str(), 1);
    }

    // GNOME's colour-scheme key as the back end reads it: "default", "prefer-dark", "prefer-light".
    void set_desktop_scheme(const std::string& value) {
        fs::path file = home / "config" / "glib-2.0" / "settings" / "keyfile";
        fs::path temp = file.string() + ".new";
        std::ofstream(temp) << "[org/gnome/desktop/interface]\ncolor-scheme='" << value << "'\n";
        fs::rename(temp, file);
    }

    bool name_has_owner(const char* name) {
        GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply) return false;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }

    std::unique_ptr<process::Child> start_service(const std::string& program, const char* name) {
        process::SpawnOptions options;
        options.pipe_stdout = false;
        options.pipe_stderr = false;
        options.extra_env = {"XDG_CURRENT_DESKTOP=GNOME", "GSETTINGS_BACKEND=keyfile",
                             "XDG_CONFIG_HOME=" + (home / "config").string(),
                             "XDG_DATA_HOME=" + (home / "data").string(),
                             "XDG_CACHE_HOME=" + (home / "cache").string()};
        auto child = process::Child::spawn({program}, options);
        EXPECT_TRUE(child) << program << ": " << child.error();
        if (!child) return nullptr;
        EXPECT_TRUE(test_support::wait_until([&] { return name_has_owner(name); }, std::chrono::seconds(30)))
            << name << " did not appear";
        return std::move(child).value();
    }

    void start_portal() {
        backend_ = start_service("/usr/libexec/xdg-desktop-portal-gtk", "org.freedesktop.impl.portal.desktop.gtk");
        portal_ = start_service("/usr/libexec/xdg-desktop-portal", "org.freedesktop.portal.Desktop");
    }

    void start_host() {
        host = Host::start(server, HostOptions({}, home.path()));
        ASSERT_TRUE(host);
        ASSERT_TRUE(server.wait_ready("main")) << host->stderr_text();
        ASSERT_TRUE(server.page_has_api("main"));
    }

    // What the page sees and what the window's theme answers, as "page/theme".
    std::string looks() {
        auto r = server.eval("main",
                             "const page = matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';"
                             "return page + '/' + await ipc.invoke('plugin:window|theme');");
        return r.ok && r.value.is_string() ? r.value.get<std::string>() : "error: " + r.error;
    }

    bool looks_become(const std::string& expected) {
        return test_support::wait_until([&] { return looks() == expected; }, std::chrono::seconds(30),
                                        std::chrono::milliseconds(100));
    }

    TempDir home{"nuvik-scheme"};
    FixtureServer server;
    std::unique_ptr<Host> host;
    std::unique_ptr<test_support::PrivateBus> bus_;
    GDBusConnection* connection_ = nullptr;
    std::unique_ptr<process::Child> backend_, portal_;
    std::vector<std::pair<std::string, std::string>> kept_env_;
};

TEST_F(DesktopColourScheme, ThePageAndTheWindowThemeFollowThePortal) {
    set_desktop_scheme("prefer-dark");
    start_portal();
    ASSERT_TRUE(portal_);
    start_host();
    EXPECT_TRUE(looks_become("dark/dark")) << looks();

    // Changes while the host runs: light, dark again, then no preference.
    set_desktop_scheme("prefer-light");
    EXPECT_TRUE(looks_become("light/light")) << looks();
    set_desktop_scheme("prefer-dark");
    EXPECT_TRUE(looks_become("dark/dark")) << looks();
    set_desktop_scheme("default");
    EXPECT_TRUE(looks_become("light/light")) << looks();
}

// Light clears the dark preference, but a theme that is dark by its own name stays dark, for the
// window's theme and for the page.
TEST_F(DesktopColourScheme, ADarkThemeStaysDarkWhenThePortalPrefersLight) {
    fs::create_directories(home / "config" / "gtk-3.0");
    std::ofstream(home / "config" / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-theme-name=Adwaita-dark\n";
    set_desktop_scheme("prefer-light");
    start_portal();
    ASSERT_TRUE(portal_);
    start_host();
    EXPECT_TRUE(looks_become("dark/dark")) << looks();
}

TEST_F(DesktopColourScheme, WithoutAPortalTheLookStaysLight) {
    start_host();
    EXPECT_EQ(looks(), "light/light");
}

}  // namespace
}  // namespace corvanta::e2e
