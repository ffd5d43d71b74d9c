/*
 * Turns each record into one UTC line and sends it to standard output, then to a size-limited
 * file, then to the on_record callback. While no logger is installed, the free write function
 * prints the line itself. A logger's own mutex keeps its file and size count in step, and one
 * process-wide mutex keeps lines on standard output whole.
 */
#include "shell/core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace corvanta::log {

namespace {

void write_all(int fd, const char* data, size_t size) {
    // A write may take only part of the data, so the loop goes on from where it stopped. EINTR
    // repeats the call; another error silently drops the rest.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

std::mutex g_stdout_mutex;
std::mutex g_installed_mutex;
std::shared_ptr<Logger> g_logger;

}  // namespace

std::string_view level_word(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // tm counts years from 1900 and months from 0, so March 2025 arrives as 125 and 2 and prints
    // as 2025-03.
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_word(level), message);
}

Logger::Logger(LoggerOptions options) : options_(std::move(options)) {
    if (!options_.file_path.empty()) {
        struct stat st {};
        bool too_big = ::stat(options_.file_path.c_str(), &st) == 0 &&
                       static_cast<uint64_t>(st.st_size) >= options_.max_file_bytes;
        open_file(too_big);
    }
}

void Logger::open_file(bool truncate) {
    fd_.reset();  // before the open: the old file's slot is free for the new one
    // O_APPEND puts each write at the file's current end, and O_NOFOLLOW fails the open when the
    // path is a symbolic link. After a failed open, write skips the file.
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : 0);
    fd_ = UniqueFd(::open(options_.file_path.c_str(), flags, 0600));
    file_size_ = 0;
    if (fd_.get() >= 0) {
        struct stat st {};
        if (::fstat(fd_.get(), &st) == 0) file_size_ = static_cast<uint64_t>(st.st_size);
    }
}

void Logger::write(Level level, std::string_view target, std::string_view message) {
    std::string line = format_line(options_.clock(), target, level, message);
    std::string with_lf = line + "\n";
    std::function<void(const std::string&, Level)> on_record;
    {
        std::lock_guard lock(mutex_);
        if (options_.to_stdout) {
            std::lock_guard out_lock(g_stdout_mutex);
            write_all(STDOUT_FILENO, with_lf.data(), with_lf.size());
        }
        if (!options_.file_path.empty()) {
            // With a limit of 40000 and 39950 bytes in the file, a 50-byte line still fits, but a
            // 51-byte one starts a new file. An empty file takes even a line over the limit, since
            // replacing it would gain nothing.
            if (file_size_ > 0 && file_size_ + with_lf.size() > options_.max_file_bytes) {
                // Keep one: delete the old file and start an empty one for this record.
                ::unlink(options_.file_path.c_str());
                open_file(true);
            }
            if (fd_.get() >= 0) {
                write_all(fd_.get(), with_lf.data(), with_lf.size());
                file_size_ += with_lf.size();
            }
        }
        // Copied under the lock but called after its release: mutex_ is not recursive, so a
        // callback that calls set_on_record or flush would otherwise deadlock.
        on_record = options_.on_record;
    }
    if (on_record) on_record(line, level);
}

void Logger::flush() {
    std::lock_guard lock(mutex_);
    if (fd_.get() >= 0) ::fsync(fd_.get());
}

void Logger::set_on_record(std::function<void(const std::string&, Level)> fn) {
    std::lock_guard lock(mutex_);
    options_.on_record = std::move(fn);
}

void install(std::shared_ptr<Logger> logger) {
    std::lock_guard lock(g_installed_mutex);
    g_logger = std::move(logger);
}

std::shared_ptr<Logger> installed() {
    std::lock_guard lock(g_installed_mutex);
    return g_logger;
}

void write(Level level, std::string_view target, std::string_view message) {
    // The shared_ptr copy keeps the logger alive through this write even if install replaces it
    // meanwhile.
    auto logger = installed();
    if (logger) {
        logger->write(level, target, message);
        return;
    }
    print_line(format_line(std::chrono::system_clock::now(), target, level, message));
}

void print_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::lock_guard lock(g_stdout_mutex);
    write_all(STDOUT_FILENO, text.data(), text.size());
}

void eprint_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    write_all(STDERR_FILENO, text.data(), text.size());
}

}  // namespace corvanta::log
