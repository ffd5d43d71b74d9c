// get_file_tree on generated trees of about 1k, 10k, 100k and 1M entries against
// `find <dir> -maxdepth 3 -printf '%y %s %p\n'` in the same run: both read every entry's type and
// size (so both stat each one) down to the same depth and write one text. Each size is measured
// with all CPUs and again with the benchmark and find both pinned to CPU 0 (`taskset -c 0`), since
// the tree reads with a few threads and find with one. The arms alternate in which runs first.
// Then the time and watch count of a watch start on a tree of 10 000 folders.
//
// With --page (needs a display) the same trees are then listed as the page sees it: the page
// calls get_file_tree through the real IPC and has the parsed tree, against the same find run by
// the host for a page request on the same scheme, its text read by the page. Both are timed at the
// native arrival of the page's requests; the arms alternate, the first pair is dropped.
//
// Usage: bench_files [--page] [work-dir] [runs]   (default: a fresh folder under $TMPDIR or /tmp;
// the trees are kept in a given work-dir for the next run; runs per size, default 7; the 1M-entry
// tree takes half as many)
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_stats.hpp"
#include "commands/file_system.hpp"
#include "commands/file_watch.hpp"
#include "page_host.hpp"
#include "shell/core/app.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

using namespace corvanta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `fan` folders, `fan` folders in each, `fan` empty files in each of those.
void make_tree(const fs::path& root, int fan) {
    for (int a = 0; a < fan; ++a) {
        fs::path da = root / ("dir" + std::to_string(a));
        for (int b = 0; b < fan; ++b) {
            fs::path db = da / ("sub" + std::to_string(b));
            fs::create_directories(db);
            for (int c = 0; c < fan; ++c) std::ofstream(db / ("file" + std::to_string(c) + ".txt"));
        }
    }
}

// 10 folders, 10 in each, 100 in each of those: 10 + 100 + 10000 folders.
void make_folders(const fs::path& root) {
    for (int a = 0; a < 10; ++a)
        for (int b = 0; b < 10; ++b)
            for (int c = 0; c < 100; ++c)
                fs::create_directories(root / std::to_string(a) / std::to_string(b) / std::to_string(c));
}

// Runs a command as the dispatcher does and gives the JSON text its call resolves with.
Expected<std::string> call(App& app, const std::string& name, const Json& args) {
    for (const auto& entry : file_system_commands()) {
        if (entry.name != name) continue;
        Invocation inv;
        inv.command = name;
        inv.payload.body = args;
        inv.app = &app;
        CV_TRY(value, entry.body(inv));
        if (inv.result_json_text) return std::move(*inv.result_json_text);
        return dump_json(value);
    }
    return err("no command " + name);
}

const char* const kFindFormat = "%y %s %p\n";

constexpr const char* kPage = R"JS(
  const trees = TREES;
  for (const [t, tree] of trees.entries()) {
    for (let r = -1; r < tree.runs; r++) {  // round -1 warms up
      const arms = [['tree', () => ipc.invoke('get_file_tree', {projectPath: tree.path})],
                    ['find', () => fetch('ipc://localhost/__bench/find?' + t, {method: 'POST', body: ''})
                                     .then((res) => res.text())]];
      if ((r + 1) % 2) arms.reverse();
      for (const [name, fn] of arms) {
        await mark(name + '_start#' + t + '#' + r);
        await fn();
        await mark(name + '_end#' + t + '#' + r);
      }
    }
  }
)JS";

struct PageTree {
    fs::path path;
    long entries = 0;
    int runs = 0;
};

void page_arms(const std::vector<PageTree>& trees) {
    Json list = Json::array();
    for (const auto& t : trees) list.push_back(Json{{"path", t.path.string()}, {"runs", t.runs}});
    std::string page = kPage;
    page.replace(page.find("TREES"), 5, dump_json(list));

    bench::PageHost host;
    host.bench_request = [&](WebKitURISchemeRequest* request, const std::string& uri) {
        const size_t t = static_cast<size_t>(std::atoi(uri.substr(uri.find('?') + 1).c_str()));
        const std::string path = t < trees.size() ? trees[t].path.string() : std::string("/nonexistent");
        host.answer_off_main(request, [path] {
            auto found = process::run({"find", path, "-maxdepth", "3", "-printf", kFindFormat});
            return found ? std::move(found->stdout_text) : std::string();
        });
    };
    if (!host.run(page)) return;
    bench::print_baseline("the same find run by the host for a page request on the same scheme, its output read by the "
                          "page as text (the tree arm also has the page parse its JSON); arms alternate, first pair "
                          "dropped");
    for (size_t t = 0; t < trees.size(); ++t) {
        const std::string tag = "#" + std::to_string(t);
        auto [tree_ms, find_ms] = host.paired_spans(trees[t].runs, "tree_start" + tag, "tree_end" + tag,
                                                    "find_start" + tag, "find_end" + tag);
        bench::print_ratio(fmt::format("get_file_tree as the page sees it, {} entries", trees[t].entries), tree_ms,
                           find_ms, "ms");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool page = bench::take_flag(argc, argv, "--page");
    fs::path work;
    const int runs_per_size = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    std::vector<PageTree> page_trees;
    if (argc > 1) {
        work = argv[1];
        fs::create_directories(work);
    } else {
        std::string pattern = (fs::temp_directory_path() / "files-bench-XXXXXX").string();
        work = ::mkdtemp(pattern.data());
    }
    auto config = std::make_shared<AppConfig>();
    config->identifier = "com.corvanta.desktop";
    App app(config);

    bench::print_baseline("find -maxdepth 3 -printf '%y %s %p\\n' over the same tree (one thread, stats every entry), "
                          "its output read in full; same CPUs as the tree; arms alternate");
    cpu_set_t all;
    sched_getaffinity(0, sizeof all, &all);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    for (int fan : {10, 21, 46, 100}) {
        const long entries = fan + static_cast<long>(fan) * fan + static_cast<long>(fan) * fan * fan;
        fs::path tree = work / ("tree-" + std::to_string(fan));
        if (!fs::exists(tree)) make_tree(tree, fan);
        const int runs = fan >= 100 ? (runs_per_size + 1) / 2 : runs_per_size;
        page_trees.push_back({tree, entries, runs});
        for (bool pinned : {false, true}) {
            // New threads take the affinity of the thread that makes them: the tree's helpers are
            // pinned with it, and find is started through taskset the same way.
            sched_setaffinity(0, sizeof(cpu_set_t), pinned ? &one : &all);
            std::vector<std::string> find_argv = {"find", tree.string(), "-maxdepth", "3", "-printf", kFindFormat};
            if (pinned) find_argv.insert(find_argv.begin(), {"taskset", "-c", "0"});
            std::vector<double> ours, theirs;
            size_t json_bytes = 0;
            auto run_ours = [&] {
                auto start = Clock::now();
                {
                    auto text = call(app, "get_file_tree", Json{{"projectPath", tree.string()}});
                    if (!text) {
                        std::fprintf(stderr, "get_file_tree failed: %s\n", text.error().c_str());
                        return false;
                    }
                    json_bytes = text->size();
                }
                ours.push_back(ms_since(start));
                return true;
            };
            auto run_find = [&] {
                auto start = Clock::now();
                auto found = process::run(find_argv);
                if (!found || !found->status.success()) {
                    std::fprintf(stderr, "find failed\n");
                    return false;
                }
                theirs.push_back(ms_since(start));
                return true;
            };
            for (int run = 0; run < runs; ++run) {
                bool ok = run % 2 == 0 ? run_ours() && run_find() : run_find() && run_ours();
                if (!ok) return 1;
            }
            bench::print_ratio(fmt::format("get_file_tree, {} entries, {} ({} bytes of JSON)", entries,
                                           pinned ? "one CPU" : "all CPUs", json_bytes),
                               ours, theirs, "ms", "<= 1.5");
        }
    }
    sched_setaffinity(0, sizeof all, &all);

    fs::path folders = work / "folders";
    if (!fs::exists(folders)) make_folders(folders);
    std::vector<double> starts;
    size_t watches = 0;
    for (int run = 0; run < 5; ++run) {
        auto start = Clock::now();
        auto watcher = FileWatcher::create(app);
        if (!watcher) return 1;
        if (auto added = (*watcher)->add_root(folders.string()); !added) {
            std::fprintf(stderr, "watch failed: %s\n", added.error().c_str());
            return 1;
        }
        starts.push_back(ms_since(start));
        watches = (*watcher)->watch_count();
    }
    bench::print_spread(fmt::format("watch start on 10110 folders ({} watches)", watches), starts, "ms");

    if (page) page_arms(page_trees);
    if (argc <= 1) fs::remove_all(work);
    std::fflush(stdout);
    _exit(0);  // with --page, the App and its windows end with the process
}
