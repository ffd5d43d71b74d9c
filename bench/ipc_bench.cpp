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
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_stats.hpp"
#include "commands/registry.hpp"
#include "page_host.hpp"

namespace {

using namespace corvanta;

// The body of the page host's async function (ipc, results, mark).
constexpr const char* kPage = R"JS(
  const rounds = ROUNDS;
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
  {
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
  }
)JS";

struct Arrivals {
    std::string phase;
    std::map<std::string, std::vector<gint64>> times;  // phase -> arrival times (µs)
} g_arrivals;

std::string g_reply_text;  // what the trivial command answers; the bare echo answers the same

bool is_phase_marker(const std::string& uri) { return uri.rfind("ipc://localhost/__bench/phase?", 0) == 0; }

// Each call of a phase, of either arm, is timed at its native arrival.
void on_arrival(const std::string& uri) {
    if (!is_phase_marker(uri)) g_arrivals.times[g_arrivals.phase].push_back(g_get_monotonic_time());
}

// "/__bench/phase?name" starts a phase; "/__bench/echo" is the bare arm.
void on_bench_request(bench::PageHost& host, WebKitURISchemeRequest* request, const std::string& uri) {
    if (is_phase_marker(uri)) {
        g_arrivals.phase = uri.substr(uri.find('?') + 1);
        host.finish_json(request, "null");
        return;
    }
    gtk::GObjectPtr<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
    std::string data;
    if (body) {
        char buf[1 << 16];
        gssize n;
        while ((n = g_input_stream_read(body.get(), buf, sizeof buf, nullptr, nullptr)) > 0) data.append(buf, n);
    }
    host.finish_json(request, g_reply_text);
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

void report(const Json& r, int rounds) {
    if (r.contains("error")) std::printf("page error: %s\n", r["error"].get<std::string>().c_str());
    bench::print_baseline("a bare echo on the same \"ipc\" scheme in the same webview: the page sends the same request "
                          "and reads the answer the same way, the echo reads the whole body and answers with the "
                          "trivial command's own reply text (" + std::to_string(g_reply_text.size()) +
                          " bytes); arms alternate in which runs first");
    // One ratio per round; the warm-up phases before the first round are not counted.
    std::vector<double> bare_median, full_median, bare_p99, full_p99;
    for (int round = 0; round < rounds; ++round) {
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
            for (int round = 0; round < rounds; ++round) {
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

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // --inline: the command answers on the receiving thread (shows what the pool hop costs).
    const bool inline_answer = argc > 2 && std::string(argv[2]) == "--inline";
    std::string page = kPage;
    page.replace(page.find("ROUNDS"), 6, std::to_string(rounds));

    bench::PageHost host;
    host.bench_request = [&host](WebKitURISchemeRequest* request, const std::string& uri) {
        on_bench_request(host, request, uri);
    };
    host.on_arrival = on_arrival;
    host.before_window = [](App& app) {
        Invocation probe;
        probe.command = "get_update_status";
        probe.app = &app;
        auto answer = find_command(probe.command)->body(probe);
        g_reply_text = answer ? dump_json(*answer) : "null";
    };
    host.command_handler = [inline_answer](Invocation&& inv, Reply&& reply) {
        if (inline_answer && inv.command == "get_update_status") {
            const CommandEntry* entry = find_command(inv.command);
            run_command(*entry, inv, reply);
            return true;
        }
        return dispatch_invoke(std::move(inv), std::move(reply));
    };
    if (!host.run(page)) return 1;
    report(host.results, rounds);
    std::fflush(stdout);
    _exit(0);  // the App and its windows are left to the end of the process, as in the host
}
