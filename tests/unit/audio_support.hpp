// Test helpers of the audio tests: an App whose events are recorded, captured log lines, fresh
// folders and file bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "shell/core/app.hpp"
#include "shell/core/invocation.hpp"
#include "shell/core/log.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_sink.hpp"
#include "util/json.hpp"

namespace corvanta::testing {

using test_support::RecordedEvent;
using test_support::RecordingSink;

inline std::shared_ptr<AppConfig> test_app_config() {
    auto config = std::make_shared<AppConfig>();
    config->product_name = "Nuvik";
    config->identifier = "com.corvanta.desktop";
    return config;
}

struct TestApp {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    App app{test_app_config()};
    TestApp() { app.set_event_sink(sink); }
};

using test_support::LogCapture;

// An ALSA configuration of the test's own, installed through ALSA_CONFIG_PATH before libasound
// reads any configuration (make it a namespace-scope static) and removed when the process ends.
// `stock_first` puts the stock alsa.conf before it.
class TestAlsaConfig {
public:
    TestAlsaConfig(const std::string& name, const std::string& text, bool stock_first) {
        path_ = std::filesystem::temp_directory_path() /
                ("corvanta-" + name + "-" + std::to_string(::getpid()) + ".conf");
        std::ofstream(path_) << text;
        std::string value = stock_first ? "/usr/share/alsa/alsa.conf:" + path_.string() : path_.string();
        ::setenv("ALSA_CONFIG_PATH", value.c_str(), 1);
    }
    ~TestAlsaConfig() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    TestAlsaConfig(const TestAlsaConfig&) = delete;
    TestAlsaConfig& operator=(const TestAlsaConfig&) = delete;

private:
    std::filesystem::path path_;
};

// A new empty folder "corvanta-<stem>-<pid>" in the temporary directory.
inline std::filesystem::path fresh_dir(const std::string& stem) {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("corvanta-" + stem + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

using test_support::read_file_bytes;

// The little-endian 32-bit value at `off`.
inline uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) {
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

using test_support::find_command;
using test_support::make_invocation;

}  // namespace corvanta::testing
