// IPC benchmark: 1000 sequential invokes of a trivial command through the full stack (invoke key,
// origin, permission gate, dispatcher, JSON, the worker pool) against a bare echo over the same
// "ipc" scheme in the same process and webview; then byte payloads of 1 MiB and 16 MiB, raw and as
// JSON number arrays; string arguments of 1 MiB and 16 MiB; and events that carry one string of
// 1 MiB or 16 MiB to a page listener. The bare echo reads the whole request body and answers with
// the very text the trivial command answers, so both arms move the same bytes each way. The arms
// alternate in which runs first; each round gives one ratio, printed as median, min and max over
// the rounds.
//
// Baselines of the large rows:
// - string arguments (one string field, the trivial command's small reply): a bare handler on the
//   same scheme that reads the same body, decodes it with the same JSON reader and answers the same
//   text; the bare echo that does not decode is printed beside it;
// - events (a command emits one string; the page's listener receives it): the same JSON text
//   handed to the page with one plain script evaluation in the same webview, from a bare request.
//
// Memory: bench_ipc --memory [launches] runs the same page (1000 small calls, ten 1 MiB and two
// 16 MiB string arguments, as many events of strings that size) in fresh processes, alternately
// through the host and through the bare handlers, and compares the PSS of the process tree
// (WebKit's processes included) a moment after the last call.
//
// Run by hand under a display: bench_ipc [rounds] [--inline]   (default 5 rounds of each measurement;
// --inline answers the trivial command on the receiving thread instead of the worker pool)
//
// The time of one small call is the gap between the native arrivals of consecutive requests (one
// full cycle: answer, page resolves, page sends the next), because performance.now() in WebKitGTK
// has a 1 ms granularity; the large rows are timed on the page over several calls.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_stats.hpp"
#include "commands/registry.hpp"
#include "page_host.hpp"
#include "process_memory.hpp"
#include "shell/core/runtime.hpp"
#include "util/process.hpp"

namespace {

using namespace corvanta;

// What the page's strings are made of: a paragraph of prose with a quotation, a non-ASCII letter
// and a line break, so that writing it as JSON escapes a few characters of every paragraph.
constexpr std::string_view kTextChunk =
    "The meeting started late because the projector would not connect, so we talked through the plan "
    "without slides. Anna said \"we can ship the first part on Friday\" and nobody disagreed; the second "
    "part depends on the caf\xc3\xa9 vendor's answer, which we expect next week. Action items: update the "
    "schedule, call the vendor, and book a room with a working screen.\n";
constexpr const char* kTextEvent = "bench-text";
constexpr const char* kTextCommand = "bench_emit_text";

// The string of about `mib` MiB: the chunk repeated (the page builds the same one).
std::string bench_text(int mib) {
    const std::size_t repeats = (static_cast<std::size_t>(mib) << 20) / kTextChunk.size();
    std::string text;
    text.reserve(repeats * kTextChunk.size());
    for (std::size_t i = 0; i < repeats; ++i) text += kTextChunk;
    return text;
}

// The event payloads of 1 and 16 MiB, and the baseline's script: the JSON text of each as the host
// writes it, made once.
struct TextPayload {
    Json value;
    std::string bare_script;
};
std::map<int, TextPayload> g_texts;

// Shared by the timing and the memory pages: the bare requests, the strings, and the two ways a
// string reaches the page.
constexpr const char* kSetup = R"JS(
  const bare = (body, type, path) => fetch('ipc://localhost/__bench/' + (path || 'echo'), {
    method: 'POST', headers: {'Content-Type': type || 'application/json', 'X-Invoke-Key': 'x'}, body: body,
  }).then((r) => r.text()).then((t) => (t.length ? JSON.parse(t) : null));
  const chunk = CHUNK;
  const texts = {};
  for (const mib of [1, 16]) texts[mib] = chunk.repeat(Math.floor((mib << 20) / CHUNK_BYTES));
  let arrived = null;
  const received = (text) => { const f = arrived; arrived = null; if (f) f(text); };
  window.__benchText = received;
  await ipc.listen('bench-text', (e) => received(e.payload));
  const delivered = (mib, send) => () => {
    const got = new Promise((resolve) => { arrived = resolve; });
    return Promise.all([got, send()]).then(([text]) => {
      if (typeof text !== 'string' || text.length !== texts[mib].length) throw new Error('a changed text arrived');
    });
  };
  const bareEvent = (mib) => delivered(mib, () => fetch('ipc://localhost/__bench/eval?' + mib, {method: 'POST', body: ''}));
  const fullEvent = (mib) => delivered(mib, () => ipc.invoke('bench_emit_text', {mib: mib}));
  const small = {arr: [1, 2, 3], n: 42, text: 'hello'};
  const smallText = JSON.stringify(small);
)JS";

// The body of the page host's async function (ipc, results, mark).
constexpr const char* kTimingPage = R"JS(
  const rounds = ROUNDS;
  const phase = (name) => fetch('ipc://localhost/__bench/phase?' + name, {method: 'POST', body: ''});
  async function loop(name, n, fn) {
    await phase(name);
    const t0 = performance.now();
    for (let i = 0; i < n; i++) await fn();
    results[name] = (results[name] || 0) + (performance.now() - t0);
  }
  // Round r runs the arms in the given order when r is even and in the reverse order when r is odd.
  async function arms(r, name, n, list) {
    const order = list.slice();
    if (r % 2) order.reverse();
    for (const [arm, fn] of order) await loop(arm + '_' + name + '#' + r, n, fn);
  }
  const pair = (r, name, n, bareFn, fullFn) => arms(r, name, n, [['bare', bareFn], ['full', fullFn]]);
  {
    // Each text arrives once whole before the rounds: the rounds compare lengths only.
    for (const mib of [1, 16]) {
      let text = null;
      const got = new Promise((resolve) => { arrived = resolve; });
      await ipc.invoke('bench_emit_text', {mib: mib});
      text = await got;
      if (text !== texts[mib]) throw new Error('the ' + mib + ' MiB event text arrived changed');
    }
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
        const text = texts[mib];
        await arms(r, 'text_' + mib, reps, [
          ['echo', () => bare(JSON.stringify({text: text}))],
          ['bare', () => bare(JSON.stringify({text: text}), null, 'decode')],
          ['full', () => ipc.invoke('get_update_status', {text: text})],
        ]);
        await pair(r, 'event_' + mib, reps, bareEvent(mib), fullEvent(mib));
        results['reps_' + mib] = reps;
        results['json_reps_' + mib] = jsonReps;
      }
    }
  }
)JS";

// The memory page: the same calls through the host (ARM 'full') or through the bare handlers.
constexpr const char* kMemoryPage = R"JS(
  const full = ARM === 'full';
  for (let i = 0; i < 1000; i++) await (full ? ipc.invoke('get_update_status', small) : bare(smallText));
  for (const [mib, reps] of [[1, 10], [16, 2]]) {
    const text = texts[mib];
    for (let i = 0; i < reps; i++)
      await (full ? ipc.invoke('get_update_status', {text: text}) : bare(JSON.stringify({text: text}), null, 'decode'));
    for (let i = 0; i < reps; i++) await (full ? fullEvent(mib) : bareEvent(mib))();
  }
  await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
  Object.assign(results, await bare('', null, 'memory'));
)JS";

// How long the memory page waits after its last call before the tree is measured.
constexpr int kSettleMs = 2000;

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

std::string read_whole_body(WebKitURISchemeRequest* request) {
    gtk::GObjectPtr<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
    std::string data;
    if (body) {
        char buf[1 << 16];
        gssize n;
        while ((n = g_input_stream_read(body.get(), buf, sizeof buf, nullptr, nullptr)) > 0) data.append(buf, n);
    }
    return data;
}

// "/__bench/phase?name" starts a phase; "/__bench/echo" is the bare arm; "/__bench/decode" the bare
// arm that also decodes the body; "/__bench/eval?mib" hands the page that text with one script
// evaluation; "/__bench/memory" answers the process tree's memory.
void on_bench_request(bench::PageHost& host, WebKitURISchemeRequest* request, const std::string& uri) {
    const std::string path = uri.substr(std::string_view("ipc://localhost/__bench/").size());
    if (is_phase_marker(uri)) {
        g_arrivals.phase = uri.substr(uri.find('?') + 1);
        host.finish_json(request, "null");
        return;
    }
    if (path.rfind("eval?", 0) == 0) {
        const int mib = std::atoi(path.c_str() + 5);
        host.finish_json(request, "null");
        auto found = g_texts.find(mib);
        if (found == g_texts.end()) return;
        const std::string& script = found->second.bare_script;
        webkit_web_view_evaluate_javascript(webkit_uri_scheme_request_get_web_view(request), script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
        return;
    }
    if (path == "memory") {
        const auto tree = bench::tree_memory_kib(getpid());
        const auto self = bench::memory_kib(getpid());
        Json each = Json::array();
        for (const auto& p : bench::tree_processes(getpid())) each.push_back(p.name + " " + std::to_string(p.memory.pss));
        host.finish_json(request, dump_json(Json{{"tree_pss", tree.pss}, {"tree_rss", tree.rss}, {"tree_uss", tree.uss},
                                                 {"self_pss", self.pss}, {"self_rss", self.rss}, {"each", each}}));
        return;
    }
    const std::string data = read_whole_body(request);
    if (path == "decode") {
        auto parsed = parse_call_json(data);
        if (!parsed) {
            host.finish_json(request, dump_json(Json(parsed.error())));
            return;
        }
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

// Per round: the time of `arm` in the row `row` (e.g. "text_16") per call, in ms.
std::vector<double> per_call(const Json& r, const std::string& arm, const std::string& row, int rounds, double calls) {
    std::vector<double> out;
    for (int round = 0; round < rounds; ++round)
        out.push_back(r.value(fmt::format("{}_{}#{}", arm, row, round), 0.0) / calls);
    return out;
}

void report(const Json& r, int rounds) {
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
            const std::string row = fmt::format("{}_{}", kind, mib);
            std::vector<double> full = per_call(r, "full", row, rounds, n * mib),
                                bare = per_call(r, "bare", row, rounds, n * mib);
            bench::print_ratio(fmt::format("{} MiB payload as {}, per MiB", mib,
                                           std::string(kind) == "bytes" ? "raw bytes" : "a JSON number array"),
                               full, bare, "ms");
        }
    }
    bench::print_baseline("for the string arguments, a bare handler on the same scheme that reads the same body, "
                          "decodes it with the same JSON reader (parse_call_json) and answers the same text; the echo "
                          "that does not decode is shown too");
    for (int mib : {1, 16}) {
        const double reps = r.value("reps_" + std::to_string(mib), 0.0);
        if (reps == 0) continue;
        const std::string row = fmt::format("text_{}", mib);
        auto full = per_call(r, "full", row, rounds, reps), bare = per_call(r, "bare", row, rounds, reps),
             echo = per_call(r, "echo", row, rounds, reps);
        bench::print_ratio(fmt::format("{} MiB string argument, small reply, per call (host / bare decode)", mib), full,
                           bare, "ms", "<= 1.1");
        bench::print_ratio(fmt::format("{} MiB string argument, bare decode / bare echo without decoding", mib), bare,
                           echo, "ms");
    }
    bench::print_baseline("for the events, a bare request whose handler hands the page the same JSON text with one "
                          "plain script evaluation in the same webview; the host's arm is a command that emits the "
                          "string as the event's payload to the page's listener");
    for (int mib : {1, 16}) {
        const double reps = r.value("reps_" + std::to_string(mib), 0.0);
        if (reps == 0) continue;
        const std::string row = fmt::format("event_{}", mib);
        bench::print_ratio(fmt::format("{} MiB string event to a page listener, per event (host / one evaluation)", mib),
                           per_call(r, "full", row, rounds, reps), per_call(r, "bare", row, rounds, reps), "ms",
                           "<= 1.1");
    }
}

// Emits the event of the string of `mib` MiB from a worker, as a command body would, and answers null.
bool emit_text_command(Invocation& inv, Reply& reply) {
    const Json* mib = inv.payload.is_bytes() ? nullptr : find_member(inv.payload.json(), "mib");
    auto found = mib && mib->is_number_integer() ? g_texts.find(mib->get<int>()) : g_texts.end();
    if (found == g_texts.end()) {
        reply.reject("bench_emit_text needs mib 1 or 16");
        return true;
    }
    auto shared = std::make_shared<Reply>(std::move(reply));
    runtime::spawn([app = inv.app, payload = &found->second.value, shared] {
        auto sent = app->emit(kTextEvent, *payload);
        if (sent) shared->resolve(Json());
        else shared->reject(sent.error());
    });
    return true;
}

// Runs one page in this process; `arm` is empty for the timing page, else "full" or "bare".
int run_page(int rounds, bool inline_answer, const std::string& arm) {
    std::string page = std::string(kSetup) + (arm.empty() ? kTimingPage : kMemoryPage);
    auto put = [&page](std::string_view name, const std::string& value) {
        page.replace(page.find(name), name.size(), value);
    };
    put("CHUNK", dump_json(Json(std::string(kTextChunk)), true));
    put("CHUNK_BYTES", std::to_string(kTextChunk.size()));
    if (arm.empty()) put("ROUNDS", std::to_string(rounds));
    else {
        put("ARM", "'" + arm + "'");
        put("SETTLE_MS", std::to_string(kSettleMs));
    }
    for (int mib : {1, 16}) {
        TextPayload text{Json(bench_text(mib)), {}};
        text.bare_script = "window.__benchText(" + dump_json(text.value, true) + ");";
        g_texts.emplace(mib, std::move(text));
    }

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
        if (inv.command == kTextCommand) return emit_text_command(inv, reply);
        if (inline_answer && inv.command == "get_update_status") {
            const CommandEntry* entry = find_command(inv.command);
            run_command(*entry, inv, reply);
            return true;
        }
        return dispatch_invoke(std::move(inv), std::move(reply));
    };
    // Answering on the receiving thread goes through the handler above, not the pool.
    if (inline_answer) host.command_lookup = [](std::string_view) -> const CommandEntry* { return nullptr; };
    if (!host.run(page)) return 1;
    if (arm.empty()) {
        report(host.results, rounds);
    } else {
        std::printf("tree_pss %lld self_pss %lld tree_uss %lld\n", host.results.value("tree_pss", 0LL),
                    host.results.value("self_pss", 0LL), host.results.value("tree_uss", 0LL));
        // Each process's share (KiB), for finding where a difference lives.
        if (host.results.contains("each"))
            for (const auto& p : host.results["each"]) std::fprintf(stderr, "%s arm: %s KiB\n", arm.c_str(), p.get<std::string>().c_str());
    }
    std::fflush(stdout);
    _exit(0);  // the App and its windows are left to the end of the process, as in the host
}

// Launches the memory page in fresh processes, host and bare alternately, and compares the trees.
int run_memory(int launches) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto measure = [&self](const char* arm, std::vector<double>& tree, std::vector<double>& own,
                           std::vector<double>& tree_uss) {
        process::RunOptions options;
        options.timeout = std::chrono::minutes(5);
        auto out = process::run({self, "--memory-arm", arm}, options);
        if (out) std::fputs(out->stderr_text.c_str(), stderr);
        long long tree_kib = 0, self_kib = 0, uss_kib = 0;
        if (!out ||
            std::sscanf(out->stdout_text.c_str(), "tree_pss %lld self_pss %lld tree_uss %lld", &tree_kib, &self_kib,
                        &uss_kib) != 3 ||
            tree_kib <= 0) {
            std::fprintf(stderr, "the %s arm gave no figure: %s\n", arm, out ? out->stdout_text.c_str() : "");
            return false;
        }
        tree.push_back(static_cast<double>(tree_kib) / 1024);
        own.push_back(static_cast<double>(self_kib) / 1024);
        tree_uss.push_back(static_cast<double>(uss_kib) / 1024);
        return true;
    };
    std::vector<double> full_tree, full_self, full_uss, bare_tree, bare_self, bare_uss;
    for (int i = 0; i < launches; ++i) {
        std::vector<double> ft, fs, fu, bt, bs, bu;
        const bool ok = i % 2 == 0 ? measure("bare", bt, bs, bu) && measure("full", ft, fs, fu)
                                   : measure("full", ft, fs, fu) && measure("bare", bt, bs, bu);
        if (!ok) continue;
        full_tree.push_back(ft[0]);
        full_self.push_back(fs[0]);
        full_uss.push_back(fu[0]);
        bare_tree.push_back(bt[0]);
        bare_self.push_back(bs[0]);
        bare_uss.push_back(bu[0]);
    }
    bench::print_baseline(fmt::format(
        "the same page run on the bare handlers (echo, decode, one script evaluation) in a fresh process; both "
        "measured {} ms after 1000 small calls, ten 1 MiB and two 16 MiB string arguments and as many string events; "
        "launches alternate in which arm goes first",
        kSettleMs));
    bench::print_ratio("PSS of the process tree after the large calls (host / bare)", full_tree, bare_tree, "MiB",
                       "<= 1.05");
    bench::print_ratio("PSS of the UI process alone (host / bare)", full_self, bare_self, "MiB");
    bench::print_ratio("USS of the process tree (host / bare)", full_uss, bare_uss, "MiB");
    return full_tree.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--memory-arm") return run_page(0, false, argv[2]);
    if (argc > 1 && std::string(argv[1]) == "--memory") return run_memory(argc > 2 ? std::max(1, std::atoi(argv[2])) : 4);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // --inline: the command answers on the receiving thread (shows what the pool hop costs).
    const bool inline_answer = argc > 2 && std::string(argv[2]) == "--inline";
    return run_page(rounds, inline_answer, "");
}
