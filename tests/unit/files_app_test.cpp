// Directories, customer configuration, version, screenshots, links with fake launchers on a
// PATH of the test's own, and the folder picker over a fake dialog service.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <regex>

#include "tests/unit/files_fakes.hpp"
#include "tests/unit/files_support.hpp"

using namespace files_test;

namespace {

// Points the home, data and cache directories into a temporary tree, so that no command touches
// the user's own files. The harness is built before the constructor body sets the variables, so
// the commands have to read the environment when called, not when the harness is made.
class AppCommands : public ::testing::Test {
protected:
    TempDir tmp;
    EnvGuard env;
    CommandHarness h;

    AppCommands() {
        env.set("HOME", tmp / "home");
        env.set("XDG_DATA_HOME", tmp / "data");
        env.set("XDG_CACHE_HOME", tmp / "cache");
    }
    std::string data_dir() { return tmp / "data/com.corvanta.desktop"; }
};

}  // namespace

// ---- get_resources ------------------------------------------------------------------------------

TEST_F(AppCommands, ResourcesReportPathsWithoutCreatingThem) {
    auto report = h.call("get_resources");
    ASSERT_TRUE(report.ok()) << report.error();
    std::string d = data_dir();
    // Config, local data and app data share one directory, recordings and screenshots are
    // subfolders of it, and only the cache lives elsewhere. The comparison is on the dumped text,
    // so key order matters too.
    EXPECT_EQ(report->dump(), R"({"app_data_dir":")" + d + R"(","cache_dir":")" + (tmp / "cache/com.corvanta.desktop") +
                                  R"(","config_dir":")" + d + R"(","local_data_dir":")" + d +
                                  R"(","recordings_dir":")" + d + R"(/recordings","screenshots_dir":")" + d +
                                  R"(/screenshots"})");
    EXPECT_FALSE(fs::exists(tmp / "data"));
    EXPECT_FALSE(fs::exists(tmp / "cache"));

    env.set("XDG_CACHE_HOME", "relative");  // ignored: not absolute
    // With the relative value ignored, the answer falls back to .cache under HOME.
    EXPECT_EQ((*h.call("get_resources"))["cache_dir"], tmp / "home/.cache/com.corvanta.desktop");
}

// ---- get_config ------------------------------------------------------------------------------------

TEST_F(AppCommands, ConfigDefaultsWhenMissing) {
    auto config = h.call("get_config");
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->dump(),
              R"({"customer":"default","features":{"meetings":true,"screenshots":true,"transcription":true},"ui":{"language":"en","theme":"light"}})");
    fs::create_directories(data_dir());
    // The link itself exists but its target does not, which differs from having no entry at all;
    // both must give the defaults.
    fs::create_symlink(tmp / "nowhere", data_dir() + "/customer-config.json");
    EXPECT_EQ(h.call("get_config")->dump(), config->dump());  // a dangling link counts as missing
    EXPECT_FALSE(fs::exists(data_dir() + "/customer-config.json"));  // never written
}

TEST_F(AppCommands, ConfigIsReadParsedAndWrittenOutSorted) {
    fs::create_directories(data_dir());
    std::string file = data_dir() + "/customer-config.json";
    // For accepted rows the result is the whole answer, for refused ones only the start of the
    // error. The rows pin down that a repeated key keeps its last value ("b" is 1, then 3, and
    // comes out as 3), that keys are sorted at every depth, and that 127 nested arrays parse while
    // 128 are refused.
    struct Case {
        std::string content;
        std::string result;  // the answer's JSON, or the start of the error text
        bool ok;
    } cases[] = {
        {"[1, 2]", "[1,2]", true},
        {R"({"b":1,"a":{"d":1,"c":2},"b":3})", R"({"a":{"c":2,"d":1},"b":3})", true},
        {" {\n \"x\" : 1.5, \"y\": null, \"z\": \"é\" }\n", R"({"x":1.5,"y":null,"z":"é"})", true},
        {"{", "Invalid JSON in config file: ", false},
        {"", "Invalid JSON in config file: ", false},
        {"{\"a\":1} x", "Invalid JSON in config file: ", false},
        {"\"caf\xe9\"", "Failed to read config file: stream did not contain valid UTF-8", false},
        // Deep nesting is refused instead of exhausting the stack.
        {std::string(100000, '[') + std::string(100000, ']'), "Invalid JSON in config file: recursion limit exceeded",
         false},
        {std::string(127, '[') + std::string(127, ']'), std::string(127, '[') + std::string(127, ']'), true},
        {std::string(128, '[') + std::string(128, ']'), "Invalid JSON in config file: recursion limit exceeded", false},
        // A NUL byte does not end the document early.
        {std::string("{\"a\":1}\0{\"b\":2}", 15), "Invalid JSON in config file: unexpected NUL byte in JSON text",
         false},
    };
    for (const auto& c : cases) {
        write_file(file, c.content);
        auto config = h.call("get_config");
        ASSERT_EQ(config.ok(), c.ok) << c.content.substr(0, 40) << " -> " << outcome_text(config);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test; the parser's own detail after the prefix stays free to vary.
        if (c.ok) EXPECT_EQ(config->dump(), c.result);
        else EXPECT_EQ(config.error().rfind(c.result, 0), 0u) << config.error();
        // Reading must leave the file byte for byte as it was, even when its content is refused.
        EXPECT_EQ(read_file(file), c.content);
    }
}

TEST_F(AppCommands, ConfigThatIsNoRegularFile) {
    fs::create_directories(data_dir() + "/customer-config.json");
    EXPECT_EQ(h.error_of("get_config"), "Failed to read config file: Is a directory (os error 21)");
    fs::remove(data_dir() + "/customer-config.json");
    // Opening a pipe for reading normally blocks until a writer appears, and none ever does here,
    // so a command that simply opened the file would hang the test.
    ASSERT_EQ(::mkfifo((data_dir() + "/customer-config.json").c_str(), 0600), 0);
    EXPECT_EQ(h.error_of("get_config"),
              "Failed to read config file: not a regular file (devices, pipes and sockets are not read)");
}

// ---- get_app_version ----------------------------------------------------------------------------------

TEST(AppVersion, ConfiguredOrFallback) {
    // The first and last rows give the same answer, 1.4.0; only the extra printed line shows that
    // the last one came from the fallback.
    struct Case {
        std::optional<std::string> configured;
        std::string answer;
        std::string printed;
    } cases[] = {
        {"1.4.0", "1.4.0", "App version requested\n"},
        {"2.0.0-beta", "2.0.0-beta", "App version requested\n"},
        {std::nullopt, "1.4.0", "App version requested\nUsing fallback version\n"},
    };
    for (const auto& c : cases) {
        CommandHarness h(c.configured);
        Expected<Json> answer = Json();
        std::string out = captured_stdout([&] { answer = h.call("get_app_version"); });
        EXPECT_EQ(answer.value(), Json(c.answer));
        EXPECT_EQ(out, c.printed);
    }
}

// ---- screenshots ------------------------------------------------------------------------------------------

TEST_F(AppCommands, SaveScreenshotWritesTheBytesUnderAMillisecondName) {
    using namespace std::chrono;
    // The two clock readings enclose the save. They are cut to whole milliseconds like the number
    // in the file name, so equality at either end is allowed.
    auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    Expected<Json> saved = Json();
    std::string out = captured_stdout([&] { saved = h.call("save_screenshot", Json{{"imageData", Json::array()}}); });
    auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, Json(true));

    // Builds the list from a directory iterator and an end iterator; the size check below must
    // stay fatal because files[0] is used right after it.
    std::vector<fs::path> files(fs::directory_iterator(data_dir() + "/screenshots"), {});
    ASSERT_EQ(files.size(), 1u);
    std::smatch m;
    std::string name = files[0].filename();
    // The pattern allows no leading zero or sign, and its one group captures the milliseconds for
    // the range check.
    ASSERT_TRUE(std::regex_match(name, m, std::regex("screenshot_([1-9][0-9]*)\\.png")));
    long long ms = std::stoll(m[1]);
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    // An empty image array is not an error: it gives a file of zero bytes and the answer true.
    EXPECT_EQ(fs::file_size(files[0]), 0u);
    EXPECT_EQ(out, "Screenshot saved to: " + files[0].string() + "\n");

    ASSERT_TRUE(h.call("save_screenshot", Json{{"imageData", {137, 80, 78, 71, 0, 255}}}).ok());
    std::string newest;
    // Directory order is unspecified, so the second screenshot is recognised by its size: the
    // first one is empty.
    for (const auto& f : fs::directory_iterator(data_dir() + "/screenshots"))
        if (fs::file_size(f.path()) > 0) newest = read_file(f.path());
    // The explicit length of 6 keeps the NUL byte and the 0xff after it; a plain literal would end
    // at the NUL.
    EXPECT_EQ(newest, std::string("\x89PNG\x00\xff", 6));
}

TEST_F(AppCommands, SaveScreenshotFolderInTheWay) {
    fs::create_directories(data_dir());
    write_file(data_dir() + "/screenshots", "a file in the way");
    // Error 17 is EEXIST: a regular file with the folder's name does not pass for the folder.
    EXPECT_EQ(h.error_of("save_screenshot", Json{{"imageData", {1}}}),
              "Failed to create screenshots directory: File exists (os error 17)");
}

TEST(CompressScreenshot, PaddedBase64) {
    CommandHarness h;
    // The rows cover each padding length and the two non-alphanumeric symbols. For 251, 255 the
    // bits 11111011 11111111 split into 62, 63 and 60 (the last four bits filled up with two
    // zeros), which gives "+/8" and one "=".
    struct Case {
        Json bytes;
        std::string text;
    } cases[] = {
        {Json::array(), ""}, {{0}, "AA=="}, {{0, 1}, "AAE="}, {{0, 1, 2}, "AAEC"}, {{251, 255}, "+/8="},
    };
    for (const auto& c : cases) {
        Expected<Json> encoded = Json();
        std::string out = captured_stdout([&] { encoded = h.call("compress_screenshot", Json{{"imageData", c.bytes}}); });
        EXPECT_EQ(encoded.value(), Json(c.text));
        // The size printed is that of the encoded text with its padding, not of the image: one
        // byte reports 4 characters.
        EXPECT_EQ(out, "Screenshot compressed to base64, size: " + std::to_string(c.text.size()) + " characters\n");
    }
}

// ---- open_external_url --------------------------------------------------------------------------------------

namespace {

// Makes the test's own bin folder the whole PATH, so that only launchers a test adds can be found
// and no real browser opens. The base class is constructed first, which is why tmp can be used to
// initialise bin.
class Links : public AppCommands {
protected:
    std::string bin = tmp / "bin";
    Links() {
        fs::create_directory(bin);
        env.set("PATH", bin);
    }
    // A launcher that records its arguments, where its standard input points and whether it
    // leads a session of its own, then exits with `code`.
    void add_launcher(const std::string& name, int code = 0, bool executable = true) {
        // The script writes to a .tmp name and renames it when done. A rename within one directory
        // is atomic, so once the record exists it is complete and can be read without a further
        // wait.
        std::string record = tmp / (name + ".record");
        // The script sets a normal PATH for itself, since it inherits one holding only the fake
        // launchers and needs readlink, cat and mv. Field 6 of /proc/<pid>/stat is the session id,
        // and a process leads its session when that equals its own pid. The fields are split at
        // blanks, so a launcher name with a space in it would shift them.
        write_file(bin + "/" + name,
                   "#!/bin/sh\nPATH=/usr/bin:/bin\n{\n  printf 'args:'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo\n"
                   "  echo \"stdin: $(readlink /proc/$$/fd/0)\"\n"
                   "  set -- $(cat /proc/$$/stat)\n"
                   "  if [ \"$6\" = \"$$\" ]; then echo 'session leader: yes'; else echo 'session leader: no'; fi\n"
                   "} > '" + record + ".tmp'\nmv '" + record + ".tmp' '" + record + "'\nexit " + std::to_string(code) + "\n");
        fs::permissions(bin + "/" + name, executable ? fs::perms::owner_all : fs::perms::owner_read);
    }
    std::string wait_record(const std::string& name) {
        std::string record = tmp / (name + ".record");
        // The result of the wait is not checked here; a launcher that never ran shows up as the
        // marker text below, which then fails the caller's comparison.
        wait_until([&] { return fs::exists(record); });
        return fs::exists(record) ? read_file(record) : std::string("(launcher did not run)");
    }
    // Looks once and does not wait, so a test expecting false must first give a wrongly started
    // launcher time to leave its record.
    bool ran(const std::string& name) { return fs::exists(tmp / (name + ".record")); }
};

}  // namespace

TEST_F(Links, UrlsAreCheckedAndNormalised) {
    add_launcher("xdg-open");
    // Accepted URLs reach the launcher in normalised form: scheme and host in lower case, an empty
    // path as "/", the default port 443 dropped and "/a/../b" reduced to "/b". Blanks, quotes and
    // NUL bytes are percent-encoded; the length 23 in the last row keeps the NUL and the "b" after
    // it.
    struct Case {
        std::string url;
        std::string result;  // the normalised URL the launcher gets, or the error
        bool ok;
    } cases[] = {
        {"", "Invalid URL provided", false},
        {"example.com", "Invalid URL: relative URL without a base", false},
        {"-x", "Invalid URL: relative URL without a base", false},
        {"http://", "Invalid URL: empty host", false},
        {"http://example.com:99999/", "Invalid URL: invalid port number", false},
        {"ftp://example.com/", "URL must use http or https protocol", false},
        {"mailto:someone@example.com", "URL must use http or https protocol", false},
        {"javascript:alert(1)", "URL must use http or https protocol", false},
        {"file:///etc/passwd", "URL must use http or https protocol", false},
        {"HTTP://EXAMPLE.COM", "http://example.com/", true},
        {"https://Example.com:443/a/../b?q=1#top", "https://example.com/b?q=1#top", true},
        {"https://example.com/a b?x=\"y\"", "https://example.com/a%20b?x=%22y%22", true},
        {std::string("https://example.com/a\0b", 23), "https://example.com/a%00b", true},
    };
    for (const auto& c : cases) {
        // A record left by the previous row would satisfy wait_record at once and be compared with
        // the wrong URL.
        fs::remove(tmp / "xdg-open.record");
        Expected<Json> opened = Json();
        std::string out = captured_stdout([&] { opened = h.call("open_external_url", Json{{"url", c.url}}); });
        std::string received = "Main process: Received request to open URL: " + c.url + "\n";
        if (!c.ok) {
            EXPECT_EQ(opened.ok() ? "(opened)" : opened.error(), c.result) << c.url;
            // The request is logged before the URL is checked, so a refused one still prints this
            // line, with the URL exactly as given.
            EXPECT_EQ(out, received);
            continue;
        }
        ASSERT_TRUE(opened.ok()) << c.url << ": " << opened.error();
        EXPECT_EQ(*opened, Json(true));
        EXPECT_EQ(out, received + "Successfully opened URL: " + c.result + "\n");
        EXPECT_EQ(wait_record("xdg-open"), "args: [" + c.result + "]\nstdin: /dev/null\nsession leader: yes\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ran("gio"));
}

TEST_F(Links, LaunchersAreTriedInOrder) {
    // Each row removes the launcher the row before it used, which exposes the next in order. Only
    // gio takes a leading "open" argument.
    struct Case {
        std::vector<std::string> present;
        std::string used;
        std::string args;
    } cases[] = {
        {{"xdg-open", "gio", "gnome-open", "kde-open"}, "xdg-open", "[https://example.com/]"},
        {{"gio", "gnome-open", "kde-open"}, "gio", "[open] [https://example.com/]"},
        {{"gnome-open", "kde-open"}, "gnome-open", "[https://example.com/]"},
        {{"kde-open"}, "kde-open", "[https://example.com/]"},
    };
    for (const auto& c : cases) {
        // Both the launchers and their records are cleared, because a leftover of either would
        // make a later row see a program that is not meant to be present or to have run.
        fs::remove_all(bin);
        fs::create_directory(bin);
        for (const char* n : {"xdg-open", "gio", "gnome-open", "kde-open"}) fs::remove(tmp / (std::string(n) + ".record"));
        for (const auto& name : c.present) add_launcher(name);
        EXPECT_EQ(h.call("open_external_url", Json{{"url", "https://example.com"}}).value(), Json(true));
        EXPECT_EQ(wait_record(c.used), "args: " + c.args + "\nstdin: /dev/null\nsession leader: yes\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const auto& name : c.present) {
            if (name != c.used) {
                EXPECT_FALSE(ran(name)) << name << " ran after " << c.used;
            }
        }
    }
}

TEST_F(Links, StartedLauncherCountsEvenWhenItFails) {
    // Exit code 3 comes after a successful start. Falling back to gio at that point could open the
    // same link twice, so only a failure to start moves on to the next launcher.
    add_launcher("xdg-open", 3);
    add_launcher("gio");
    EXPECT_EQ(h.call("open_external_url", Json{{"url", "http://example.com/x"}}).value(), Json(true));
    wait_record("xdg-open");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ran("gio"));
}

TEST_F(Links, NoLauncherThatCanStart) {
    // The file is there but has no execute permission. The error reported is still the one for a
    // missing program, ENOENT (2), not the permission failure of this first candidate.
    add_launcher("xdg-open", 0, /*executable=*/false);
    EXPECT_EQ(h.error_of("open_external_url", Json{{"url", "https://example.com"}}),
              "Failed to open URL: No such file or directory (os error 2)");
    // The unusable xdg-open stays in place, so this also shows that the search goes past it and
    // past the two absent launchers to the last one.
    add_launcher("kde-open");
    EXPECT_EQ(h.call("open_external_url", Json{{"url", "https://example.com"}}).value(), Json(true));
    EXPECT_EQ(wait_record("kde-open"), "args: [https://example.com/]\nstdin: /dev/null\nsession leader: yes\n");
}

// ---- select_directory ----------------------------------------------------------------------------------------

namespace {

class FolderPicker : public ::testing::Test {
protected:
    CommandHarness h;
    // The fake dialog is shared state reached by reference. It is reset after each test because a
    // behaviour may capture that test's local variables.
    ~FolderPicker() override { fake_dialog() = nullptr; }

    // Answers from a thread of the "service", as the real one does.
    static FakeDialog answering(std::function<void(FolderCallback&)> answer) {
        // Returns at once and answers later from a detached thread, which owns its copy of the
        // answer function and the moved callback, so neither depends on the caller's stack.
        return [answer](FolderCallback done) {
            std::thread([answer, done = std::move(done)]() mutable { answer(done); }).detach();
        };
    }
};

}  // namespace

TEST_F(FolderPicker, ChosenCanceledAndNonUtf8) {
    // No answer means the user canceled, which is reported as a success with an empty path and a
    // null error. The byte 0xe9 alone is not valid UTF-8 and is replaced by U+FFFD in both the
    // reply and the printed line.
    struct Case {
        std::optional<std::string> answer;
        std::string result;
        std::string printed;
    } cases[] = {
        {"/home/user/project", R"({"canceled":false,"file_path":"/home/user/project","error":null})",
         "[FileSystem] ✅ Directory selected: /home/user/project\n"},
        {std::nullopt, R"({"canceled":true,"file_path":"","error":null})", "[FileSystem] Directory selection canceled\n"},
        {std::string("/tmp/caf\xe9"), R"({"canceled":false,"file_path":"/tmp/caf�","error":null})",
         "[FileSystem] ✅ Directory selected: /tmp/caf�\n"},
    };
    for (const auto& c : cases) {
        fake_dialog() = answering([&](FolderCallback& done) { done(corvanta::dialog::FolderAnswer{c.answer}); });
        Expected<Json> result = Json();
        std::string out = captured_stdout([&] { result = h.call("select_directory"); });
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result->dump(), c.result);
        EXPECT_EQ(out, "[FileSystem] Opening directory selection dialog\n" + c.printed);
    }
}

TEST_F(FolderPicker, FailuresOfTheService) {
    // All three must end in the same error. Where the callback is destroyed without being called,
    // that destruction has to finish the waiting command, or the call would never return.
    std::vector<FakeDialog> behaviours = {
        nullptr,  // the callback is dropped at once
        answering([](FolderCallback& done) { done(corvanta::err("Dialog operation failed")); }),
        answering([](FolderCallback& done) { FolderCallback gone = std::move(done); }),  // dropped later
    };
    for (auto& behaviour : behaviours) {
        fake_dialog() = behaviour;
        Expected<Json> result = Json();
        std::string out = captured_stdout([&] { result = h.call("select_directory"); });
        // A reply that wrongly succeeds is dumped, so the failure message shows what came back.
        EXPECT_EQ(result.ok() ? result->dump() : result.error(), "Dialog operation failed");
        EXPECT_EQ(out, "[FileSystem] Opening directory selection dialog\n");
    }
}

TEST_F(FolderPicker, OnlyTheFirstAnswerCountsAndConcurrentCallsDoNotMix) {
    // The callback can be called again after it has answered; the second path has to be ignored,
    // not replace the first.
    fake_dialog() = answering([](FolderCallback& done) {
        done(corvanta::dialog::FolderAnswer{"/first"});
        done(corvanta::dialog::FolderAnswer{"/second"});
    });
    EXPECT_EQ((*h.call("select_directory"))["file_path"], "/first");

    // Two choosers open at once; the second one closes first.
    std::mutex mutex;
    // Callbacks are kept here unanswered, so both commands stay blocked until the test decides who
    // gets which answer.
    std::vector<FolderCallback> pending;
    fake_dialog() = [&](FolderCallback done) {
        std::lock_guard lock(mutex);
        pending.push_back(std::move(done));
    };
    Expected<Json> a = Json(), b = Json();
    std::thread ta([&] { a = h.call("select_directory"); });
    // Waiting for the first callback before starting the second thread fixes the order: pending[0]
    // belongs to a and pending[1] to b. The predicate takes the lock because the fake dialog fills
    // the list while this thread polls it.
    ASSERT_TRUE(wait_until([&] { std::lock_guard lock(mutex); return pending.size() == 1; }));
    std::thread tb([&] { b = h.call("select_directory"); });
    ASSERT_TRUE(wait_until([&] { std::lock_guard lock(mutex); return pending.size() == 2; }));
    {
        std::lock_guard lock(mutex);
        // Answered in reverse order and with different outcomes, so that a mix-up would give a the
        // path and b the cancellation.
        pending[1](corvanta::dialog::FolderAnswer{"/for-b"});
        pending[0](corvanta::dialog::FolderAnswer{std::nullopt});
    }
    // The joins must come before the checks, since each thread writes its result only when its
    // command returns.
    ta.join();
    tb.join();
    EXPECT_EQ(a->dump(), R"({"canceled":true,"file_path":"","error":null})");
    EXPECT_EQ(b->dump(), R"({"canceled":false,"file_path":"/for-b","error":null})");
}
