// Shared pieces of the monitor tests: a temporary directory, environment overrides, and the
// fake daemon started directly (not as a sidecar) with a script.
#pragma once

#include <cstring>

#include <sys/un.h>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/file_text.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

namespace monitor_test {

namespace fs = std::filesystem;

using corvanta::test_support::TempDir;

using corvanta::test_support::ScopedEnv;

using corvanta::test_support::read_file;
using corvanta::test_support::write_file;

inline std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

using corvanta::test_support::wait_until;

inline bool accepts_connections(const fs::path& socket_path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = socket_path.string();
    if (path.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The fake daemon on `socket`, with a script file and a request log in `dir`. With
// `name_socket` false the fake finds its socket by the client's rule, which must lead to `socket`.
class FakeDaemon {
public:
    FakeDaemon(const fs::path& dir, const fs::path& socket, const corvanta::Json& script,
               std::vector<std::string> argv_prefix = {}, std::vector<std::string> extra_env = {},
               bool name_socket = true)
        : script_(dir / "script.json"), log_(dir / "requests.log"), socket_(socket) {
        set_script(script);
        std::vector<std::string> argv = std::move(argv_prefix);
        argv.push_back(FAKE_MONITOR_PATH);
        corvanta::process::SpawnOptions options;
        options.pipe_stdout = false;
        options.pipe_stderr = false;
        options.extra_env = {"FAKE_MONITOR_SCRIPT=" + script_.string(), "FAKE_MONITOR_LOG=" + log_.string()};
        if (name_socket) options.extra_env.push_back("FAKE_MONITOR_SOCKET=" + socket.string());
        options.extra_env.insert(options.extra_env.end(), extra_env.begin(), extra_env.end());
        auto child = corvanta::process::Child::spawn(argv, options);
        EXPECT_TRUE(child) << (child ? "" : child.error());
        if (child) child_ = std::move(child).value();
        // The socket file appears at bind, a moment before the daemon listens: wait for a
        // connection to be accepted, not just for the file.
        EXPECT_TRUE(wait_until([&] { return accepts_connections(socket_); })) << "the fake daemon did not listen";
    }
    ~FakeDaemon() {
        if (child_) {
            (void)child_->kill();
            child_->wait();
        }
    }
    void set_script(const corvanta::Json& script) { write_file(script_, corvanta::dump_json(script)); }
    std::vector<std::string> requests() const { return read_lines(log_); }
    corvanta::process::Child& child() { return *child_; }

private:
    fs::path script_, log_, socket_;
    std::unique_ptr<corvanta::process::Child> child_;
};

}  // namespace monitor_test
