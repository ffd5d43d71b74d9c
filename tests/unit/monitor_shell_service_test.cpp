#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <algorithm>

#include <future>
#include <mutex>

#include "monitor_support.hpp"
#include "shell/ipc/platform_commands.hpp"
#include "tests/support/platform_call.hpp"
#include "shell/services/shell_process.hpp"

using namespace corvanta;
using namespace corvanta::shell_service;
using namespace monitor_test;

namespace {

// The one entry listed here is all that the tests allow to run as a sidecar.
AppConfig config_with_sidecar() {
    AppConfig c;
    c.external_bin = {"binaries/corvanta-monitor"};
    return c;
}

// Blocks until the channel has nothing more to give, so the child should have ended or been killed
// by then. Events already queued are still delivered.
std::vector<CommandEvent> collect(EventReceiver& events) {
    std::vector<CommandEvent> out;
    while (auto e = events.recv()) out.push_back(std::move(*e));
    return out;
}

void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    // The script is started as a program, so it needs the execute permission besides its #! line.
    fs::permissions(path, fs::perms::owner_all);
}

test_support::PlatformAnswer invoke(const ipc::PlatformCommands& commands, App& app, std::string_view command,
                                    Json args) {
    auto answer = test_support::call_platform(commands, app, std::string(command), std::move(args));
    if (!answer.found) answer.body = "no handler";
    return answer;
}

}  // namespace

TEST(ShellService, OnlyBundledSidecarsResolveBesideTheExecutable) {
    TempDir dir;
    ScopedEnv sidecars("CORVANTA_SIDECAR_DIR", std::nullopt);
    auto config = config_with_sidecar();
    auto own = sidecar(config, "corvanta-monitor");
    ASSERT_TRUE(own) << own.error();
    // Without the override the program lies beside the running executable, and the binaries/ part
    // of the configured name is dropped.
    EXPECT_EQ(own->program, fs::read_symlink("/proc/self/exe").parent_path() / "corvanta-monitor");
    ScopedEnv override_dir("CORVANTA_SIDECAR_DIR", dir.path().string());
    struct Case {
        const char* program;
        bool allowed;
    };
    // A program must match the configured entry or its bare file name exactly. A trailing space, a
    // leading ../ or another name under binaries/ is enough to be refused.
    const Case cases[] = {
        {"corvanta-monitor", true}, {"binaries/corvanta-monitor", true}, {"sh", false}, {"/bin/sh", false},
        {"../corvanta-monitor", false}, {"binaries/sh", false}, {"", false}, {"corvanta-monitor ", false},
    };
    for (const auto& c : cases) {
        auto r = sidecar(config, c.program);
        EXPECT_EQ(r.ok(), c.allowed) << c.program;
        if (r) {
            // Both accepted spellings lead to the same file. Nothing was written to the directory,
            // so resolving a name does not depend on the program being there.
            EXPECT_EQ(r->program, dir.path() / "corvanta-monitor");
        } else {
            EXPECT_EQ(r.error(), std::string("program ") + c.program + " is not an allowed sidecar");
        }
    }
}

TEST(ShellService, OutputLinesThenTermination) {
    TempDir dir;
    // The script covers the line rules: a carriage return before the line feed is dropped, the
    // byte 0xff (octal 377) is kept as it is, and text without a final line feed still counts as a
    // line.
    write_script(dir.path() / "corvanta-monitor",
                 "printf 'one\\r\\ntwo\\n'\nprintf 'bad \\377\\n' >&2\nprintf 'partial'\nexit 3\n");
    auto spawned = spawn({dir.path() / "corvanta-monitor", {}});
    ASSERT_TRUE(spawned) << spawned.error();
    auto events = collect(spawned->events);
    std::vector<std::string> out, err;
    std::optional<Termination> end;
    // The two streams are gathered apart, as no order between them is promised here.
    for (const auto& e : events) {
        if (e.kind == CommandEvent::Kind::Stdout) out.push_back(e.data);
        if (e.kind == CommandEvent::Kind::Stderr) err.push_back(e.data);
        if (e.kind == CommandEvent::Kind::Terminated) end = e.termination;
    }
    EXPECT_EQ(out, (std::vector<std::string>{"one", "two", "partial"}));
    EXPECT_EQ(err, std::vector<std::string>{"bad \xff"});
    ASSERT_TRUE(end.has_value());
    // Termination must come after all the output, so that a reader can stop there without losing
    // lines.
    EXPECT_EQ(events.back().kind, CommandEvent::Kind::Terminated);
    EXPECT_EQ(describe(*end), "code 3, signal none");
    EXPECT_FALSE(spawned->child->running());
    // Killing a child that has ended already counts as done.
    EXPECT_TRUE(ChildHandle::kill(std::move(spawned->child)));
}

TEST(ShellService, KillEndsTheChildAndReleaseClosesItsInput) {
    TempDir dir;
    // read returns once its input is closed. exec lets sleep take over the shell's own process, so
    // a signal to the spawned pid reaches it and no second process keeps the output open.
    write_script(dir.path() / "corvanta-monitor", "read line\necho \"stdin ended\"\nexec sleep 30\n");
    auto spawned = spawn({dir.path() / "corvanta-monitor", {}});
    ASSERT_TRUE(spawned) << spawned.error();
    EXPECT_TRUE(spawned->child->running());
    // The script waits for its input; the kill closes that input and ends it with SIGKILL. On a
    // busy machine the script may still answer the closed input before the signal lands.
    ASSERT_TRUE(ChildHandle::kill(std::move(spawned->child)));
    auto events = collect(spawned->events);
    ASSERT_FALSE(events.empty());
    // At most the one line and the termination.
    EXPECT_LE(events.size(), 2u);
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, CommandEvent::Kind::Stdout);
        EXPECT_EQ(events[i].data, "stdin ended");
    }
    EXPECT_EQ(events.back().kind, CommandEvent::Kind::Terminated);
    EXPECT_EQ(describe(events.back().termination), "code none, signal 9");

    // Releasing a handle without a kill closes the child's standard input; it goes on running.
    auto second = spawn({dir.path() / "corvanta-monitor", {}});
    ASSERT_TRUE(second) << second.error();
    // The pid has to be read before the reset, which leaves no handle to ask.
    pid_t pid = second->child->pid();
    second->child.reset();
    auto line = second->events.recv();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->data, "stdin ended");
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);
    collect(second->events);
}

TEST(ShellService, ChildrenInheritNoneOfTheServicesDescriptors) {
    // Neither the pipes and pidfd the service holds for another child nor a descriptor that this
    // process holds without CLOEXEC pass on to a child.
    int stray[2];
    ASSERT_EQ(::pipe(stray), 0);
    TempDir dir;
    write_script(dir.path() / "other", "exec sleep 30\n");
    auto other = spawn({dir.path() / "other", {}});
    ASSERT_TRUE(other) << other.error();
    write_script(dir.path() / "corvanta-monitor", "ls /proc/self/fd\n");
    auto spawned = spawn({dir.path() / "corvanta-monitor", {}});
    ASSERT_TRUE(spawned) << spawned.error();
    std::vector<std::string> fds;
    for (auto& e : collect(spawned->events))
        if (e.kind == CommandEvent::Kind::Stdout) fds.push_back(e.data);
    // Standard input, output and error, and the listing's own directory handle.
    EXPECT_EQ(fds.size(), 4u);
    ::close(stray[0]);
    ::close(stray[1]);
    ASSERT_TRUE(ChildHandle::kill(std::move(other->child)));
    collect(other->events);
}

TEST(ShellService, MissingProgramReportsTheSystemError) {
    TempDir dir;
    auto r = spawn({dir.path() / "corvanta-monitor", {}});
    ASSERT_FALSE(r);
    // A failed start is reported by spawn() itself and not as an event.
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(ShellService, InterfaceSpawnAndKill) {
    TempDir dir;
    ScopedEnv sidecars("CORVANTA_SIDECAR_DIR", dir.path().string());
    write_script(dir.path() / "corvanta-monitor", "echo \"args: $*\"\nexec sleep 30\n");
    App app(std::make_shared<AppConfig>(config_with_sidecar()));
    ipc::PlatformCommands commands;
    install(commands, app);
    std::mutex mutex;
    std::vector<Json> events;
    // The mutex guards events because the listener may run on another thread than the test.
    app.listen_native("shell://child", [&](const std::string& payload) {
        std::lock_guard lock(mutex);
        events.push_back(Json::parse(payload));
    });
    auto count = [&] {
        std::lock_guard lock(mutex);
        return events.size();
    };

    auto refused = invoke(commands, app, "plugin:shell|spawn", {{"program", "sh"}, {"args", {"-c", "id"}}});
    EXPECT_FALSE(refused.ok);
    // The error body is JSON too, hence the quotes inside the string.
    EXPECT_EQ(refused.body, "\"program sh is not an allowed sidecar\"");

    // The argument $(id) must arrive as plain text, which shows that no shell expands it on the
    // way.
    auto spawned = invoke(commands, app, "plugin:shell|spawn", {{"program", "binaries/corvanta-monitor"}, {"args", {"a b", "$(id)"}}});
    ASSERT_TRUE(spawned.ok) << spawned.body;
    // A successful spawn answers with a bare number. It marks the child's events and is what the
    // kill command expects as pid.
    uint64_t id = std::stoull(spawned.body);
    ASSERT_TRUE(wait_until([&] { return count() >= 1; }));
    {
        std::lock_guard lock(mutex);
        // The raw string uses the delimiter x because the expected text itself contains a
        // parenthesis followed by a quote, which would end a plain one.
        EXPECT_EQ(events[0].dump(), R"({"id":)" + std::to_string(id) + R"x(,"event":"Stdout","payload":"args: a b $(id)"})x");
    }
    // No child was started under this number, so the command must fail and leave the running one
    // alone.
    auto unknown = invoke(commands, app, "plugin:shell|kill", {{"pid", id + 1000}});
    EXPECT_FALSE(unknown.ok);
    auto killed = invoke(commands, app, "plugin:shell|kill", {{"pid", id}});
    EXPECT_TRUE(killed.ok) << killed.body;
    EXPECT_EQ(killed.body, "null");
    // The first event was the output line; the second is the termination, which arrives some time
    // after the kill has been answered.
    ASSERT_TRUE(wait_until([&] { return count() >= 2; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(events.back().dump(),
                  R"({"id":)" + std::to_string(id) + R"(,"event":"Terminated","payload":{"code":null,"signal":9}})");
    }
    // A child that was killed is no longer one of this shell's.
    EXPECT_FALSE(invoke(commands, app, "plugin:shell|kill", {{"pid", id}}).ok);
}
