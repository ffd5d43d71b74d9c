// A stand-in for the companion monitor daemon, for tests. It listens on the daemon's socket
// (FAKE_MONITOR_SOCKET, else the client's rule: XDG_DATA_HOME, then a non-empty HOME, then the
// home directory in the user database, then /tmp), reads one
// request line per connection and answers from a script, so tests can make it answer normally,
// with malformed or huge lines, slowly, never, or exit.
//
// Environment:
//   FAKE_MONITOR_SCRIPT      JSON file, re-read for every connection: request variant name (or
//                            "*") -> {"reply": text, "newline": true, "crlf": false, "close": false,
//                            "keep_open": false (after the reply, hold the connection until
//                            the client closes it), "never": false, "delay_ms": 0, "reply_bytes": [numbers] (bytes
//                            that need not be UTF-8), "repeat": {"prefix", "item",
//                            "separator", "count", "suffix"}, "then": [lines], "exit": code}
//   FAKE_MONITOR_LOG         file to which every request line is appended
//   FAKE_MONITOR_STDOUT / FAKE_MONITOR_STDERR   written once at start (bytes as given)
//   FAKE_MONITOR_EXIT_AFTER_MS, FAKE_MONITOR_EXIT_CODE   exit by itself
//   FAKE_MONITOR_LISTEN_DELAY_MS                        wait before listening
// Without a script entry: GetStatus answers a status, Shutdown answers and exits 0, anything
// else gets an Error.
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::mutex g_log_mutex;

std::string env_or(const char* name, std::string fallback = {}) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

long env_long(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

fs::path socket_path() {
    if (const char* s = std::getenv("FAKE_MONITOR_SOCKET")) return s;
    if (const char* x = std::getenv("XDG_DATA_HOME")) return fs::path(x) / "corvanta-monitor" / "monitor.sock";
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local/share/corvanta-monitor/monitor.sock";
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return fs::path(found->pw_dir) / ".local/share/corvanta-monitor/monitor.sock";
    return "/tmp/corvanta-monitor.sock";
}

void write_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

std::string variant_of(const std::string& line) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_string()) return j.get<std::string>();
    if (j.is_object() && !j.empty()) return j.begin().key();
    return "invalid";
}

json script_entry(const std::string& variant) {
    std::string path = env_or("FAKE_MONITOR_SCRIPT");
    if (path.empty()) return nullptr;
    std::ifstream in(path);
    if (!in) return nullptr;
    auto script = json::parse(in, nullptr, false);
    if (!script.is_object()) return nullptr;
    if (script.contains(variant)) return script[variant];
    if (script.contains("*")) return script["*"];
    return nullptr;
}

json default_entry(const std::string& variant) {
    if (variant == "GetStatus")
        return {{"reply", R"({"Status":{"uptime_secs":7,"events_collected":42,"db_size_bytes":4096,"last_sync":null,"active_collectors":["window","idle"]}})"}};
    if (variant == "Shutdown") return {{"reply", R"("ShuttingDown")"}, {"exit", 0}};
    return {{"reply", json{{"Error", "no scripted answer for " + variant}}.dump()}};
}

void serve(int fd) {
    std::string line;
    char c;
    bool got_line = false;
    while (true) {
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0) break;
        if (c == '\n') {
            got_line = true;
            break;
        }
        line += c;
    }
    if (!got_line && line.empty()) {
        // A bare connect and close (the tests' readiness check): no request.
        ::close(fd);
        return;
    }
    if (std::string log = env_or("FAKE_MONITOR_LOG"); !log.empty()) {
        std::lock_guard lock(g_log_mutex);
        std::ofstream(log, std::ios::app) << line << "\n";
    }
    std::string variant = variant_of(line);
    json entry = script_entry(variant);
    if (entry.is_null()) entry = default_entry(variant);

    if (long ms = entry.value("delay_ms", 0L); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (entry.value("never", false)) {
        // Hold the connection open without answering until the client gives up.
        while (::recv(fd, &c, 1, 0) > 0) {
        }
        ::close(fd);
        return;
    }
    if (!entry.value("close", false)) {
        std::string reply = entry.value("reply", std::string());
        if (entry.contains("reply_bytes")) {
            reply.clear();
            for (const auto& b : entry["reply_bytes"]) reply += static_cast<char>(b.get<int>());
        }
        if (entry.contains("repeat")) {
            const json& r = entry["repeat"];
            std::ostringstream out;
            out << r.value("prefix", "");
            long count = r.value("count", 0L);
            for (long i = 0; i < count; ++i) {
                if (i) out << r.value("separator", ",");
                out << r.value("item", "");
            }
            out << r.value("suffix", "");
            reply = out.str();
        }
        std::string end = entry.value("crlf", false) ? "\r\n" : "\n";
        if (entry.value("newline", true)) reply += end;
        for (const auto& extra : entry.value("then", json::array())) reply += extra.get<std::string>() + "\n";
        write_all(fd, reply);
        if (entry.value("keep_open", false)) {
            while (::recv(fd, &c, 1, 0) > 0) {
            }
        }
    }
    bool exits = entry.contains("exit");
    int code = exits ? entry["exit"].get<int>() : 0;
    ::close(fd);
    if (exits) {
        std::fflush(stdout);
        std::_Exit(code);
    }
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    if (std::string out = env_or("FAKE_MONITOR_STDOUT"); !out.empty()) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
    if (std::string err = env_or("FAKE_MONITOR_STDERR"); !err.empty()) {
        std::fwrite(err.data(), 1, err.size(), stderr);
        std::fflush(stderr);
    }
    if (long after = env_long("FAKE_MONITOR_EXIT_AFTER_MS", -1); after >= 0) {
        int code = static_cast<int>(env_long("FAKE_MONITOR_EXIT_CODE", 0));
        std::thread([after, code] {
            std::this_thread::sleep_for(std::chrono::milliseconds(after));
            std::fflush(stdout);
            std::_Exit(code);
        }).detach();
    }
    if (long delay = env_long("FAKE_MONITOR_LISTEN_DELAY_MS", 0); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    fs::path path = socket_path();
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    ::unlink(path.c_str());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "fake_monitor: socket path too long\n");
        return 2;
    }
    std::strcpy(addr.sun_path, path.c_str());
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 64) != 0) {
        std::perror("fake_monitor: listen");
        return 2;
    }
    while (true) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread(serve, fd).detach();
    }
}
