// IPC benchmark: 1000 sequential invokes of a trivial command through the full stack (invoke key,
// origin, permission gate, dispatcher, JSON, the worker pool) against a bare echo over the same
// "ipc" scheme in the same process and webview; then byte payloads of 1 MiB and 16 MiB, raw and as
// JSON number arrays. The bare echo reads the whole request body and answers with the very text the
// trivial command answers, so both arms move the same bytes each way. The two arms alternate in
// which runs first; each round gives one ratio, printed as median, min and max over the rounds.
//
// Run by hand under a display: bench_ipc [rounds] [--inline]   (default 5 rounds of each measurement;
// --inline answers the trivial command on the receiving thread instead of the worker pool)
//
// The time of one call is the gap between the native arrivals of consecutive requests (one full
// cycle: answer, page resolves, page sends the next), because performance.now() in WebKitGTK has a
// 1 ms granularity.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "config/context.hpp"
#include "bench_stats.hpp"
#include "commands/registry.hpp"
#include "lib.hpp"
#include "shell/gtk/gtk_windows.hpp"
#include "shell/gtk/ipc_scheme.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/ipc/page_script.hpp"
#include "shell/ipc/router.hpp"
#include "shell/log.hpp"
#include "util/url.hpp"

namespace {

using namespace corvanta;

constexpr const char* kKey = "bench-key-0123456789";

constexpr const char* kPage = R"HTML(<!doctype html><meta charset="utf-8"><title>bench</title>
<script>
window.addEventListener('load', async function () {
  const ipc = window.__NUVIK_IPC__;
  const rounds = ROUNDS;
  const results = {};
  // The same request and the same reading of the answer as the page API, with an echo behind it.
  const bare = (body, type) => fetch('ipc://localhost/__bench/echo', {
    method: 'POST', headers: {'Content-Type': type || 'application/json', 'X-Invoke-Key': 'x'}, body: body,
  }).then((r) => r.text()).then((t) => (t.length ? JSON.parse(t) : null));
  const phase = (name) => fetch('ipc://localhost/__bench/phase?' + name, {method: 'POST', body: ''});
  async function loop(name, n, fn) {
    await phase(name);
    const t0 = performance.now();
    for (let i = 0; i < n; i++) await fn();
    results[name] = (results[name] || 0) + (performance.now() - t0);
  }
  // Round r runs the bare arm first when r is even and the full arm first when r is odd.
  async function pair(r, name, n, bareFn, fullFn) {
    const arms = [['bare_' + name, bareFn], ['full_' + name, fullFn]];
    if (r % 2) arms.reverse();
    for (const [arm, fn] of arms) await loop(arm + '#' + r, n, fn);
  }
  try {
    const small = {arr: [1, 2, 3], n: 42, text: 'hello'};
    const smallText = JSON.stringify(small);
    const payloads = {};
    for (const mib of [1, 16]) {
      const bytes = new Uint8Array(mib << 20);
      for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 2654435761) >>> 24;
      payloads[mib] = bytes;
    }
    await loop('warm', 20, () => bare(smallText));
    await loop('warm', 20, () => ipc.invoke('get_update_status', small));
    for (let r = 0; r < rounds; r++) {
      await pair(r, 'call', 1000, () => bare(smallText), () => ipc.invoke('get_update_status', small));
      for (const mib of [1, 16]) {
        const bytes = payloads[mib];
        const reps = mib === 1 ? 10 : 2;
        await pair(r, 'bytes_' + mib, reps, () => bare(bytes, 'application/octet-stream'),
                   () => ipc.invoke('get_update_status', bytes));
        const jsonReps = mib === 1 ? 3 : 1;
        await pair(r, 'json_' + mib, jsonReps, () => bare(JSON.stringify({data: Array.from(bytes)})),
                   () => ipc.invoke('get_update_status', {data: Array.from(bytes)}));
        results['reps_' + mib] = reps;
        results['json_reps_' + mib] = jsonReps;
      }
    }
  } catch (e) {
    results.error = String(e);
  }
  await fetch('/done', {method: 'POST', body: JSON.stringify(results)});
});
</script>)HTML";

struct Arrivals {
    std::string phase;
    std::map<std::string, std::vector<gint64>> times;  // phase -> arrival times (µs)
} g_arrivals;

gtk::IpcTransport* g_transport = nullptr;
std::string g_allow_origin;
std::string g_reply_text;  // what the trivial command answers; the bare echo answers the same

void finish_plain(WebKitURISchemeRequest* request, GBytes* body) {
    gtk::GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
    gtk::GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", g_allow_origin.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// One scheme for both: "/__bench/..." is the bare echo and the phase markers, everything else
// goes through the shell's own request handling.
void on_request(WebKitURISchemeRequest* request, gpointer) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    gint64 now = g_get_monotonic_time();
    if (uri.rfind("ipc://localhost/__bench/phase?", 0) == 0) {
        g_arrivals.phase = uri.substr(uri.find('?') + 1);
        gtk::GBytesPtr empty(g_bytes_new("null", 4));
        finish_plain(request, empty.get());
        return;
    }
    g_arrivals.times[g_arrivals.phase].push_back(now);
    if (uri == "ipc://localhost/__bench/echo") {
        gtk::GObjectPtr<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
        std::string data;
        if (body) {
            char buf[1 << 16];
            gssize n;
            while ((n = g_input_stream_read(body.get(), buf, sizeof buf, nullptr, nullptr)) > 0) data.append(buf, n);
        }
        gtk::GBytesPtr bytes(g_bytes_new(g_reply_text.data(), g_reply_text.size()));
        finish_plain(request, bytes.get());
        return;
    }
    gtk::handle_ipc_request(request, g_transport);
}

// Median and p99 of the gaps between consecutive arrivals of one phase (one round of one arm).
struct Stats {
    double median = 0, p99 = 0;
    std::size_t n = 0;
};

Stats gap_stats(const std::vector<gint64>& arrivals) {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < arrivals.size(); ++i) gaps.push_back(static_cast<double>(arrivals[i] - arrivals[i - 1]));
    Stats s;
    if (gaps.empty()) return s;
    std::sort(gaps.begin(), gaps.end());
    s.n = gaps.size();
    s.median = gaps[gaps.size() / 2];
    s.p99 = gaps[std::min(gaps.size() - 1, static_cast<std::size_t>(static_cast<double>(gaps.size()) * 0.99))];
    return s;
}

struct Bench {
    App* app = nullptr;
    GtkApplication* application = nullptr;
    std::shared_ptr<gtk::GtkMainThread> main;
    std::shared_ptr<gtk::GtkWindows> windows;
    gtk::IpcTransport transport;
    Json results;
    int rounds = 5;
};

void report(const Bench& b) {
    const Json& r = b.results;
    if (r.contains("error")) std::printf("page error: %s\n", r["error"].get<std::string>().c_str());
    bench::print_baseline("a bare echo on the same \"ipc\" scheme in the same webview: the page sends the same request "
                          "and reads the answer the same way, the echo reads the whole body and answers with the "
                          "trivial command's own reply text (" + std::to_string(g_reply_text.size()) +
                          " bytes); arms alternate in which runs first");
    // One ratio per round; the warm-up phases before the first round are not counted.
    std::vector<double> bare_median, full_median, bare_p99, full_p99;
    for (int round = 0; round < b.rounds; ++round) {
        auto bare = gap_stats(g_arrivals.times["bare_call#" + std::to_string(round)]);
        auto full = gap_stats(g_arrivals.times["full_call#" + std::to_string(round)]);
        bare_median.push_back(bare.median);
        full_median.push_back(full.median);
        bare_p99.push_back(bare.p99);
        full_p99.push_back(full.p99);
    }
    bench::print_ratio("1000 sequential calls, median call (get_update_status / echo)", full_median, bare_median, "us",
                       "<= 1.2");
    bench::print_ratio("1000 sequential calls, p99 call", full_p99, bare_p99, "us", "<= 1.5");
    for (int mib : {1, 16}) {
        const double reps = r.value("reps_" + std::to_string(mib), 0.0);
        const double json_reps = r.value("json_reps_" + std::to_string(mib), 0.0);
        if (reps == 0 || json_reps == 0) continue;
        for (auto [kind, n] : {std::pair{"bytes", reps}, std::pair{"json", json_reps}}) {
            std::vector<double> full, bare;
            for (int round = 0; round < b.rounds; ++round) {
                const std::string suffix = fmt::format("{}_{}#{}", kind, mib, round);
                full.push_back(r.value("full_" + suffix, 0.0) / n / mib);
                bare.push_back(r.value("bare_" + suffix, 0.0) / n / mib);
            }
            bench::print_ratio(fmt::format("{} MiB payload as {}, per MiB", mib,
                                           std::string(kind) == "bytes" ? "raw bytes" : "a JSON number array"),
                               full, bare, "ms");
        }
    }
}

void on_activate(GApplication*, gpointer data) {
    auto& b = *static_cast<Bench*>(data);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "ipc", on_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context), "ipc");
    WindowConfig window;
    window.label = "main";
    window.title = "IPC benchmark";
    window.width = 800;
    window.height = 600;
    auto made = b.windows->create_on_main(window);
    if (!made) {
        std::fprintf(stderr, "window: %s\n", made.error().c_str());
        g_application_quit(G_APPLICATION(b.application));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "bench_ipc needs a display\n");
        return 2;
    }
    Bench b;
    if (argc > 1) b.rounds = std::max(1, std::atoi(argv[1]));

    httplib::Server server;
    int port = server.bind_to_any_port("127.0.0.1");
    std::string page = kPage;
    page.replace(page.find("ROUNDS"), 6, std::to_string(b.rounds));
    server.Get("/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
    server.Post("/done", [&](const httplib::Request& req, httplib::Response& res) {
        auto parsed = parse_json(req.body);
        res.set_content("{}", "application/json");
        auto shared = std::make_shared<Json>(parsed ? *parsed : Json::object());
        (void)b.main->post([&b, shared] {
            b.results = *shared;
            g_application_quit(G_APPLICATION(b.application));
        });
    });
    std::thread serve([&] { server.listen_after_bind(); });

    std::string origin = fmt::format("http://127.0.0.1:{}/", port);
    setenv("CORVANTA_INTERFACE_ORIGIN", origin.c_str(), 1);
    log::LoggerOptions quiet;
    quiet.to_stdout = false;
    log::install(std::make_shared<log::Logger>(quiet));
    auto config = build_generated_context();
    if (!config) {
        std::fprintf(stderr, "configuration: %s\n", config.error().c_str());
        return 1;
    }
    b.app = new App(*config);
    b.main = std::make_shared<gtk::GtkMainThread>();
    b.app->set_main_thread(b.main);
    b.application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    {
        Invocation probe;
        probe.command = "get_update_status";
        probe.app = b.app;
        auto answer = find_command(probe.command)->body(probe);
        g_reply_text = answer ? dump_json(*answer) : "null";
    }

    gtk::WebviewSettings settings;
    g_allow_origin = ipc::origin_text(origin);
    settings.page_script = ipc::page_script(kKey, g_allow_origin);
    auto parsed = url::parse(origin);
    settings.script_allow_pattern = parsed->scheme + "://" + parsed->host + "/*";
    settings.interface_origin = origin;
    settings.listeners = std::make_shared<ipc::EventListeners>();
    b.windows = std::make_shared<gtk::GtkWindows>(*b.app, b.application, std::move(settings));
    b.app->set_windows(b.windows);

    ipc::RouterOptions options;
    options.invoke_key = kKey;
    options.interface_origin = origin;
    options.permissions = (*config)->permissions;
    // --inline: the command answers on the receiving thread (shows what the pool hop costs).
    bool inline_answer = argc > 2 && std::string(argv[2]) == "--inline";
    options.command_handler = [inline_answer](Invocation&& inv, Reply&& reply) {
        if (inline_answer && inv.command == "get_update_status") {
            const CommandEntry* entry = find_command(inv.command);
            run_command(*entry, inv, reply);
            return true;
        }
        return dispatch_invoke(std::move(inv), std::move(reply));
    };
    options.app = b.app;
    b.transport.router = std::make_shared<const ipc::Router>(std::move(options));
    b.transport.windows = b.windows;
    b.transport.main = b.main;
    g_transport = &b.transport;

    g_signal_connect(b.application, "activate", G_CALLBACK(on_activate), &b);
    int status = g_application_run(G_APPLICATION(b.application), 0, nullptr);
    server.stop();
    serve.join();
    report(b);
    std::fflush(stdout);
    _exit(status);
}
