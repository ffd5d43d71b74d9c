// Figures of the benchmarks: every arm is measured against its baseline in the same run, one pair
// per run, and printed as the ratio's median, min and max over the runs next to the medians of
// the two arms, after one line that says what the baseline is.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct Spread {
    double median = 0, min = 0, max = 0;
    size_t n = 0;
};

inline Spread spread(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.n = v.size();
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    s.min = v.front();
    s.max = v.back();
    return s;
}

inline double median(std::vector<double> v) { return spread(std::move(v)).median; }

// True when the first argument is `flag`; the flag is then taken off the arguments, so that the
// positional ones keep their places.
inline bool take_flag(int& argc, char**& argv, const std::string& flag) {
    if (argc < 2 || argv[1] != flag) return false;
    --argc;
    ++argv;
    return true;
}

// Per-run ratios arm[i] / base[i] (pairs with a zero baseline are left out).
inline std::vector<double> ratios(const std::vector<double>& arm, const std::vector<double>& base) {
    std::vector<double> r;
    for (size_t i = 0; i < std::min(arm.size(), base.size()); ++i)
        if (base[i] > 0) r.push_back(arm[i] / base[i]);
    return r;
}

inline void print_baseline(const std::string& what) { std::printf("baseline: %s\n", what.c_str()); }

// "<label>: ratio 1.23 [1.10-1.40] over 7 runs (arm 2.10 ms, baseline 1.70 ms; target <= 1.2)"
inline void print_ratio(const std::string& label, const std::vector<double>& arm, const std::vector<double>& base,
                        const char* unit = "ms", const std::string& target = "") {
    Spread r = spread(ratios(arm, base));
    std::printf("%s: ratio %.2f [%.2f-%.2f] over %zu runs (arm %.3f %s, baseline %.3f %s%s%s)\n", label.c_str(),
                r.median, r.min, r.max, r.n, median(arm), unit, median(base), unit, target.empty() ? "" : "; target ",
                target.c_str());
}

// A figure with no baseline arm of its own (a share, a count): median, min and max over the runs.
inline void print_spread(const std::string& label, const std::vector<double>& v, const char* unit,
                         const std::string& target = "") {
    Spread s = spread(v);
    std::printf("%s: %.3f %s [%.3f-%.3f] over %zu runs%s%s\n", label.c_str(), s.median, unit, s.min, s.max, s.n,
                target.empty() ? "" : "; target ", target.c_str());
}

}  // namespace bench
