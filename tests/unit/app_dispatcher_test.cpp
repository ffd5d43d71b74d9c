// The command table and the dispatcher: exact-name matching, tasks on the runtime, one answer
// per call, short blocking commands not held back by long exchanges.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "commands/registry.hpp"
#include "lib.hpp"
#include "net/settings.hpp"
#include "shell/ipc/platform_commands.hpp"
#include "shell/core/run_body.hpp"
#include "shell/core/runtime.hpp"
#include "tests/support/wait.hpp"

using namespace corvanta;
using namespace std::chrono_literals;

namespace {

// Drives the command table and the dispatcher from outside: a test builds an Invocation and a
// Reply, hands both over, and reads the outcome from a future tied to that Reply. The early tests
// check names and the wording of single answers. Later ones throw from bodies on several pools,
// and finally fill the exchange pool with calls to a loopback server that never responds. The App
// built in each test is passed to its calls by pointer, so it must live until they have been
// answered.
struct Answer {
    bool ok = false;
    std::string body;
};

// Ties a Reply to a future. The promise sits behind a shared_ptr because a promise cannot be
// copied, while the callback that captures it then can. A second call of the callback would make
// set_value throw, and dropping the callback uncalled would make get() throw a broken promise, so
// a test notices both.
std::pair<Reply, std::future<Answer>> make_reply() {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Reply reply([promise](bool ok, std::string body) { promise->set_value({ok, std::move(body)}); });
    return {std::move(reply), std::move(future)};
}

Invocation invocation(App& app, std::string name, std::string payload) {
    Invocation inv;
    inv.command = std::move(name);
    // The parse result is dereferenced unchecked, so the payload given by a test has to be valid
    // JSON.
    inv.payload.body = *parse_json_keep_duplicates(payload);
    inv.window_label = "main";
    // Only the address is stored; the App must outlive the call.
    inv.app = &app;
    return inv;
}

}  // namespace

// Both length limits are met by real names: "login" has 5 bytes and
// "system_audio_request_permission" has 31. A longer or shorter new command needs these limits
// changed with it.
TEST(CommandTable, NamesAreUniqueAndWellFormed) {
    std::set<std::string_view> names;
    for (const auto& e : command_table()) {
        EXPECT_TRUE(names.insert(e.name).second) << "duplicate " << e.name;
        EXPECT_GE(e.name.size(), 5u) << e.name;
        EXPECT_LE(e.name.size(), 31u) << e.name;
        // Compares addresses, not contents: the lookup has to return the table's own entry, and
        // command_table() has to give the same storage on each call.
        EXPECT_EQ(find_command(e.name), &e);
    }
}

TEST(CommandTable, HoldsExactlyTheInterfaceCommands) {
    const std::set<std::string_view> expected = {
        // window
        "minimize_window", "maximize_window", "toggle_fullscreen", "set_always_on_top", "get_window_bounds",
        // global_shortcuts
        "shortcut_register", "shortcut_unregister", "shortcut_getAll", "shortcut_startRecording",
        "shortcut_stopRecording", "shortcut_registerConditional", "shortcut_unregisterConditional",
        "shortcut_debug_trigger",
        // auth
        "login", "logout", "get_auth_status", "refresh_token", "emit_oauth_callback", "emit_oauth_error",
        "emit_oauth_logout",
        // updater
        "check_for_updates", "install_update", "get_update_status",
        // vad_native
        "vad_native_start", "vad_native_stop", "vad_native_status", "vad_set_mode", "vad_configure",
        // transcription
        "start_transcription", "stop_transcription", "get_transcription_status", "whisper_transcribe_bytes",
        "whisper_transcribe_file",
        // native_audio
        "native_audio_start", "native_audio_stop", "native_audio_status", "native_audio_read_file",
        // system_audio
        "system_audio_start", "system_audio_stop", "system_audio_status", "system_audio_check_permission",
        "system_audio_request_permission", "capture_system_audio",
        // audio_feedback
        "play_beep",
        // whisper_local
        "download_whisper_model", "get_whisper_model_status",
        // meeting
        "meeting_test", "meeting_toggle_mode", "meeting_set_mode", "meeting_set_on_tab",
        "meeting_create_overlay", "meeting_show_overlay", "meeting_hide_overlay",
        "meeting_capture_screenshot", "meeting_analyze_screenshot", "meeting_quick_insight",
        "meeting_forward_insights", "meeting_move_overlay_up", "meeting_move_overlay_down",
        "meeting_move_overlay_left", "meeting_move_overlay_right", "meeting_transcribe_audio",
        "meeting_process_realtime_audio", "start_meeting_recording", "stop_meeting_recording",
        "pause_meeting_recording", "get_meeting_status",
        // screenshot
        "capture_screenshot", "capture_window", "analyze_screenshot", "summarize_transcript",
        // screen_recording
        "get_screen_sources", "save_recording_chunk", "start_idle_watcher", "stop_idle_watcher",
        "start_chokidar_watcher", "stop_chokidar_watcher",
        // clipboard
        "clipboard_read", "clipboard_copy", "clipboard_paste", "clipboard_recheck_permissions",
        // permissions
        "request_microphone_permission", "check_microphone_permission", "open_microphone_preferences",
        "open_accessibility_preferences", "mac_permission_initialize",
        // file_system
        "read_secure_file", "write_secure_file", "get_app_data_dir", "ensure_directory", "get_file_tree",
        "read_file", "write_file", "file_exists", "select_directory", "save_screenshot",
        "compress_screenshot", "open_external_url", "get_app_version", "get_config", "get_resources",
        "start_file_watching", "stop_file_watching", "get_file_info", "copy_file", "delete_file",
        // system
        "get_system_info", "get_active_windows", "get_running_processes", "is_app_installed",
        "detect_capabilities",
        // secure_storage
        "grok_key_set", "grok_key_get", "grok_key_delete", "transcription_prompt_set",
        "transcription_prompt_get", "transcription_prompt_delete",
        // monitor
        "get_monitor_snapshot", "get_monitor_status", "query_daemon_metrics", "query_daemon_focus_sessions",
        "update_daemon_category", "daemon_force_sync", "chat_with_daemon", "query_daemon_security_alerts",
        "shutdown_daemon", "is_daemon_running", "start_daemon", "stop_daemon",
    };
    // A name typed twice in the list above would collapse silently in the set, so the size is
    // checked before the comparison starts. Adding a command means changing the list and both
    // counts.
    ASSERT_EQ(expected.size(), 129u);
    std::set<std::string_view> actual;
    for (const auto& e : command_table()) actual.insert(e.name);
    // The sets are compared in both directions so that a failure names the command that is missing
    // or unexpected, instead of only reporting that the two differ.
    for (auto name : expected) EXPECT_TRUE(actual.count(name)) << "missing " << name;
    for (auto name : actual) EXPECT_TRUE(expected.count(name)) << "unexpected " << name;
    // The set built from the table hides duplicates; the table's own size does not.
    EXPECT_EQ(command_table().size(), 129u);
}

TEST(CommandTable, MatchingIsExact) {
    ASSERT_NE(find_command("login"), nullptr);
    // The near misses vary case, surrounding spaces and length. Two of them test the length limits
    // as well: "log" with 3 bytes is below the shortest name, and the 40-byte name is above the
    // longest, while the "loginx" one, at 29 bytes, fits the range and must fail on its text.
    for (const char* name : {"Login", "login ", " login", "log", "LOGIN", "logins", "loginx_not_a_command_but_long",
                             "a_forty_byte_name_that_matches_nothing_x"}) {
        EXPECT_EQ(find_command(name), nullptr) << name;
    }
    EXPECT_EQ(std::string_view("a_forty_byte_name_that_matches_nothing_x").size(), 40u);
}

TEST(Dispatcher, UnknownNameIsNotHandledAndLeavesTheCallToTheCaller) {
    App app(std::make_shared<AppConfig>());
    auto [reply, answer] = make_reply();
    auto inv = invocation(app, "Login", "{}");
    // std::move only offers the two objects. For an unknown name the dispatcher must return false
    // without taking either, which is why both are still read below and the reply is still used to
    // reject.
    EXPECT_FALSE(dispatch_invoke(std::move(inv), std::move(reply)));
    EXPECT_FALSE(reply.answered());
    EXPECT_EQ(inv.command, "Login");
    reply.reject("Command Login not found");
    EXPECT_EQ(answer.get().body, "\"Command Login not found\"");
}

// Neighbouring calls have opposite outcomes, so an answer delivered to the wrong caller shows up
// as a wrong ok flag.
TEST(Dispatcher, ConcurrentCallsEachGetTheirOwnAnswer) {
    App app(std::make_shared<AppConfig>());
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < 32; ++i) {
        auto [reply, answer] = make_reply();
        // Odd calls carry the credentials and succeed; even calls send an empty object and fail on
        // the missing key.
        std::string payload = i % 2 ? R"({"credentials":["a","b"]})" : "{}";
        ASSERT_TRUE(dispatch_invoke(invocation(app, "login", payload), std::move(reply)));
        answers.push_back(std::move(answer));
    }
    for (int i = 0; i < 32; ++i) {
        // Waiting with a limit comes before get(), which would block forever on an answer that
        // never arrives.
        ASSERT_EQ(answers[i].wait_for(10s), std::future_status::ready);
        Answer a = answers[i].get();
        EXPECT_EQ(a.ok, i % 2 == 1) << a.body;
        if (!a.ok) {
            EXPECT_EQ(a.body, "\"invalid args `credentials` for command `login`: command login missing required key "
                              "credentials\"");
        }
    }
}

TEST(Dispatcher, BytesPayloadFailsOnTheFirstJsonArgumentOnly) {
    App app(std::make_shared<AppConfig>());
    auto [r1, a1] = make_reply();
    Invocation inv = invocation(app, "login", "{}");
    // Replaces the parsed JSON with raw bytes. The failure comes from reading a named argument out
    // of such a body, not from the body itself, so login is refused at its credentials argument.
    inv.payload.body = Bytes{1, 2};
    ASSERT_TRUE(dispatch_invoke(std::move(inv), std::move(r1)));
    EXPECT_EQ(a1.get().body, "\"invalid args `credentials` for command `login`: command login expected a value for "
                             "key credentials but the IPC call used a bytes payload\"");
    // logout succeeds with the same two bytes because it asks for no JSON argument. A check of the
    // payload type made before the body runs would break this half.
    auto [r2, a2] = make_reply();
    Invocation inv2 = invocation(app, "logout", "{}");
    inv2.payload.body = Bytes{1, 2};
    ASSERT_TRUE(dispatch_invoke(std::move(inv2), std::move(r2)));
    Answer ok = a2.get();
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.body, "true");
}

TEST(Dispatcher, ThrowingBodyRejectsInsteadOfHanging) {
    App app(std::make_shared<AppConfig>());
    // The entry is built here and given straight to run_command, so the table lookup plays no part
    // and the name does not need to be a registered command.
    CommandEntry entry{"throwing_cmd", [](Invocation&) -> Expected<Json> { throw std::runtime_error("boom"); }};
    auto [reply, answer] = make_reply();
    auto inv = invocation(app, "throwing_cmd", "{}");
    run_command(entry, inv, reply);
    Answer a = answer.get();
    EXPECT_FALSE(a.ok);
    // The answer body is JSON text, so the message arrives with its quotes.
    EXPECT_EQ(a.body, "\"command throwing_cmd failed: boom\"");
}

TEST(Dispatcher, DroppedReplyRejects) {
    std::future<Answer> answer;
    {
        // The reply lives in this block only and is destroyed unanswered at its end, while the
        // future is moved out to outlive it. The rejection must therefore come from the
        // destruction of the Reply.
        auto [reply, fut] = make_reply();
        answer = std::move(fut);
    }
    Answer a = answer.get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "\"the command ended without an answer\"");
}

TEST(Dispatcher, PreWrittenResultTextIsSentAsItStands) {
    App app(std::make_shared<AppConfig>());
    CommandEntry entry{"text_result", [](Invocation& inv) -> Expected<Json> {
                           // The body sets the text and also returns an empty Json. The text has
                           // to win and reach the caller unchanged, without being parsed and
                           // written again.
                           inv.result_json_text = R"([{"name":"a"}])";
                           return Json();
                       }};
    auto [reply, answer] = make_reply();
    auto inv = invocation(app, "text_result", "{}");
    run_command(entry, inv, reply);
    Answer a = answer.get();
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.body, R"([{"name":"a"}])");
}

// A body that throws, on every pool and on both paths (the system's table and a platform service),
// rejects its own call and leaves the pool serving: the next call on the same pool is answered.
TEST(Dispatcher, ThrowingBodyOnEveryPoolRejectsAndThePoolGoesOn) {
    struct Case {
        const char* label;
        Pool pool;
        bool std_exception;
        const char* expected;
    };
    const Case cases[] = {
        {"caller, exception", Pool::Caller, true, "\"command {} failed: boom\""},
        {"worker, exception", Pool::Worker, true, "\"command {} failed: boom\""},
        {"blocking, exception", Pool::Blocking, true, "\"command {} failed: boom\""},
        {"exchange, exception", Pool::Exchange, true, "\"command {} failed: boom\""},
        {"worker, other type", Pool::Worker, false, "\"command {} failed\""},
        {"blocking, other type", Pool::Blocking, false, "\"command {} failed\""},
        {"exchange, other type", Pool::Exchange, false, "\"command {} failed\""},
    };
    App app(std::make_shared<AppConfig>());
    ipc::PlatformCommands commands;
    auto expected_text = [](const char* pattern, const std::string& name) {
        std::string out(pattern);
        out.replace(out.find("{}"), 2, name);
        return out;
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto throws_exception = [](Invocation&) -> Expected<Json> { throw std::runtime_error("boom"); };
        auto throws_other = [](Invocation&) -> Expected<Json> { throw 42; };
        CommandBody body = c.std_exception ? CommandBody(throws_exception) : CommandBody(throws_other);
        auto fine = [](Invocation&) -> Expected<Json> { return Json("alive"); };

        // The system's path.
        std::string name = "throwing_" + std::to_string(n);
        auto [reply, answer] = make_reply();
        run_entry(CommandEntry{name, body, c.pool}, invocation(app, name, "{}"), std::move(reply));
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        Answer a = answer.get();
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.body, expected_text(c.expected, name));

        // A platform service's path.
        std::string command = "throw_" + std::to_string(n);
        std::string full = "plugin:pool-test|" + command;
        commands.register_body("pool-test", command, c.pool, [body](Invocation& inv) { return body(inv); });
        const CommandEntry* entry = commands.find(full);
        ASSERT_NE(entry, nullptr);
        auto [preply, panswer] = make_reply();
        run_entry(*entry, invocation(app, full, "{}"), std::move(preply));
        ASSERT_EQ(panswer.wait_for(30s), std::future_status::ready);
        Answer p = panswer.get();
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.body, expected_text(c.expected, full));

        // The same pool answers the next call.
        auto [next, next_answer] = make_reply();
        run_entry(CommandEntry{"after", fine, c.pool}, invocation(app, "after_" + name, "{}"), std::move(next));
        ASSERT_EQ(next_answer.wait_for(30s), std::future_status::ready);
        Answer after = next_answer.get();
        EXPECT_TRUE(after.ok);
        EXPECT_EQ(after.body, "\"alive\"");
        ++n;
    }
}

// No interface command may run on the thread that dispatches it: every entry of the table names a
// pool of worker threads, never the caller's thread nor the main thread.
TEST(CommandTable, EveryCommandRunsAsAWorkerTask) {
    for (const auto& e : command_table()) {
        EXPECT_NE(e.pool, Pool::Caller) << e.name;
        EXPECT_NE(e.pool, Pool::Main) << e.name;
    }
}

namespace {

// The main thread of a test: the thread that made it. A post runs the closure at once on the
// posting thread and is counted.
class TestMainThread : public MainThread {
public:
    bool is_main_thread() const override { return std::this_thread::get_id() == id_; }
    bool post(std::function<void()> fn) override {
        ++posts;
        fn();
        return true;
    }
    std::atomic<int> posts{0};

private:
    std::thread::id id_ = std::this_thread::get_id();
};

}  // namespace

// A platform body whose pool is the main thread runs in place when its call arrives there, and is
// handed to the main thread when the call arrives elsewhere.
TEST(Dispatcher, MainThreadBodyRunsInPlaceOnTheMainThread) {
    App app(std::make_shared<AppConfig>());
    auto main = std::make_shared<TestMainThread>();
    app.set_main_thread(main);
    ipc::PlatformCommands commands;
    std::atomic<bool> ran_on_main{false};
    commands.register_body("widgets", "touch", Pool::Main, [&ran_on_main](Invocation& inv) -> Expected<Json> {
        ran_on_main = inv.app->is_main_thread();
        return Json("touched");
    });
    const CommandEntry* entry = commands.find("plugin:widgets|touch");
    ASSERT_NE(entry, nullptr);

    auto [reply, answer] = make_reply();
    run_entry(*entry, invocation(app, "plugin:widgets|touch", "{}"), std::move(reply));
    // Answered before run_entry returned, without a post.
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(answer.get().body, "\"touched\"");
    EXPECT_EQ(main->posts, 0);
    EXPECT_TRUE(ran_on_main);

    auto [other, other_answer] = make_reply();
    std::thread elsewhere([&, r = std::move(other)]() mutable {
        run_entry(*entry, invocation(app, "plugin:widgets|touch", "{}"), std::move(r));
    });
    elsewhere.join();
    ASSERT_EQ(other_answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(other_answer.get().body, "\"touched\"");
    EXPECT_EQ(main->posts, 1);
}

// A body that answers by itself takes the reply and answers when its work ends: nothing waits for
// it, on the main thread or elsewhere, and a throw before it took the reply still rejects.
TEST(Dispatcher, AnsweringBodyAnswersWhenItsWorkEnds) {
    App app(std::make_shared<AppConfig>());
    auto main = std::make_shared<TestMainThread>();
    app.set_main_thread(main);
    ipc::PlatformCommands commands;
    std::mutex held_mutex;
    std::vector<Reply> held;
    commands.register_answering("peer", "ask", Pool::Main, [&](Invocation&&, Reply&& reply) {
        std::lock_guard lock(held_mutex);
        held.push_back(std::move(reply));
    });
    commands.register_answering("peer", "fail", Pool::Caller, [](Invocation&&, Reply&&) {
        throw std::runtime_error("boom");
    });
    const CommandEntry* ask = commands.find("plugin:peer|ask");
    ASSERT_NE(ask, nullptr);

    auto [reply, answer] = make_reply();
    run_entry(*ask, invocation(app, "plugin:peer|ask", "{}"), std::move(reply));
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(main->posts, 0);

    auto [other, other_answer] = make_reply();
    std::thread elsewhere([&, r = std::move(other)]() mutable {
        run_entry(*ask, invocation(app, "plugin:peer|ask", "{}"), std::move(r));
    });
    elsewhere.join();
    EXPECT_EQ(main->posts, 1);
    {
        std::lock_guard lock(held_mutex);
        ASSERT_EQ(held.size(), 2u);
        held[0].resolve(Json("later"));
        held[1].reject("refused");
    }
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(answer.get().body, "\"later\"");
    ASSERT_EQ(other_answer.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(other_answer.get().body, "\"refused\"");

    auto [failing, failed] = make_reply();
    run_entry(*commands.find("plugin:peer|fail"), invocation(app, "plugin:peer|fail", "{}"), std::move(failing));
    ASSERT_EQ(failed.wait_for(0s), std::future_status::ready);
    auto result = failed.get();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.body, "\"command plugin:peer|fail failed: boom\"");
}

namespace {

// A loopback server that accepts every connection and never answers: each exchange sent to it
// stays in flight until the server is destroyed, which closes the connections.
class HoldingServer {
public:
    // Binds with port 0, so the kernel picks a free port and parallel test runs do not collide.
    // getsockname then reads back the chosen port for url().
    HoldingServer() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(listen_fd_, 256) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("holding server: no listening socket");
        port_ = ntohs(addr.sin_port);
        // Started last, because the loop uses the listening socket at once.
        thread_ = std::thread([this] { accept_loop(); });
    }
    // The order matters: the thread is told to stop and joined first, so that nothing else touches
    // held_ or polls the listening socket while they are being closed. Closing the accepted
    // sockets is what ends the exchanges waiting on them.
    ~HoldingServer() {
        stop_ = true;
        thread_.join();
        for (int fd : held_) close(fd);
        close(listen_fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hold"; }
    std::size_t held() const { return count_.load(); }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // A timeout and an error both go back to the stop check, so accept4 is reached only
            // when the socket has something to report.
            if (poll(&p, 1, 50) <= 0) continue;  // the interval only bounds noticing the stop
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            held_.push_back(fd);
            // Published after the descriptor is stored. held() reads this counter from the test's
            // thread, where reading the vector's size would be a data race.
            count_.store(held_.size());
        }
    }

    int listen_fd_ = -1;
    int port_ = 0;
    // Written by the destructor and read by the accept thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> count_{0};
    std::vector<int> held_;  // touched by the accept thread only, until it is joined
    std::thread thread_;
};

using test_support::wait_until;

}  // namespace

// Pins the pool of representative commands. The next test depends on two of them being apart:
// whisper_transcribe_bytes on the exchange pool and native_audio_stop on the blocking pool, the
// latter covered here.
TEST(DispatcherPools, LongExchangesAndShortBlockingCommandsUseSeparatePools) {
    struct Case {
        std::string_view name;
        Pool pool;
    } cases[] = {
        {"whisper_transcribe_file", Pool::Exchange}, {"whisper_transcribe_bytes", Pool::Exchange},
        {"meeting_transcribe_audio", Pool::Exchange}, {"analyze_screenshot", Pool::Exchange},
        {"summarize_transcript", Pool::Exchange},     {"download_whisper_model", Pool::Exchange},
        {"chat_with_daemon", Pool::Exchange},         {"get_monitor_snapshot", Pool::Exchange},
        {"query_daemon_metrics", Pool::Exchange},     {"start_daemon", Pool::Exchange},
        {"get_window_bounds", Pool::Blocking},        {"toggle_fullscreen", Pool::Blocking},
        {"meeting_show_overlay", Pool::Blocking},     {"meeting_move_overlay_up", Pool::Blocking},
        {"vad_native_stop", Pool::Blocking},          {"native_audio_stop", Pool::Blocking},
        {"select_directory", Pool::Blocking},
    };
    for (const auto& c : cases) {
        const CommandEntry* e = find_command(c.name);
        ASSERT_NE(e, nullptr) << c.name;
        // Compared as integers so that a failure prints readable numbers.
        EXPECT_EQ(static_cast<int>(e->pool), static_cast<int>(c.pool)) << c.name;
    }
}

// As many held speech-to-text exchanges as the exchange pool has threads (and more) do not keep a
// short blocking command from answering.
TEST(DispatcherPools, HeldExchangesDoNotHoldBackAShortBlockingCommand) {
    // The server holds a thread and atomics and cannot be moved, so it is built in place. The
    // optional lets the test destroy it midway, which is what releases the held exchanges.
    std::optional<HoldingServer> server(std::in_place);
    auto settings = net::service_settings();
    // An untouched copy to restore later; the settings are installed through a free function and
    // do not end with this test's App.
    auto old = settings;
    settings.stt_url = server->url();
    settings.stt_timeout = std::chrono::minutes(10);  // only the closed connections end them
    net::set_service_settings(settings);

    App app(std::make_shared<AppConfig>());
    // Eight more calls than the pool has threads, so that once every thread is held, further
    // exchanges are still waiting in line behind them.
    const std::size_t kLong = runtime::kExchangeThreads + 8;
    std::vector<std::future<Answer>> long_answers;
    for (std::size_t i = 0; i < kLong; ++i) {
        auto [reply, answer] = make_reply();
        ASSERT_TRUE(dispatch_invoke(
            invocation(app, "whisper_transcribe_bytes", R"({"audioBase64":"QUJD","authToken":"t"})"), std::move(reply)));
        long_answers.push_back(std::move(answer));
    }
    // Every thread of the exchange pool is in an exchange the server holds.
    ASSERT_TRUE(wait_until([&] { return server->held() >= runtime::kExchangeThreads; }, 60s)) << server->held();

    auto [reply, short_answer] = make_reply();
    ASSERT_TRUE(dispatch_invoke(invocation(app, "native_audio_stop", "{}"), std::move(reply)));
    // The limit is far below the ten-minute exchange timeout, so an answer within it cannot be
    // owed to an exchange timing out.
    ASSERT_EQ(short_answer.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(short_answer.get().ok);  // no recorder is managed here: an immediate refusal
    // A zero wait only polls. Every long call must still be pending, which proves that the short
    // one overtook them and did not merely run after they failed.
    for (auto& a : long_answers) EXPECT_NE(a.wait_for(0s), std::future_status::ready);

    // Closing the held connections ends the exchanges; each still gets its one answer.
    net::set_service_settings(old);
    // Runs the server's destructor, which joins its thread and closes all its sockets.
    server.reset();
    // Covers the calls that were still queued as well as the held ones: each must end in a
    // failure, not be dropped.
    for (auto& a : long_answers) {
        ASSERT_EQ(a.wait_for(60s), std::future_status::ready);
        EXPECT_FALSE(a.get().ok);
    }
}
