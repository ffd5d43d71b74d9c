// Secure storage commands on a temporary data directory: the texts, the limits, the files they
// leave, concurrent stores and reads (threads and processes), and "unknown path".
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "commands/secure_storage.hpp"
#include "shell/core/log.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/unit/secure_support.hpp"
#include "util/paths.hpp"

using namespace corvanta;
using namespace corvanta::secure_storage;
using namespace corvanta::testing_support;

namespace {

// Declaration order matters: `ids` is built from `machine` and `dir` from `home`. The fallback id
// file "none" is not created, so the machine id comes from the primary file.
struct Storage : ::testing::Test {
    TempDir machine;
    encryption::MachineIdFiles ids{machine / "machine-id", machine / "none"};
    TempDir home;
    // Neither level below `home` is created here, which lets tests see whether a command made the
    // data directory.
    fs::path dir = home / "data" / "com.corvanta.desktop";

    Storage() {
        write_file(ids.primary, "5f1c0ffee5f1c0ffee5f1c0ffee5f1c0\n");
        ::setenv("CORVANTA_API_KEY_PREFIX", "grk_", 1);
    }

    // Directory and id files are passed in directly, so these helpers do not depend on the data
    // directory or machine id of the host. Deleting takes no id files because nothing has to be
    // decrypted.
    Expected<Json> set(Item item, const std::string& v) { return set_value(item, v, dir, ids); }
    Expected<Json> get(Item item) { return get_value(item, dir, ids); }
    Expected<Json> del(Item item) { return delete_value(item, dir); }
};

// Tests compare the dumped text, so "success" before "message" is part of what they check.
std::string result(bool success, const std::string& message) {
    Json j = Json::object();
    j["success"] = success;
    j["message"] = message;
    return j.dump();
}

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST_F(Storage, KeyFormatIsCheckedBeforeAnythingIsWritten) {
    const std::string format = "Invalid Grok API key format. Key should start with \"grk_\"";
    // The quotes around grk_ count as one character each and the backslashes not at all: 51
    // characters up to the opening quote plus 6 for the quoted prefix make 57.
    EXPECT_EQ(format.size(), 57u);
    struct Case {
        std::string key;
        std::string message;
    };
    // An empty key has a message of its own. The others cover a key shorter than the prefix, wrong
    // case, a wrong separator and a leading space, which is not trimmed away.
    const Case cases[] = {
        {"", "Invalid API key provided"},
        {"grk", format},
        {"GRK_abc", format},
        {"grk-abc", format},
        {" grk_abc", format},
    };
    for (const auto& c : cases) {
        auto r = set(Item::ApiKey, c.key);
        // A refused key is an ordinary answer with success false, not an error, so `r` must hold a
        // value.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->dump(), result(false, c.message)) << c.key;
    }
    EXPECT_FALSE(fs::exists(home / "data"));
    // A refused key needs no data directory at all.
    EXPECT_EQ(set_value(Item::ApiKey, "x", err("unknown path"), ids)->dump(), result(false, format));
}

TEST_F(Storage, KeyRoundTripKeepsWhiteSpaceAndWritesAPrivateFile) {
    auto r = set(Item::ApiKey, "grk_abc123  \t");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), result(true, "API key saved and verified successfully"));
    fs::path file = dir / "grok-key.enc";
    // The text has 13 bytes: 10 for grk_abc123, two spaces and a tab. The file is 28 bytes longer
    // than its text, the same surplus an empty prompt shows in the next test.
    EXPECT_EQ(fs::file_size(file), 13u + 28u);
    EXPECT_EQ(file_mode(file), 0600u);
    // A single entry means that the store leaves no temporary or lock file beside the key.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    auto got = get(Item::ApiKey);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, Json("grk_abc123  \t"));
    // A second store replaces the first.
    ASSERT_TRUE(set(Item::ApiKey, "grk_second"));
    EXPECT_EQ(*get(Item::ApiKey), Json("grk_second"));
}

TEST_F(Storage, PromptIsCutTo250CharactersAndMayBeEmpty) {
    // Each pair is 2 characters in 2 + 3 bytes. The limit of 250 characters therefore keeps 125
    // pairs, or 625 bytes; a limit counted in bytes would keep only 50 pairs.
    auto r = set(Item::Prompt, repeat("é✓", 150));  // 300 characters, 750 bytes
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), result(true, "Transcription prompt saved successfully"));
    EXPECT_EQ(*get(Item::Prompt), Json(repeat("é✓", 125)));
    // Exactly 250 characters is the boundary and passes uncut.
    ASSERT_TRUE(set(Item::Prompt, repeat("a", 250)));
    EXPECT_EQ(*get(Item::Prompt), Json(repeat("a", 250)));

    // An empty prompt is a stored value: it has a file and reads back as an empty string, whereas
    // a prompt that was never stored reads as null.
    ASSERT_TRUE(set(Item::Prompt, ""));
    EXPECT_EQ(fs::file_size(dir / "transcription-prompt.enc"), 28u);
    auto empty = get(Item::Prompt);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->is_string());
    EXPECT_EQ(*empty, Json(""));
}

TEST_F(Storage, ReadsCreateNothingAndDropRefusedKeys) {
    EXPECT_TRUE(get(Item::ApiKey)->is_null());
    EXPECT_TRUE(get(Item::Prompt)->is_null());
    EXPECT_FALSE(fs::exists(home / "data"));

    // A key file whose text lacks the prefix is deleted by the read.
    fs::create_directories(dir);
    // The value is sealed with the fixture's own machine id, so it decrypts and only the prefix is
    // wrong. It is written directly because `set` would refuse it. A file that cannot be decrypted
    // is moved aside instead, as a later test shows.
    auto sealed = encryption::encrypt_value("abc_wrong", ids);
    ASSERT_TRUE(encryption::write_file_atomically(dir / "grok-key.enc", *sealed));
    EXPECT_TRUE(get(Item::ApiKey)->is_null());
    EXPECT_FALSE(fs::exists(dir / "grok-key.enc"));
    // The prompt reader takes any text.
    ASSERT_TRUE(encryption::write_file_atomically(dir / "transcription-prompt.enc", *sealed));
    EXPECT_EQ(*get(Item::Prompt), Json("abc_wrong"));
}

TEST_F(Storage, KeyFilesThatAreNotRegularFilesAreRefusedWithoutReading) {
    fs::create_directories(dir);
    // A link to /dev/zero would be read for ever, a pipe without a writer would block for ever.
    fs::create_symlink("/dev/zero", dir / "grok-key.enc");
    ASSERT_EQ(::mkfifo((dir / "transcription-prompt.enc").c_str(), 0600), 0);
    EXPECT_EQ(get(Item::ApiKey).error(), "Failed to read key file: not a regular file");
    EXPECT_EQ(get(Item::Prompt).error(), "Failed to read prompt file: not a regular file");
    // The refusal leaves the link and the pipe in place; neither is deleted like a key with a
    // wrong prefix nor renamed like an undecryptable file.
    EXPECT_TRUE(fs::is_symlink(dir / "grok-key.enc"));
    EXPECT_TRUE(fs::is_fifo(dir / "transcription-prompt.enc"));
    // Larger than any value this program writes.
    fs::remove(dir / "grok-key.enc");
    // Two MiB is twice the limit of 1048576 bytes. The filler could not be decrypted either, so
    // the size message shows that the size is checked first.
    write_file(dir / "grok-key.enc", std::string(2 * 1024 * 1024, 'x'));
    EXPECT_EQ(get(Item::ApiKey).error(), "Failed to read key file: file is larger than 1048576 bytes");
}

// A store killed between its temporary file and the rename leaves a complete sealed copy of the
// value beside the file; the next store, read or delete removes every such copy.
TEST_F(Storage, TemporariesLeftByAKilledStoreGoWithTheNextOperation) {
    // The operations are void lambdas because ASSERT_TRUE returns without a value on failure. Such
    // a return leaves only the lambda, not the test.
    struct Case {
        std::string name;
        std::function<void(Storage&)> operation;
    };
    const Case cases[] = {
        {"store", [](Storage& s) { ASSERT_TRUE(s.set(Item::ApiKey, "grk_new")); }},
        {"read", [](Storage& s) { ASSERT_TRUE(s.get(Item::ApiKey)); }},
        {"delete", [](Storage& s) { ASSERT_TRUE(s.del(Item::ApiKey)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        // This store gives read and delete something to work on, and it creates the directory the
        // leftovers are then written into.
        ASSERT_TRUE(set(Item::ApiKey, "grk_current"));
        auto old_key = encryption::encrypt_value("grk_old", ids);
        // A leftover is named with a dot, the file name, another dot and six characters. The kept
        // files below miss that pattern for this key: one belongs to the prompt, the other has no
        // leading dot.
        for (const char* left : {".grok-key.enc.Ab12Cd", ".grok-key.enc.zz99ZZ"})
            write_file(dir / left, std::string(old_key->begin(), old_key->end()));
        // Not temporaries of this file: kept.
        write_file(dir / ".transcription-prompt.enc.Ab12Cd", "p");
        write_file(dir / "grok-key.enc.bak", "b");
        c.operation(*this);
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        EXPECT_EQ(names.count(".grok-key.enc.Ab12Cd") + names.count(".grok-key.enc.zz99ZZ"), 0u);
        EXPECT_EQ(names.count(".transcription-prompt.enc.Ab12Cd"), 1u);
        EXPECT_EQ(names.count("grok-key.enc.bak"), 1u);
    }
}

TEST_F(Storage, AKeyFromAnotherMachineIsMovedAsideNotDeleted) {
    TempDir other_machine;
    encryption::MachineIdFiles other{other_machine / "machine-id", other_machine / "none"};
    write_file(other.primary, "0123456789abcdef0123456789abcdef\n");
    ASSERT_TRUE(set_value(Item::ApiKey, "grk_from_elsewhere", dir, other));
    // The sealed bytes are kept so that the copy moved aside can be compared byte for byte.
    auto sealed = read_file(dir / "grok-key.enc");
    std::vector<std::string> lines;
    std::mutex lines_mutex;
    log::LoggerOptions options;
    options.file_path = (home / "test.log").string();
    options.to_stdout = false;
    // The callback captures `lines` and its mutex by reference, so the logger has to be
    // uninstalled before this test returns.
    options.on_record = [&](const std::string& line, log::Level) {
        std::lock_guard guard(lines_mutex);
        lines.push_back(line);
    };
    log::install(std::make_shared<log::Logger>(options));
    // The fixture's machine id differs from the one that sealed the file, so decryption fails. The
    // caller sees null, as if no key were stored, and the file is renamed.
    EXPECT_TRUE(get(Item::ApiKey)->is_null());
    log::install(nullptr);
    // One warning that names the file and carries nothing of its content.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("grok-key.enc.unreadable"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("grk_"), std::string::npos) << lines[0];
    // The first six sealed bytes are looked for in hex, since a log line could give away content
    // in that form as well as in plain text.
    EXPECT_EQ(lines[0].find(to_hex(sealed.substr(0, 6))), std::string::npos) << lines[0];
    EXPECT_FALSE(fs::exists(dir / "grok-key.enc"));
    EXPECT_EQ(read_file(dir / "grok-key.enc.unreadable"), sealed);
    EXPECT_EQ(file_mode(dir / "grok-key.enc.unreadable"), 0600u);
    // With the machine id back, the copy still opens.
    fs::rename(dir / "grok-key.enc.unreadable", dir / "grok-key.enc");
    // Reading with the other machine's id files proves that moving the file aside lost nothing.
    EXPECT_EQ(*get_value(Item::ApiKey, dir, other), Json("grk_from_elsewhere"));
}

TEST_F(Storage, DeleteTwiceAndTheFailureTexts) {
    ASSERT_TRUE(set(Item::ApiKey, "grk_k"));
    ASSERT_TRUE(set(Item::Prompt, "p"));
    EXPECT_EQ(del(Item::ApiKey)->dump(), result(true, "API key deleted successfully"));
    // Deleting something that is not there still succeeds; only the message tells the two cases
    // apart.
    EXPECT_EQ(del(Item::ApiKey)->dump(), result(true, "No API key was stored"));
    EXPECT_EQ(del(Item::Prompt)->dump(), result(true, "Transcription prompt deleted successfully"));
    EXPECT_EQ(del(Item::Prompt)->dump(), result(true, "No transcription prompt was stored"));

    // Directories in the way of the files and of the data directory.
    fs::create_directories(dir / "grok-key.enc");
    fs::create_directories(dir / "transcription-prompt.enc");
    EXPECT_EQ(get(Item::ApiKey).error(), "Failed to read key file: Is a directory (os error 21)");
    EXPECT_EQ(get(Item::Prompt).error(), "Failed to read prompt file: Is a directory (os error 21)");
    EXPECT_EQ(del(Item::ApiKey).error(), "Failed to delete key file: Is a directory (os error 21)");
    EXPECT_EQ(del(Item::Prompt).error(), "Failed to delete prompt file: Is a directory (os error 21)");
    EXPECT_EQ(set(Item::ApiKey, "grk_k").error(), "Failed to write encrypted key: Is a directory (os error 21)");
    EXPECT_EQ(set(Item::Prompt, "p").error(), "Failed to write encrypted prompt: Is a directory (os error 21)");

    TempDir other;
    // A regular file in the path gives two different errors: as a parent directory it yields "Not
    // a directory", as the data directory itself "File exists".
    write_file(other / "file", "x");
    EXPECT_EQ(set_value(Item::Prompt, "p", other / "file" / "app", ids).error(),
              "Failed to create app data directory: Not a directory (os error 20)");
    EXPECT_EQ(set_value(Item::Prompt, "p", other / "file", ids).error(),
              "Failed to create app data directory: File exists (os error 17)");

    // Machine-id failures pass unchanged.
    TempDir empty;
    // Both id files are missing while the data directory could be created, so the error comes from
    // the machine id alone.
    encryption::MachineIdFiles none{empty / "a", empty / "b"};
    EXPECT_EQ(set_value(Item::Prompt, "p", other / "ok", none).error(),
              "Failed to read machine-id: No such file or directory (os error 2)");
}

// Without the per-file lock, a store could read back another store's bytes, report a mismatch
// and delete them, and a read overlapping a store could delete a fresh value.
TEST_F(Storage, ConcurrentStoresAndReadsNeverLoseAValue) {
    // The threads only raise this flag; the expectations are evaluated in the main thread after
    // the join.
    std::atomic<bool> failed{false};
    std::atomic<int> stores{0};
    // The set is filled before any thread starts and not changed afterwards, so the readers can
    // search it without a lock.
    std::set<std::string> written;
    const int writers = 4, per_writer = 40;
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < per_writer; ++i) written.insert("grk_" + std::to_string(w) + "_" + std::to_string(i));
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < per_writer; ++i) {
                auto r = set(Item::ApiKey, "grk_" + std::to_string(w) + "_" + std::to_string(i));
                if (!r || !(*r)["success"].get<bool>()) failed = true;
                // The counter goes up after the store has returned, so a reader that sees a value
                // above 0 knows that at least one store is complete.
                ++stores;
            }
        });
    }
    std::atomic<int> reads{0};
    for (int rd = 0; rd < 3; ++rd) {
        threads.emplace_back([&] {
            // The readers keep going until all 4 * 40 = 160 stores are done, which makes the reads
            // overlap with the writes.
            while (stores.load() < writers * per_writer) {
                // A null may have been read just before the first store finished and the counter
                // rose. Null alone is therefore no failure; the check below asks whether the file
                // is missing as well.
                auto r = get(Item::ApiKey);
                if (!r) failed = true;
                else if (!r->is_null() && !written.count(r->get<std::string>())) failed = true;
                else if (r->is_null() && stores.load() > 0) {
                    // Once a store has finished the file must never be missing again.
                    if (!fs::exists(dir / "grok-key.enc")) failed = true;
                }
                ++reads;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(failed.load());
    // Without a single read, the checks inside the reader threads would have proved nothing.
    EXPECT_GT(reads.load(), 0);
    auto last = get(Item::ApiKey);
    ASSERT_TRUE(last && last->is_string());
    EXPECT_TRUE(written.count(last->get<std::string>()));
}

TEST_F(Storage, ConcurrentStoresAcrossProcessesAgree) {
    fs::create_directories(dir);
    std::vector<pid_t> children;
    for (int p = 0; p < 3; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Expectations recorded in a forked child do not reach the parent, so the child counts
            // its failures and reports them through its exit status. _exit skips the fixture's
            // destructors, whose directories the parent and the other children still use.
            int bad = 0;
            for (int i = 0; i < 60; ++i) {
                auto r = set(Item::Prompt, "process " + std::to_string(p) + " value " + std::to_string(i));
                if (!r || !(*r)["success"].get<bool>()) ++bad;
                // Another process may have stored in between, so only the type is checked. A null
                // would mean that a value had been lost or thrown away.
                auto g = get(Item::Prompt);
                if (!g || !g->is_string()) ++bad;
            }
            ::_exit(bad == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_TRUE(get(Item::Prompt)->is_string());
}

namespace {

// The payload must be valid JSON, because the parse result is dereferenced without a check.
Expected<Json> call(App& app, const std::string& name, const std::string& payload = "{}") {
    return test_support::call_command(secure_storage_commands(), app, name, *parse_json_keep_duplicates(payload));
}

std::shared_ptr<AppConfig> app_config() {
    auto config = std::make_shared<AppConfig>();
    // The identifier becomes the directory name below the data home, as the path checked after the
    // first store shows.
    config->identifier = "com.corvanta.desktop";
    return config;
}

}  // namespace

TEST(SecureStorageCommands, ArgumentsAndTheDataDirectory) {
    App app(app_config());
    // The two argument errors come before the skip because they are raised without needing a
    // machine id. A number given for the prompt is refused, not turned into text.
    EXPECT_EQ(call(app, "grok_key_set").error(),
              "invalid args `key` for command `grok_key_set`: command grok_key_set missing required key key");
    EXPECT_EQ(call(app, "transcription_prompt_set", R"({"prompt":5})").error(),
              "invalid args `prompt` for command `transcription_prompt_set`: invalid type: integer `5`, expected a "
              "string");
    // Unlike the fixture's helpers, these commands use the real machine id, so storing cannot work
    // on a host without one.
    if (!encryption::derive_machine_key()) GTEST_SKIP() << "this machine has no readable machine id";
    TempDir home;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    ::setenv("CORVANTA_API_KEY_PREFIX", "grk_", 1);
    auto stored = call(app, "grok_key_set", R"({"key":"grk_cmd"})");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE((*stored)["success"].get<bool>());
    EXPECT_TRUE(fs::exists(home / "com.corvanta.desktop" / "grok-key.enc"));
    EXPECT_EQ(*call(app, "grok_key_get"), Json("grk_cmd"));
    EXPECT_EQ((*call(app, "grok_key_delete"))["message"], "API key deleted successfully");
    EXPECT_TRUE(call(app, "transcription_prompt_get")->is_null());
    EXPECT_EQ((*call(app, "transcription_prompt_delete"))["message"], "No transcription prompt was stored");
}

// No data home and no home directory: HOME and XDG_DATA_HOME unset, in a child whose user has
// no entry in the password database.
TEST(SecureStorageCommands, UnknownPathWithoutAnyHome) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user without a password entry";
    auto child = test_support::run_forked([] {
        ::unsetenv("HOME");
        ::unsetenv("XDG_DATA_HOME");
        ::setenv("CORVANTA_API_KEY_PREFIX", "grk_", 1);
        if (::setresgid(54321, 54321, 54321) != 0 || ::setresuid(54321, 54321, 54321) != 0) ::_exit(2);
        App app(app_config());
        std::string out;
        for (auto [name, payload] : std::vector<std::pair<std::string, std::string>>{
                 {"grok_key_set", R"({"key":"grk_x"})"},
                 {"grok_key_set", R"({"key":"bad"})"},
                 {"grok_key_get", "{}"},
                 {"grok_key_delete", "{}"},
                 {"transcription_prompt_set", R"({"prompt":"p"})"},
                 {"transcription_prompt_get", "{}"},
                 {"transcription_prompt_delete", "{}"}}) {
            auto r = call(app, name, payload);
            out += r ? r->dump() : "ERR " + r.error();
            out += "\n";
        }
        return out;
    });
    ASSERT_TRUE(child.exited_with(0)) << "could not drop to an unlisted user";
    EXPECT_EQ(child.output,
              "ERR unknown path\n"
              R"({"success":false,"message":"Invalid Grok API key format. Key should start with \"grk_\""})"
              "\n"
              "ERR unknown path\nERR unknown path\nERR unknown path\nERR unknown path\nERR unknown path\n");
}
