// The benchmarks' one clock: seconds passed since a steady-clock reading.
#pragma once

#include <chrono>

typedef std::chrono::steady_clock bench_clock;

inline double bench_seconds_since(bench_clock::time_point start) {
    return std::chrono::duration<double>(bench_clock::now() - start).count();
}
