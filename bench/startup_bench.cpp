// Start-up benchmark: launch to main page loaded, for the host against a bare GTK + WebKitGTK
// window loading the same page (this program itself, started with --bare <url>); then the idle
// resident memory of each process (and of its whole process tree, WebKit's processes included).
// Prints ratios against the bare window measured in the same run.
//
// Run by hand under a display: bench_startup [launches]   (default 5 of each, alternating)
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

#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;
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

long rss_kib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// The process and every descendant (WebKit's web and network processes).
long tree_rss_kib(pid_t root) {
    long total = 0;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        pid_t pid = todo.back();
        todo.pop_back();
        total += rss_kib(pid);
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
            std::ifstream children(task.path() / "children");
            pid_t child;
            while (children >> child) todo.push_back(child);
        }
    }
    return total;
}

struct Sample {
    double load_ms = 0;
    long rss = 0;
    long tree_rss = 0;
    bool ok = false;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--bare") return run_bare(argv[2]);
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "bench_startup needs a display\n");
        return 2;
    }
    int launches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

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
        }
        s.load_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::this_thread::sleep_for(3s);  // idle
        s.rss = rss_kib((*child)->pid());
        s.tree_rss = tree_rss_kib((*child)->pid());
        (void)(*child)->signal(SIGTERM);
        (*child)->wait();
        std::this_thread::sleep_for(300ms);
        return s;
    };

    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<double> host_ms, bare_ms, host_rss, bare_rss, host_tree, bare_tree;
    bool api_seen = true;
    for (int i = 0; i < launches; ++i) {
        auto bare = measure({self, "--bare", origin});
        auto host = measure({CORVANTA_BENCH_HOST_BINARY});
        {
            std::lock_guard lock(m);
            api_seen = api_seen && last_had_api;
        }
        if (!bare.ok || !host.ok) {
            std::fprintf(stderr, "launch %d: the page did not load (bare %d, host %d)\n", i, bare.ok, host.ok);
            continue;
        }
        bare_ms.push_back(bare.load_ms);
        host_ms.push_back(host.load_ms);
        bare_rss.push_back(static_cast<double>(bare.rss));
        host_rss.push_back(static_cast<double>(host.rss));
        bare_tree.push_back(static_cast<double>(bare.tree_rss));
        host_tree.push_back(static_cast<double>(host.tree_rss));
    }
    server.stop();
    serve.join();
    std::error_code ec;
    fs::remove_all(home, ec);
    if (host_ms.empty()) return 1;

    double hm = median(host_ms), bm = median(bare_ms);
    std::printf("Start-up, launch to page loaded (median of %zu launches each):\n", host_ms.size());
    std::printf("  bare GTK + WebKitGTK window: %7.0f ms\n", bm);
    std::printf("  host                       : %7.0f ms   ratio %.2f (target <= 1.15)%s\n", hm, hm / bm,
                api_seen ? "" : "   [the host page had no page API]");
    double hr = median(host_rss), br = median(bare_rss);
    double ht = median(host_tree), bt = median(bare_tree);
    std::printf("Idle resident memory (3 s after load):\n");
    std::printf("  process      : bare %7.1f MiB, host %7.1f MiB, ratio %.2f (target <= 1.2)\n", br / 1024, hr / 1024,
                hr / br);
    std::printf("  process tree : bare %7.1f MiB, host %7.1f MiB, ratio %.2f\n", bt / 1024, ht / 1024, ht / bt);
    return 0;
}
