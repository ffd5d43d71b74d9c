// Shared pieces of the speech and chat tests: an application with a recording event sink, a
// capture of standard output and of log records, environment variables set for one scope, and
// the process settings pointed at loopback fakes.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/stt_server.hpp"
#include "net/settings.hpp"
#include "shell/core/app.hpp"
#include "shell/core/args.hpp"
#include "shell/core/invocation.hpp"
#include "shell/core/log.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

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
    std::vector<std::string> lines() const { return log_.lines(); }
    std::string file_text() const { return corvanta::test_support::read_file(dir_.path() / "test.log"); }
    bool contains(const std::string& needle) const { return log_.contains(needle); }

private:
    corvanta::test_support::TempDir dir_{"speech-log"};
    corvanta::test_support::LogCapture log_{(dir_.path() / "test.log").string()};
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

// A test of commands against the loopback fake server: the process settings are
// `test_settings()` with the fake's URLs as `point` fills them in, and the App records its
// events.
class FakeServerTest : public ::testing::Test {
protected:
    using Point = std::function<void(corvanta::net::ServiceSettings&, fakes::FakeServer&)>;
    explicit FakeServerTest(const Point& point) {
        auto s = test_settings();
        point(s, server_);
        settings_ = std::make_unique<ScopedSettings>(s);
        app_ = make_app(sink_);
    }

    fakes::FakeServer server_;
    std::unique_ptr<ScopedSettings> settings_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::unique_ptr<corvanta::App> app_;
};

}  // namespace speech_test
