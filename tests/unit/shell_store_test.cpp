// The store service: loading, autosave 100 ms after a change, and a file that does not parse
// left exactly as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "shell/services/store.hpp"
#include "tests/support/file_text.hpp"

namespace corvanta::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "store-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::string read(const fs::path& p) { return test_support::read_file(p); }
    static void write(const fs::path& p, const std::string& text) { test_support::write_file(p, text); }

    // Waits (bounded) until `path` exists; the time it was first seen, or nullopt.
    static std::optional<std::chrono::steady_clock::time_point> wait_for_file(const fs::path& path) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(path)) return std::chrono::steady_clock::now();
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
    // Changes a probe store and waits for its autosave: a save any store scheduled before this
    // call is due by then as well.
    ::testing::AssertionResult autosave_cycle_passed() {
        auto path = dir / ("probe-" + std::to_string(++probes) + ".json");
        auto probe = open(path);
        if (!probe.ok()) return ::testing::AssertionFailure() << probe.error();
        (*probe)->set("probe", true);
        if (!wait_for_file(path)) return ::testing::AssertionFailure() << "the probe store was never saved";
        return ::testing::AssertionSuccess();
    }

    fs::path dir;
    int probes = 0;
};

TEST_F(StoreTest, MissingFileOpensEmptyAndIsWrittenOnlyAfterAChange) {
    auto path = dir / "nested" / "settings.json";
    auto store = open(path);
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_FALSE((*store)->get("a"));
    ASSERT_TRUE(autosave_cycle_passed());
    EXPECT_FALSE(fs::exists(path)) << "nothing changed, so nothing is written";

    // The file may only appear once the delay has passed since the last change; how much later
    // it is first seen depends on the load of the machine, so only the lower bound is checked.
    (*store)->set("theme", "dark");
    auto changed = std::chrono::steady_clock::now();
    (*store)->set("count", 3);
    bool early = fs::exists(path);
    EXPECT_TRUE(!early || std::chrono::steady_clock::now() - changed >= 100ms) << "saved only after the delay";
    auto seen = wait_for_file(path);
    ASSERT_TRUE(seen) << "never saved";
    EXPECT_GE(*seen - changed, 100ms) << "saved only after the delay";
    EXPECT_EQ(read(path), R"({"theme":"dark","count":3})");
    // The same path gives the same store.
    auto again = open(path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->get(), store->get());
}

TEST_F(StoreTest, ExistingValuesAreLoadedAndChangesSaved) {
    auto path = dir / "settings.json";
    write(path, R"({"a": 1, "b": [true]})");
    auto store = open(path);
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_EQ((*store)->get("b")->dump(), "[true]");
    EXPECT_TRUE((*store)->remove("a"));
    EXPECT_FALSE((*store)->remove("a"));
    ASSERT_TRUE((*store)->save().ok());
    EXPECT_EQ(read(path), R"({"b":[true]})");
}

TEST_F(StoreTest, FileThatDoesNotParseIsNeverRewritten) {
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"broken.json", "{\"theme\": \"dark\",,}"},
        {"array.json", "[1, 2, 3]"},
        {"binary.json", std::string("\x00\xff{", 3)},
    };
    for (const auto& c : cases) {
        auto path = dir / c.name;
        write(path, c.content);
        auto store = open(path);
        EXPECT_FALSE(store.ok()) << c.name;
        EXPECT_NE(store.error().find(path.string()), std::string::npos) << store.error();
        EXPECT_EQ(read(path), c.content) << c.name;
    }
}

// What is not a regular file of a sane size is refused without blocking or reading without end,
// and is left as it is.
TEST_F(StoreTest, FilesRefusedForTheirTypeOrSizeAreLeftAsTheyAre) {
    auto fifo = dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto zero = dir / "zero.json";
    fs::create_symlink("/dev/zero", zero);
    auto big = dir / "big.json";
    std::string big_content = "{\"a\":\"" + std::string(17 * 1024 * 1024, 'x') + "\"}";
    write(big, big_content);
    // Nested far beyond what any parser should follow (a recursive one dies on it).
    auto deep = dir / "deep.json";
    std::string deep_content = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    write(deep, deep_content);

    struct Case {
        fs::path path;
        std::string error_part;
    } cases[] = {
        {fifo, "not a regular file"},
        {zero, "not a regular file"},
        {big, "file is larger than 16777216 bytes"},
        {deep, "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        auto store = open(c.path);
        ASSERT_FALSE(store.ok()) << c.path;
        EXPECT_NE(store.error().find(c.error_part), std::string::npos) << store.error();
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(zero));
    EXPECT_EQ(fs::read_symlink(zero), "/dev/zero");
    EXPECT_EQ(read(big), big_content);
    EXPECT_EQ(read(deep), deep_content);
}

TEST_F(StoreTest, SavingThroughALinkReplacesTheTargetAndKeepsItsMode) {
    auto real = dir / "real.json";
    write(real, "{}");
    ::chmod(real.c_str(), 0640);
    auto link = dir / "settings.json";
    fs::create_symlink(real, link);
    auto store = open(link);
    ASSERT_TRUE(store.ok()) << store.error();
    (*store)->set("k", "v");
    ASSERT_TRUE((*store)->save().ok());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read(real), R"({"k":"v"})");
    EXPECT_EQ(fs::status(real).permissions(), fs::perms(0640));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"real.json", "settings.json"}));
}

// A save killed half-way leaves its temporary beside the store; loading and the next save
// remove it (also beside the file a link leads to), and nothing else.
TEST_F(StoreTest, LoadingAndSavingRemoveATemporaryAKilledSaveLeft) {
    auto names = [this] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    write(dir / "settings.json", R"({"a":1})");
    write(dir / ".settings.json.Ab3xYz", R"({"a":)");
    write(dir / "real.json", "{}");
    fs::create_symlink(dir / "real.json", dir / "linked.json");
    write(dir / ".real.json.k9QzT0", "{");
    write(dir / ".settings.json.notmine", "kept");
    auto store = open(dir / "settings.json");
    ASSERT_TRUE(store.ok()) << store.error();
    ASSERT_TRUE(open(dir / "linked.json").ok());
    EXPECT_EQ(names(), (std::vector<std::string>{".settings.json.notmine", "linked.json", "real.json", "settings.json"}));

    write(dir / ".settings.json.Zz0123", R"({"a":)");
    (*store)->set("b", 2);
    ASSERT_TRUE((*store)->save().ok());
    EXPECT_EQ(read(dir / "settings.json"), R"({"a":1,"b":2})");
    EXPECT_EQ(names(), (std::vector<std::string>{".settings.json.notmine", "linked.json", "real.json", "settings.json"}));
}

TEST_F(StoreTest, ChangesToAStoreLoadedFromABrokenFileStayInMemory) {
    // open() fails for a broken file; the store object behind it refuses to save.
    auto path = dir / "settings.json";
    write(path, "not json");
    ASSERT_FALSE(open(path).ok());
    ASSERT_TRUE(autosave_cycle_passed());
    EXPECT_EQ(read(path), "not json");
}

}  // namespace
}  // namespace corvanta::store
