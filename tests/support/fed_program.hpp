// A program that plays another application for a test: started with `input` on its standard
// input (closed after it), its output dropped, and killed when the handle goes or stop() is called.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "util/process.hpp"

namespace corvanta::test_support {

class FedProgram {
public:
    explicit FedProgram(const std::vector<std::string>& argv, const std::string& input = {}) {
        process::SpawnOptions options;
        options.pipe_stdin = true;
        options.pipe_stdout = options.pipe_stderr = false;
        auto child = process::Child::spawn(argv, options);
        if (!child) return;
        child_ = std::move(child).value();
        if (!input.empty()) (void)!::write(child_->stdin_fd(), input.data(), input.size());
        child_->close_stdin();
    }
    ~FedProgram() { stop(); }
    FedProgram(const FedProgram&) = delete;
    FedProgram& operator=(const FedProgram&) = delete;

    bool started() const { return child_ != nullptr; }
    void stop() {
        if (!child_) return;
        (void)child_->kill();
        child_->wait();
        child_.reset();
    }

private:
    std::unique_ptr<process::Child> child_;
};

}  // namespace corvanta::test_support
