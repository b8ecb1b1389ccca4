// One machine-readable line per goal, which bench/run.sh gathers into its
// table: RATIO <area> <measure> <ours> <reference> <ratio> <goal>.
// goal is "<=N" for time ratios (ours over the reference's time) and ">=N"
// for rate ratios; a figure that was not measured prints as "failed".
#pragma once

#include <cctype>
#include <cstdio>
#include <string>

inline void bench_ratio(const char *area, const char *measure, double ours, double reference,
                        double ratio, const char *goal, bool measured = true) {
    if (!measured) {
        std::printf("RATIO %s %s failed failed failed %s\n", area, measure, goal);
    } else {
        std::printf("RATIO %s %s %.6g %.6g %.4f %s\n", area, measure, ours, reference, ratio, goal);
    }
    std::fflush(stdout);
}

// A table label as one word: "index open 100k (check + load)" ->
// "index_open_100k_check_load".
inline std::string bench_measure_name(const std::string &label) {
    std::string out;
    for (char ch : label) {
        if (std::isalnum((unsigned char)ch)) {
            out += ch;
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    if (!out.empty() && out.back() == '_') {
        out.pop_back();
    }
    return out;
}
