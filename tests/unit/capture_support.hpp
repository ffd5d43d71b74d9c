// A headless sway for the wlroots capture tests, run as the unprivileged user "nobody" when the
// tests run as root (sway refuses to run as root). Its runtime directory, configuration and
// socket live in a temporary directory of the test; it is stopped by its pid.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <string>
#include <thread>

#include "util/process.hpp"

namespace capture_test {

class HeadlessSway {
public:
    // `outputs`: the sway configuration lines of the outputs.
    explicit HeadlessSway(const std::string& outputs, int output_count = 2) {
        char tmpl[] = "/tmp/capture-sway-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        runtime_ = dir_ / "run";
        std::filesystem::create_directory(runtime_);
        ::chmod(runtime_.c_str(), 0700);
        std::vector<std::string> argv;
        if (::geteuid() == 0) {
            passwd* nobody = ::getpwnam("nobody");
            if (!nobody || ::chown(runtime_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return;
            argv = {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
                    "--clear-groups"};
        }
        std::ofstream(dir_ / "config") << outputs;
        ::chmod((dir_ / "config").c_str(), 0644);
        argv.insert(argv.end(), {"sway", "-c", (dir_ / "config").string()});
        corvanta::process::SpawnOptions options;
        options.cwd = dir_;
        options.pipe_stdout = false;
        options.pipe_stderr = false;
        options.extra_env = {"HOME=" + dir_.string(),
                             "XDG_RUNTIME_DIR=" + runtime_.string(),
                             "WLR_BACKENDS=headless",
                             "WLR_HEADLESS_OUTPUTS=" + std::to_string(output_count),
                             "WLR_RENDERER=pixman",
                             "WLR_LIBINPUT_NO_DEVICES=1",
                             "WAYLAND_DISPLAY=",
                             "DISPLAY=",
                             "SWAYSOCK=" + (runtime_ / "sway.sock").string()};
        auto child = corvanta::process::Child::spawn(argv, options);
        if (!child) return;
        child_ = std::move(child).value();
        // The socket appears once the compositor is up.
        for (int i = 0; i < 200 && socket_.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(runtime_, ec)) {
                std::string name = e.path().filename().string();
                if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) socket_ = name;
            }
        }
    }
    ~HeadlessSway() {
        if (child_) {
            (void)child_->signal(SIGTERM);
            for (int i = 0; i < 100 && !child_->try_wait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!child_->try_wait()) {
                (void)child_->kill();
                child_->wait();
            }
        }
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    HeadlessSway(const HeadlessSway&) = delete;
    HeadlessSway& operator=(const HeadlessSway&) = delete;

    bool running() const { return !socket_.empty(); }
    // Points this process's Wayland clients at the compositor.
    void use() const {
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        ::setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
    }

private:
    std::filesystem::path dir_, runtime_;
    std::string socket_;
    std::unique_ptr<corvanta::process::Child> child_;
};

}  // namespace capture_test
