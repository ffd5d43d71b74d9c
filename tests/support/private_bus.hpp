// A session bus of the test's own that activates nothing: a dbus-daemon child with a minimal
// configuration. GLib's GTestDBus is not used for this: it forks a watcher from the test
// process, and a fork of a process with running threads may inherit an allocator lock held
// (under the sanitizers its exit then never ends, and it keeps the test's output open).
#pragma once

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/child_output.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/process.hpp"

namespace corvanta::test_support {

class PrivateBus {
public:
    // Starts the daemon and waits (bounded) for its address; `address()` is empty on failure.
    PrivateBus() {
        auto config = dir_.path() / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:dir="
                              << dir_.path().string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        process::SpawnOptions options;
        options.pipe_stdout = true;
        options.pipe_stderr = false;
        auto child = process::Child::spawn(
            {"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config.string()}, options);
        if (!child) return;
        child_ = std::move(child).value();
        address_ = first_output_line(child_->stdout_fd(), std::chrono::seconds(30), 4096);
    }
    ~PrivateBus() {
        down();
        if (child_) {
            (void)child_->kill();
            child_->wait();
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

    // Makes it this process's session bus (DBUS_SESSION_BUS_ADDRESS) until `down`.
    void up() {
        if (const char* v = ::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = v;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        is_up_ = true;
    }
    void down() {
        if (!is_up_) return;
        if (saved_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        is_up_ = false;
    }

private:
    TempDir dir_{"private-bus"};
    std::unique_ptr<process::Child> child_;
    std::string address_;
    std::optional<std::string> saved_;
    bool is_up_ = false;
};

}  // namespace corvanta::test_support
