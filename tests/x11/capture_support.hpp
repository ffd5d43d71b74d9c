// A private Xvfb for the capture tests: started with -displayfd (a free display number of its
// own choosing), stopped by its pid when the object goes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/child_output.hpp"
#include "util/process.hpp"

namespace capture_test {

class PrivateXvfb {
public:
    // "1920x1080x24"; an empty display name when Xvfb could not be started.
    explicit PrivateXvfb(const std::string& geometry) {
        corvanta::process::SpawnOptions options;
        options.pipe_stderr = false;  // its chatter goes to the test's own standard error
        auto child = corvanta::process::Child::spawn(
            {"Xvfb", "-displayfd", "1", "-screen", "0", geometry, "-nolisten", "tcp", "-noreset"}, options);
        if (!child) return;
        child_ = std::move(child).value();
        std::string line = corvanta::test_support::first_output_line(child_->stdout_fd(), std::chrono::seconds(30), 16);
        if (!line.empty()) display_ = ":" + line;
    }
    ~PrivateXvfb() {
        if (child_) {
            (void)child_->kill();
            child_->wait();
        }
    }
    PrivateXvfb(const PrivateXvfb&) = delete;
    PrivateXvfb& operator=(const PrivateXvfb&) = delete;

    const std::string& display() const { return display_; }

private:
    std::unique_ptr<corvanta::process::Child> child_;
    std::string display_;
};

}  // namespace capture_test
