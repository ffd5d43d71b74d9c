// The log facility: every record goes to standard output, to the log file and to the
// interface as "log://log" {message, level}. Callable from any thread.
//
// Lines: [YYYY-MM-DD][hh:mm:ss][target][LEVEL] message, in UTC. The file is replaced by an
// empty one when a write would take a non-empty file past the size limit, and at start-up
// when the file found is at the limit or larger.
//
// Never pass a secret to these functions: every line is also broadcast to the webviews.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/unique_fd.hpp"

namespace corvanta::log {

enum class Level : int { Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5 };

std::string_view level_word(Level level);

// Formats one line (without the line feed).
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message);

struct LoggerOptions {
    std::string file_path;  // empty: no file output
    uint64_t max_file_bytes = 40000;
    bool to_stdout = true;
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
    // Receives each formatted line and level, for the "log://log" event. Must not log.
    std::function<void(const std::string& line, Level level)> on_record;
};

class Logger {
public:
    explicit Logger(LoggerOptions options);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void write(Level level, std::string_view target, std::string_view message);
    void flush();
    void set_on_record(std::function<void(const std::string&, Level)> fn);

private:
    void open_file(bool truncate);

    LoggerOptions options_;
    std::mutex mutex_;
    UniqueFd fd_;
    uint64_t file_size_ = 0;
};

// The process-wide logger; records written before `install` go to standard output only.
void install(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> installed();

void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}

// A line on standard output only (not a log record), written whole.
void print_line(std::string_view line);
// A line on standard error only.
void eprint_line(std::string_view line);

}  // namespace corvanta::log
