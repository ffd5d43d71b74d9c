// The real host's webviews and the desktop: where a page's stored data lives (under the
// identifier's folders, whatever the program's file name) and the one-time move of WebKit's
// earlier folders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/harness.hpp"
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
    }
    EXPECT_TRUE(fs::is_directory(new_data() / "localstorage"));
    EXPECT_TRUE(fs::is_directory(new_cache()));
    {
        auto host = launch(program_named("nuvik-copy"));
        ASSERT_TRUE(host);
        EXPECT_EQ(stored_value(), "token-1");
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
    }
    EXPECT_TRUE(fs::is_directory(home / "data" / "nuvik" / "localstorage"));
    EXPECT_TRUE(fs::exists(home / "data" / "nuvik-other" / "notes.txt"));
    {
        auto host = launch(program_named("nuvik-again"));
        ASSERT_TRUE(host);
        EXPECT_EQ(stored_value(), "later");
    }
    EXPECT_TRUE(fs::is_directory(home / "data" / "nuvik" / "localstorage"));
}

}  // namespace
}  // namespace corvanta::e2e
