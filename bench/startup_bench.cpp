// Start-up benchmark: launch to main page loaded, for the host against a bare GTK + WebKitGTK
// window loading the same page (this program itself, started with --bare <url>); then the idle
// memory of each process and of its whole process tree (WebKit's processes included), as RSS and
// as PSS (pages shared between the processes of a tree counted once, split between them).
// The arms alternate in which is launched first; the first pair warms the caches and is dropped.
// Prints the per-pair ratios against the bare window (median, min, max).
//
// Run by hand under a display: bench_startup [launches]   (default 6 pairs, the first dropped)
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "bench_stats.hpp"
#include "process_memory.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;
using bench::Memory;
using bench::memory_kib;
using bench::tree_memory_kib;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kPage = R"HTML(<!doctype html><meta charset="utf-8"><title>start-up</title>
<h1>start-up benchmark</h1>
<script>
window.addEventListener('load', function () {
  fetch('/loaded?api=' + (window.__NUVIK_IPC__ ? 1 : 0), {method: 'POST', body: ''});
});
</script>)HTML";

int run_bare(const char* url) {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

struct Sample {
    double load_ms = 0;
    Memory process;
    Memory tree;
    bool ok = false;
    bool had_api = false;  // the loaded page saw the page API
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--bare") return run_bare(argv[2]);
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "bench_startup needs a display\n");
        return 2;
    }
    int launches = argc > 1 ? std::max(2, std::atoi(argv[1])) : 6;

    std::mutex m;
    std::condition_variable cv;
    int loaded = 0;
    bool last_had_api = false;
    httplib::Server server;
    int port = server.bind_to_any_port("127.0.0.1");
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/html"); });
    server.Post("/loaded", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m);
        ++loaded;
        last_had_api = req.get_param_value("api") == "1";
        cv.notify_all();
        res.set_content("{}", "application/json");
    });
    std::thread serve([&] { server.listen_after_bind(); });
    std::string origin = fmt::format("http://127.0.0.1:{}/", port);

    char home_template[] = "/tmp/bench-startup-XXXXXX";
    fs::path home = mkdtemp(home_template);
    std::vector<std::string> env = {
        "CORVANTA_INTERFACE_ORIGIN=" + origin,
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
    };

    auto measure = [&](const std::vector<std::string>& argv_) {
        Sample s;
        int before;
        {
            std::lock_guard lock(m);
            before = loaded;
        }
        corvanta::process::SpawnOptions options;
        options.extra_env = env;
        options.pipe_stdout = false;
        options.pipe_stderr = false;
        auto start = Clock::now();
        auto child = corvanta::process::Child::spawn(argv_, options);
        if (!child) {
            std::fprintf(stderr, "spawn %s: %s\n", argv_[0].c_str(), child.error().c_str());
            return s;
        }
        {
            std::unique_lock lock(m);
            s.ok = cv.wait_for(lock, 30s, [&] { return loaded > before; });
            s.had_api = last_had_api;
        }
        s.load_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::this_thread::sleep_for(3s);  // idle
        s.process = memory_kib((*child)->pid());
        s.tree = tree_memory_kib((*child)->pid());
        (void)(*child)->signal(SIGTERM);
        (*child)->wait();
        std::this_thread::sleep_for(300ms);
        return s;
    };

    std::string self = fs::read_symlink("/proc/self/exe").string();
    // Per arm: load time, then process RSS, process PSS, tree RSS, tree PSS (MiB).
    struct Arm {
        std::vector<double> ms, rss, pss, tree_rss, tree_pss;
        void add(const Sample& s) {
            ms.push_back(s.load_ms);
            rss.push_back(static_cast<double>(s.process.rss) / 1024);
            pss.push_back(static_cast<double>(s.process.pss) / 1024);
            tree_rss.push_back(static_cast<double>(s.tree.rss) / 1024);
            tree_pss.push_back(static_cast<double>(s.tree.pss) / 1024);
        }
    } host_arm, bare_arm;
    bool api_seen = true;
    for (int i = 0; i < launches; ++i) {
        Sample bare, host;
        if (i % 2 == 0) {
            bare = measure({self, "--bare", origin});
            host = measure({CORVANTA_BENCH_HOST_BINARY});
        } else {
            host = measure({CORVANTA_BENCH_HOST_BINARY});
            bare = measure({self, "--bare", origin});
        }
        if (!bare.ok || !host.ok) {
            std::fprintf(stderr, "launch %d: the page did not load (bare %d, host %d)\n", i, bare.ok, host.ok);
            continue;
        }
        api_seen = api_seen && host.had_api;
        if (i == 0) continue;  // the warm-up pair
        bare_arm.add(bare);
        host_arm.add(host);
    }
    server.stop();
    serve.join();
    std::error_code ec;
    fs::remove_all(home, ec);
    if (host_arm.ms.empty()) return 1;

    bench::print_baseline("a bare GTK + WebKitGTK window (this program with --bare) loading the same page from the "
                          "same server; arms alternate, first pair dropped");
    if (!api_seen) std::printf("[the host page had no page API]\n");
    bench::print_ratio("launch to page loaded", host_arm.ms, bare_arm.ms, "ms", "<= 1.15");
    std::printf("idle memory 3 s after load:\n");
    bench::print_ratio("  process RSS", host_arm.rss, bare_arm.rss, "MiB", "<= 1.2");
    bench::print_ratio("  process PSS", host_arm.pss, bare_arm.pss, "MiB");
    bench::print_ratio("  process tree RSS", host_arm.tree_rss, bare_arm.tree_rss, "MiB");
    bench::print_ratio("  process tree PSS", host_arm.tree_pss, bare_arm.tree_pss, "MiB");
    return 0;
}
