// get_file_tree on a generated tree of about 100 000 entries against
// `find <dir> -maxdepth 3 -printf '%y %p\n'` in the same run (target: ratio <= 1.5), and the time
// and watch count of a watch start on a tree of 10 000 folders.
//
// Usage: bench_files [work-dir]   (default: a fresh folder under $TMPDIR or /tmp)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/file_system.hpp"
#include "commands/file_watch.hpp"
#include "shell/app.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

using namespace corvanta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// 46 folders, 46 folders in each, 46 files in each of those: 46 + 2116 + 97336 = 99498 entries.
void make_tree(const fs::path& root) {
    constexpr int kFan = 46;
    for (int a = 0; a < kFan; ++a) {
        fs::path da = root / ("dir" + std::to_string(a));
        for (int b = 0; b < kFan; ++b) {
            fs::path db = da / ("sub" + std::to_string(b));
            fs::create_directories(db);
            for (int c = 0; c < kFan; ++c) std::ofstream(db / ("file" + std::to_string(c) + ".txt")) << "x";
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

}  // namespace

int main(int argc, char** argv) {
    fs::path work;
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

    fs::path tree = work / "tree";
    if (!fs::exists(tree)) make_tree(tree);
    std::vector<double> ours, theirs;
    size_t json_bytes = 0;
    for (int run = 0; run < 7; ++run) {
        auto start = Clock::now();
        {
            auto text = call(app, "get_file_tree", Json{{"projectPath", tree.string()}});
            if (!text) {
                std::fprintf(stderr, "get_file_tree failed: %s\n", text.error().c_str());
                return 1;
            }
            json_bytes = text->size();
        }
        ours.push_back(ms_since(start));

        start = Clock::now();
        auto found = process::run({"find", tree.string(), "-maxdepth", "3", "-printf", "%y %p\n"});
        if (!found || !found->status.success()) {
            std::fprintf(stderr, "find failed\n");
            return 1;
        }
        theirs.push_back(ms_since(start));
    }
    double tree_ms = median(ours);
    double find_ms = median(theirs);
    std::printf("get_file_tree, 99498 entries: %.1f ms up to its JSON text (%zu bytes)\n"
                "find -maxdepth 3 -printf: %.1f ms\nratio %.2f (target <= 1.5)\n",
                tree_ms, json_bytes, find_ms, tree_ms / find_ms);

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
    std::printf("watch start on 10110 folders: %.1f ms, %zu watches\n", median(starts), watches);

    if (argc <= 1) fs::remove_all(work);
    return 0;
}
