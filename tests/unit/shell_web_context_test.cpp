// The webview's data folders and the one-time move of the folders WebKit named after the
// program: what moves, and what is never touched.
#include <gtest/gtest.h>

#include <fstream>

#include "shell/gtk/web_context.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

using namespace corvanta;
namespace fs = std::filesystem;

namespace {

class WebDataMove : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = gtk::web_data_folders("com.corvanta.desktop");
        ASSERT_TRUE(made) << made.error();
        folders = *made;
    }
    static void touch(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    }

    test_support::TempDir dir{"web-data"};
    test_support::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    test_support::ScopedEnv cache{"XDG_CACHE_HOME", (dir / "cache").string()};
    gtk::WebDataFolders folders;
};

}  // namespace

TEST_F(WebDataMove, FoldersAreNamedByTheIdentifier) {
    EXPECT_EQ(folders.data, dir / "data" / "com.corvanta.desktop" / "webview");
    EXPECT_EQ(folders.cache, dir / "cache" / "com.corvanta.desktop" / "webview");
}

TEST_F(WebDataMove, WebKitsFoldersMoveOnceAndNothingElseIsTouched) {
    touch(dir / "data" / "nuvik" / "localstorage" / "http_127.0.0.1_1420.localstorage");
    touch(dir / "cache" / "nuvik" / "WebKitCache" / "salt");
    EXPECT_TRUE(gtk::move_earlier_web_data(folders, "nuvik").empty());
    EXPECT_TRUE(fs::exists(folders.data / "localstorage" / "http_127.0.0.1_1420.localstorage"));
    EXPECT_TRUE(fs::exists(folders.cache / "WebKitCache" / "salt"));
    EXPECT_FALSE(fs::exists(dir / "data" / "nuvik"));
    EXPECT_FALSE(fs::exists(dir / "cache" / "nuvik"));

    // The new folders exist now: a later old folder stays where it is.
    touch(dir / "data" / "nuvik" / "localstorage" / "later");
    EXPECT_TRUE(gtk::move_earlier_web_data(folders, "nuvik").empty());
    EXPECT_TRUE(fs::exists(dir / "data" / "nuvik" / "localstorage" / "later"));
    EXPECT_FALSE(fs::exists(folders.data / "localstorage" / "later"));
}

TEST_F(WebDataMove, FoldersThatAreNotWebKitsStay) {
    struct Case {
        const char* program;
        fs::path file;  // made before the move, must still be there after it
    };
    const Case cases[] = {
        {"editor", dir / "data" / "editor" / "notes.txt"},  // another program's folder
        {"com.corvanta.desktop", dir / "data" / "com.corvanta.desktop" / "storage" / "x"},  // the app's own
        {"..", dir / "storage" / "x"},
        {"", dir / "data" / "storage" / "x"},
        {"a/b", dir / "data" / "a" / "b" / "localstorage" / "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        touch(c.file);
        EXPECT_TRUE(gtk::move_earlier_web_data(folders, c.program).empty());
        EXPECT_TRUE(fs::exists(c.file));
    }
    // A link in the old folder's place is not followed.
    touch(dir / "elsewhere" / "localstorage" / "x");
    fs::create_directory_symlink(dir / "elsewhere", dir / "data" / "linked");
    EXPECT_TRUE(gtk::move_earlier_web_data(folders, "linked").empty());
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "localstorage" / "x"));
    EXPECT_TRUE(fs::is_symlink(dir / "data" / "linked"));
}
