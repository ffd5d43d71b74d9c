// Decoding of byte arrays sent as JSON number arrays (what the page's JSON.stringify makes of a
// Uint8Array copied into an Array): `{"data":[17,0,255,...]}` parsed and taken as a byte vector.
//
// Arms, alternating which runs first in each round:
//   baseline  nlohmann's own DOM parse of the same text (nlohmann::json::parse), nothing decoded
//   dom       the text as a DOM with a node per number, then arg<std::vector<uint8_t>> over it
//             (how call payloads were decoded before compact byte values)
//   compact   the call payload parser (byte arrays compact while parsing), then the same arg<>
// Prints ms per MiB of JSON text per arm (median, min, max over the rounds) and each arm's ratio to
// the baseline of the same round. Then, in a child process per arm, the peak resident memory of
// decoding a larger body, as a multiple of the body's size (the body itself included, as in the
// host, which holds the request body while it parses).
//
// Run by hand: bench_json_bytes [rounds] [timing MiB] [memory MiB]   (defaults 7, 16, 64)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell/core/args.hpp"
#include "util/json.hpp"

namespace {

using namespace corvanta;

std::string number_array_body(std::size_t text_bytes) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string out = R"({"data":[)";
    out.reserve(text_bytes + 16);
    bool first = true;
    while (out.size() < text_bytes) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(byte(rng));
    }
    out += "]}";
    return out;
}

// Returns the number of bytes decoded, so that nothing is optimised away.
std::size_t decode(const std::string& text, bool compact) {
    auto parsed = compact ? parse_call_json(text) : parse_json_keep_duplicates(text);
    if (!parsed) {
        fmt::print(stderr, "parse failed: {}\n", parsed.error());
        std::exit(1);
    }
    Invocation inv;
    inv.command = "bench";
    inv.payload.body = std::move(parsed).value();
    auto bytes = arg<std::vector<uint8_t>>(inv, "data");
    if (!bytes) {
        fmt::print(stderr, "decode failed: {}\n", bytes.error());
        std::exit(1);
    }
    return bytes->size();
}

struct Arm {
    const char* name;
    std::function<std::size_t(const std::string&)> run;
};

const std::vector<Arm>& arms() {
    static const std::vector<Arm> all = {
        {"baseline", [](const std::string& t) { return nlohmann::json::parse(t).at("data").size(); }},
        {"dom", [](const std::string& t) { return decode(t, false); }},
        {"compact", [](const std::string& t) { return decode(t, true); }},
    };
    return all;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string summary(const std::vector<double>& v) {
    return fmt::format("{:8.2f} [{:.2f}-{:.2f}]", median(v), *std::min_element(v.begin(), v.end()),
                       *std::max_element(v.begin(), v.end()));
}

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string_view(field).size());
    return -1;
}

// Peak resident memory of one arm over a body of `mib` MiB, in a child of its own, as a multiple
// of the body size.
double peak_multiple(const Arm& arm, std::size_t mib) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        std::string text = number_array_body(mib << 20);
        text.shrink_to_fit();
        // Reset the peak to what the process holds now (the body included).
        std::ofstream("/proc/self/clear_refs") << "5";
        long base = status_kib("VmHWM:");
        std::size_t n = arm.run(text);
        long peak = status_kib("VmHWM:");
        double multiple = (static_cast<double>(peak) * 1024) / static_cast<double>(text.size());
        std::string out = fmt::format("{} {} {}\n", multiple, base, n);
        (void)!write(pipefd[1], out.data(), out.size());
        _exit(0);
    }
    close(pipefd[1]);
    char buf[128] = {};
    ssize_t got = read(pipefd[0], buf, sizeof buf - 1);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got > 0 ? std::atof(buf) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    std::size_t timing_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 16;
    std::size_t memory_mib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64;

    std::string text = number_array_body(timing_mib << 20);
    double mib = static_cast<double>(text.size()) / (1 << 20);
    const auto& all = arms();
    std::vector<std::vector<double>> ms_per_mib(all.size());
    std::vector<std::vector<double>> ratio(all.size());
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> round(all.size());
        for (std::size_t k = 0; k < all.size(); ++k) {
            // Alternate the order: forwards in even rounds, backwards in odd ones.
            std::size_t i = r % 2 ? all.size() - 1 - k : k;
            auto start = std::chrono::steady_clock::now();
            std::size_t n = all[i].run(text);
            double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (n == 0) return 1;
            round[i] = ms / mib;
        }
        for (std::size_t i = 0; i < all.size(); ++i) {
            ms_per_mib[i].push_back(round[i]);
            ratio[i].push_back(round[i] / round[0]);
        }
    }
    fmt::print("JSON number-array decoding, {:.1f} MiB of text, {} rounds\n", mib, rounds);
    fmt::print("baseline: nlohmann::json::parse of the same text in the same round\n");
    fmt::print("{:<10} {:>26} {:>26}\n", "arm", "ms/MiB median [min-max]", "ratio to baseline");
    for (std::size_t i = 0; i < all.size(); ++i)
        fmt::print("{:<10} {:>26} {:>26}\n", all[i].name, summary(ms_per_mib[i]), summary(ratio[i]));

    fmt::print("\npeak resident memory decoding a {} MiB body, as a multiple of the body (body included)\n",
               memory_mib);
    for (const auto& arm : all) fmt::print("{:<10} {:8.2f}x\n", arm.name, peak_multiple(arm, memory_mib));
    return 0;
}
