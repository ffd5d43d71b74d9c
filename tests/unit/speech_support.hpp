// Shared pieces of the speech and chat tests: an application with a recording event sink, a
// capture of standard output and of log records, environment variables set for one scope, and
// the process settings pointed at loopback fakes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/settings.hpp"
#include "shell/core/app.hpp"
#include "shell/core/args.hpp"
#include "shell/core/invocation.hpp"
#include "shell/core/log.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/scoped_env.hpp"

namespace speech_test {

using corvanta::Json;

using corvanta::test_support::RecordingSink;

inline std::unique_ptr<corvanta::App> make_app(std::shared_ptr<RecordingSink> sink) {
    auto config = std::make_shared<corvanta::AppConfig>();
    config->identifier = "com.corvanta.desktop";
    auto app = std::make_unique<corvanta::App>(config);
    app->set_event_sink(std::move(sink));
    return app;
}

using corvanta::test_support::call_command;

using corvanta::test_support::ScopedEnv;

// Redirects file descriptor 1 (or 2) to a temporary file for the scope.
class CaptureFd {
public:
    explicit CaptureFd(int fd = STDOUT_FILENO) : fd_(fd) {
        std::fflush(nullptr);
        char path[] = "/tmp/speech-capture-XXXXXX";
        int tmp = mkstemp(path);
        path_ = path;
        saved_ = ::dup(fd_);
        ::dup2(tmp, fd_);
        ::close(tmp);
    }
    ~CaptureFd() {
        restore();
        ::unlink(path_.c_str());
    }
    // Everything written so far.
    std::string text() const {
        std::fflush(nullptr);
        return corvanta::test_support::read_file(path_);
    }
    void restore() {
        if (saved_ < 0) return;
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }

private:
    int fd_;
    int saved_ = -1;
    std::string path_;
};

// Installs a logger that writes a log file and keeps every record line (the "log://log" text).
class CaptureLog {
public:
    CaptureLog() {
        char dir[] = "/tmp/speech-log-XXXXXX";
        dir_ = mkdtemp(dir);
        corvanta::log::LoggerOptions options;
        options.file_path = dir_ + "/test.log";
        options.max_file_bytes = 1 << 24;
        options.to_stdout = false;
        options.on_record = [this](const std::string& line, corvanta::log::Level) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
        corvanta::log::install(std::make_shared<corvanta::log::Logger>(options));
    }
    ~CaptureLog() {
        corvanta::log::install(nullptr);
        std::filesystem::remove_all(dir_);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::string file_text() const { return corvanta::test_support::read_file(dir_ + "/test.log"); }
    bool contains(const std::string& needle) const {
        for (const auto& l : lines())
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }

private:
    std::string dir_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Points the process settings at loopback fakes with short time-outs; restores them after.
class ScopedSettings {
public:
    explicit ScopedSettings(corvanta::net::ServiceSettings s) : old_(corvanta::net::service_settings()) {
        corvanta::net::set_service_settings(std::move(s));
    }
    ~ScopedSettings() { corvanta::net::set_service_settings(old_); }

private:
    corvanta::net::ServiceSettings old_;
};

inline corvanta::net::ServiceSettings test_settings() {
    corvanta::net::ServiceSettings s;
    s.summary_model = "gpt-4o-mini";
    s.vision_model = "gpt-4-vision-preview";
    s.stt_timeout = std::chrono::milliseconds(5000);
    s.download_timeout = std::chrono::milliseconds(10000);
    s.chat_connect_timeout = std::chrono::milliseconds(5000);
    s.chat_timeout = std::chrono::milliseconds(5000);
    return s;
}

}  // namespace speech_test
