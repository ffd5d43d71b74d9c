// In-host IPC latency with many callers in flight: the router, the invoke-key, origin and
// permission checks on the main thread, the hand-off to the worker pool, where the body is decoded
// and the command (get_update_status) runs, as the host's router does with the commands' table,
// and the answer's trip back to the main thread, as the scheme handler does it (answers finished on
// the main thread through the same main-thread queue and `expect_post`).
// WebKit is not involved: the main loop itself plays the page and issues a new request as soon as
// an answer arrives, keeping 1 or 64 requests in flight.
//
// Latency of one call: from the router's `handle` on the main thread to its answer running on the
// main thread. Figures: p99 with 64 in flight against 64 x the main thread's CPU time per call in
// that arm (the least latency 64 queued calls can have; target <= 2), and against the median
// latency of one caller at a time, measured in the same run.
//
// Run by hand: bench_ipc_flight [runs] [calls]   (default 7 runs of 4000 calls per arm; the arms
// alternate which goes first; each arm drops its first 10 % as warm-up)
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_host.hpp"
#include "bench_stats.hpp"
#include "commands/registry.hpp"
#include "config/context.hpp"
#include "lib.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/ipc/router.hpp"
#include "shell/core/log.hpp"
#include "shell/core/runtime.hpp"

namespace {

using namespace corvanta;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "bench-key-0123456789";
constexpr const char* kOrigin = "http://127.0.0.1:1420";
constexpr std::string_view kBody = R"({"arr":[1,2,3],"n":42,"text":"hello"})";

struct Arm {
    const ipc::Router* router = nullptr;
    std::shared_ptr<gtk::GtkMainThread> main;
    GMainLoop* loop = nullptr;
    std::size_t in_flight = 1;
    std::size_t total = 0;
    std::size_t issued = 0;
    std::size_t done = 0;
    std::size_t failed = 0;
    std::vector<double> latencies_us;  // in the order the answers arrived
};

// What one arm measured: the latencies (sorted, warm-up dropped), and over the whole arm the calls
// per second and the main thread's CPU time per call (it runs the router, the answers and the
// loop; with many calls in flight it is the stage every call queues for).
struct ArmResult {
    std::vector<double> sorted_us;
    double calls_per_s = 0;
    double main_cpu_per_call_us = 0;
};

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void issue(Arm& arm);

void answered(Arm& arm, Clock::time_point started, int status) {
    arm.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    if (status != 200) ++arm.failed;
    if (++arm.done == arm.total) {
        g_main_loop_quit(arm.loop);
        return;
    }
    if (arm.issued < arm.total) issue(arm);
}

ipc::Request make_request() {
    ipc::Request r;
    r.method = "POST";
    r.uri = "ipc://localhost/get_update_status";
    r.headers = {{"Content-Type", "application/json"}, {"X-Invoke-Key", kKey}, {"Origin", kOrigin}};
    r.body = Bytes(kBody.begin(), kBody.end());
    r.window_label = "main";
    r.webview_uri = std::string(kOrigin) + "/";
    return r;
}

void issue(Arm& arm) {
    ++arm.issued;
    const auto started = Clock::now();
    auto answered_now = std::make_shared<bool>(false);
    Arm* a = &arm;
    auto main = arm.main;
    arm.router->handle(make_request(), [a, main, started, answered_now](ipc::Response response) {
        if (main->is_main_thread()) {
            *answered_now = true;
            answered(*a, started, response.status);
            return;
        }
        const int status = response.status;
        (void)main->post([a, started, status] { answered(*a, started, status); });
    });
    if (!*answered_now) arm.main->expect_post();
}

ArmResult run_arm(const ipc::Router& router, const std::shared_ptr<gtk::GtkMainThread>& main,
                  std::size_t in_flight, std::size_t calls) {
    Arm arm;
    arm.router = &router;
    arm.main = main;
    arm.loop = g_main_loop_new(nullptr, FALSE);
    arm.in_flight = in_flight;
    arm.total = calls;
    arm.latencies_us.reserve(calls);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto& a = *static_cast<Arm*>(p);
            for (std::size_t i = 0; i < a.in_flight && a.issued < a.total; ++i) issue(a);
            return G_SOURCE_REMOVE;
        },
        &arm, nullptr);
    const auto wall0 = Clock::now();
    const double cpu0 = thread_cpu_us();
    g_main_loop_run(arm.loop);
    const double cpu_us = thread_cpu_us() - cpu0;
    const double wall_s = std::chrono::duration<double>(Clock::now() - wall0).count();
    g_main_loop_unref(arm.loop);
    if (arm.failed) std::fprintf(stderr, "%zu calls failed\n", arm.failed);
    std::vector<double> kept(arm.latencies_us.begin() + static_cast<std::ptrdiff_t>(calls / 10), arm.latencies_us.end());
    std::sort(kept.begin(), kept.end());
    ArmResult result;
    result.sorted_us = std::move(kept);
    result.calls_per_s = static_cast<double>(calls) / wall_s;
    result.main_cpu_per_call_us = cpu_us / static_cast<double>(calls);
    return result;
}

double quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1));
    return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::size_t calls = argc > 2 ? static_cast<std::size_t>(std::max(100, std::atoi(argv[2]))) : 4000;

    auto config = bench::quiet_host_config(std::string(kOrigin) + "/");
    if (!config) return 1;
    auto* app = new App(config);  // lives for the process, like the host's
    auto main = std::make_shared<gtk::GtkMainThread>();
    app->set_main_thread(main);

    ipc::RouterOptions options;
    options.invoke_key = kKey;
    options.interface_origin = std::string(kOrigin) + "/";
    options.permissions = config->permissions;
    options.command_handler = [](Invocation&& inv, Reply&& reply) {
        return dispatch_invoke(std::move(inv), std::move(reply));
    };
    options.command_lookup = find_command;
    options.app = app;
    ipc::Router router(std::move(options));

    std::printf("In-host IPC latency (router to answer on the main thread), %d runs of %zu calls per arm\n", runs,
                calls);
    std::printf("baseline: median latency with one caller at a time, same run\n");
    std::vector<double> single_medians, flight_medians, flight_p99s, ratios, floor_ratios, spread_ratios,
        main_cpu, throughput;
    for (int run = 0; run < runs; ++run) {
        ArmResult one, many;
        if (run % 2 == 0) {
            one = run_arm(router, main, 1, calls);
            many = run_arm(router, main, 64, calls);
        } else {
            many = run_arm(router, main, 64, calls);
            one = run_arm(router, main, 1, calls);
        }
        const auto& single = one.sorted_us;
        const auto& flight = many.sorted_us;
        const double m1 = quantile(single, 0.5), m64 = quantile(flight, 0.5), p64 = quantile(flight, 0.99);
        // Little's law: with 64 calls always in flight the mean latency is 64 / throughput; no
        // latency can stay under 64 x the main thread's time per call, whatever the hand-offs cost.
        const double floor64 = 64.0 * many.main_cpu_per_call_us;
        single_medians.push_back(m1);
        flight_medians.push_back(m64);
        flight_p99s.push_back(p64);
        ratios.push_back(p64 / m1);
        floor_ratios.push_back(p64 / floor64);
        spread_ratios.push_back(p64 / m64);
        main_cpu.push_back(many.main_cpu_per_call_us);
        throughput.push_back(many.calls_per_s);
        std::printf("  run %d: 1 caller median %6.1f us (p99 %6.1f); 64 in flight median %6.1f us, p99 %6.1f us; "
                    "ratio %.2f; 64 in flight: %.0f calls/s, main thread %.1f us CPU per call, 64 x that %.0f us\n",
                    run + 1, m1, quantile(single, 0.99), m64, p64, p64 / m1, many.calls_per_s,
                    many.main_cpu_per_call_us, floor64);
    }
    auto r = bench::spread(ratios);
    auto s = bench::spread(single_medians);
    auto p = bench::spread(flight_p99s);
    std::printf("1 caller median: %.1f us [%.1f-%.1f]; 64 in flight p99: %.1f us [%.1f-%.1f]\n", s.median, s.min,
                s.max, p.median, p.min, p.max);
    std::printf("ratio p99(64 in flight) / median(1 caller): median %.2f [%.2f-%.2f] (target <= 2)\n", r.median, r.min,
                r.max);
    auto c = bench::spread(main_cpu);
    auto t = bench::spread(throughput);
    auto f = bench::spread(floor_ratios);
    auto d = bench::spread(spread_ratios);
    std::printf("64 in flight: %.0f calls/s [%.0f-%.0f]; main-thread CPU per call %.1f us [%.1f-%.1f]\n", t.median, t.min,
                t.max, c.median, c.min, c.max);
    std::printf("baseline: 64 x the main thread's CPU time per call in the same arm (the least latency 64 queued "
                "calls can have)\n");
    std::printf("ratio p99(64 in flight) / (64 x main-thread CPU per call): median %.2f [%.2f-%.2f]\n", f.median, f.min,
                f.max);
    std::printf("ratio p99(64 in flight) / median(64 in flight): median %.2f [%.2f-%.2f]\n", d.median, d.min, d.max);
    main->shut_down();
    std::fflush(stdout);
    _exit(0);
}
