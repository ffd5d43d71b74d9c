// Keeps the log's record lines (not printed) while alive, and puts the previous logger back
// afterwards. The lines live in a shared store, so a thread that logs late never touches a
// destroyed capture. With a file path the logger also writes its log file there.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/log.hpp"

namespace corvanta::test_support {

class LogCapture {
public:
    explicit LogCapture(std::optional<std::string> file_path = std::nullopt) {
        log::LoggerOptions options;
        options.to_stdout = false;
        if (file_path) {
            options.file_path = *file_path;
            options.max_file_bytes = 1 << 24;
        }
        options.on_record = [store = store_](const std::string& line, log::Level) {
            std::lock_guard lock(store->mutex);
            store->lines.push_back(line);
        };
        previous_ = log::installed();
        log::install(std::make_shared<log::Logger>(std::move(options)));
    }
    ~LogCapture() { log::install(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(store_->mutex);
        return store_->lines;
    }
    // How many lines hold `text`.
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (auto& l : lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    bool contains(const std::string& text) const { return count(text) > 0; }

private:
    struct Store {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Store> store_ = std::make_shared<Store>();
    std::shared_ptr<log::Logger> previous_;
};

}  // namespace corvanta::test_support
