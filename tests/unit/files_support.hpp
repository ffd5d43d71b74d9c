// Shared pieces of the file-system command tests: a temporary folder, an application with a
// recording event sink, a command caller, and children that run a check with fewer rights
// (an unprivileged user, a read-only bind mount, a small inotify limit), since the tests run
// as root where permission bits do not bind.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/file_system.hpp"
#include "shell/core/app.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "util/json.hpp"

namespace files_test {

using corvanta::Expected;
using corvanta::Json;
namespace fs = std::filesystem;

// The shared temporary folder, with its path as text (the file commands take text paths).
class TempDir {
public:
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    corvanta::test_support::TempDir dir_{"files-test"};
    std::string path_ = dir_.path().string();
};

// Sets environment variables for one test and puts the old values back afterwards, the latest
// first, so that a variable set twice ends as it was before the first.
class EnvGuard {
public:
    ~EnvGuard() {
        while (!set_.empty()) set_.pop_back();
    }
    void set(const std::string& name, const std::string& value) {
        set_.push_back(std::make_unique<corvanta::test_support::ScopedEnv>(name, value));
    }

private:
    std::vector<std::unique_ptr<corvanta::test_support::ScopedEnv>> set_;
};

using corvanta::test_support::read_file;
using corvanta::test_support::RecordingSink;
using corvanta::test_support::write_file;

class CommandHarness {
public:
    explicit CommandHarness(std::optional<std::string> version = "1.4.0") {
        auto config = std::make_shared<corvanta::AppConfig>();
        config->identifier = "com.corvanta.desktop";
        config->version = std::move(version);
        app_ = std::make_unique<corvanta::App>(config);
        app_->set_event_sink(sink_);
    }
    ~CommandHarness() {
        // A running watch must end before the application it emits through.
        (void)call("stop_file_watching");
    }

    Expected<Json> call(const std::string& name, const Json& args = Json::object()) {
        return corvanta::test_support::call_command(corvanta::file_system_commands(), app_.get(), name, args);
    }

    // The error text of a call that must fail.
    std::string error_of(const std::string& name, const Json& args = Json::object()) {
        auto result = call(name, args);
        EXPECT_FALSE(result.ok()) << name << " succeeded: " << (result ? result->dump() : "");
        return result ? std::string() : result.error();
    }

    corvanta::App& app() { return *app_; }
    RecordingSink& sink() { return *sink_; }

private:
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::unique_ptr<corvanta::App> app_;
};

// Captures standard output around a call.
template <class F>
std::string captured_stdout(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

enum class ChildRights : uint8_t {
    Unprivileged,      // uid/gid 65534, no supplementary groups
    UnknownUser,       // a uid without a password entry
    ReadOnlyMount,     // `mount_point` bind-mounted read-only in a private mount namespace
    InotifyWatchLimit, // a user namespace whose inotify watch limit is `limit`
};

struct ChildSetup {
    ChildSetup(ChildRights r, std::string mount = {}, int watch_limit = 0)
        : rights(r), mount_point(std::move(mount)), limit(watch_limit) {}
    ChildRights rights;
    std::string mount_point;
    int limit;
};

inline std::string setup_child(const ChildSetup& setup) {
    switch (setup.rights) {
    case ChildRights::Unprivileged:
    case ChildRights::UnknownUser: {
        uid_t id = setup.rights == ChildRights::Unprivileged ? 65534 : 54321;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0)
            return "cannot drop privileges";
        return {};
    }
    case ChildRights::ReadOnlyMount: {
        if (::unshare(CLONE_NEWNS) != 0) return "unshare refused";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make mounts private";
        const char* p = setup.mount_point.c_str();
        if (::mount(p, p, nullptr, MS_BIND, nullptr) != 0) return "bind mount refused";
        if (::mount(nullptr, p, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return "remount refused";
        return {};
    }
    case ChildRights::InotifyWatchLimit: {
        if (::unshare(CLONE_NEWUSER) != 0) return "user namespace refused";
        auto put = [](const char* file, const std::string& text) {
            int fd = ::open(file, O_WRONLY | O_CLOEXEC);
            if (fd < 0) return false;
            bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::close(fd);
            return ok;
        };
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 0 1\n") ||
            !put("/proc/self/gid_map", "0 0 1\n"))
            return "cannot map ids";
        if (!put("/proc/sys/user/max_inotify_watches", std::to_string(setup.limit))) return "cannot set watch limit";
        return {};
    }
    }
    return "unknown setup";
}

struct ChildOutcome {
    bool skipped = false;  // the machine refused the setup
    std::string text;      // what the check returned, or why it was skipped
};

// Runs `check` in a forked child with the rights of `setup` and returns its text. Call before
// the test starts any thread of its own.
inline ChildOutcome run_in_child(const ChildSetup& setup, const std::function<std::string()>& check) {
    auto out = corvanta::test_support::text_of_forked_child([&] {
        std::string problem = setup_child(setup);
        std::string out(1, problem.empty() ? 'R' : 'S');
        return out.append(problem.empty() ? check() : problem);
    });
    if (!out) return {true, "fork failed"};
    if (out->empty()) return {false, "child produced nothing"};
    return {(*out)[0] == 'S', out->substr(1)};
}

inline std::string outcome_text(const Expected<Json>& result) {
    return result ? "ok " + result->dump() : "error " + result.error();
}

using corvanta::test_support::wait_until;

}  // namespace files_test
