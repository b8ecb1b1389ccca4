// What both platforms' bench_archive7z measure the same way: the 7z layer's
// whole unpack of an archive, and the best of the rounds against the
// reference.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "archive7z.h"

#include "../bench_ratio.h"

namespace bench_archive7z {

constexpr int kRounds = 3;

// Open (reusing one slot), extract every entry, write all below folder (an
// existing folder), close; seconds, or 0 when a step failed.
inline double unpack_ours(const std::vector<char> &bytes, const std::u16string &folder) {
    static DWORD slot = 0;
    static bool opened = false;
    auto start = std::chrono::steady_clock::now();
    if (Archive7zOpen(&slot, bytes.data(), bytes.size(), 0, opened ? 1 : 0) != 0) {
        return 0;
    }
    opened = true;
    Archive7zSetOutputFolder(slot, folder.c_str(), folder.size());
    const char16_t *path = nullptr;
    for (int i = 0; i < 100'000; ++i) {
        if (Archive7zExtractNext(slot, &path) != 0 || path == nullptr) {
            break;
        }
    }
    std::u16string error;
    HRESULT rc = Archive7zWriteAll(slot, &error);
    Archive7zClose(slot);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return rc == 0 ? seconds : 0;
}

// Runs reference and ours (each given the round) kRounds times and prints
// the best of each and their ratio; 0, or 1 when a run failed.
inline int best_of_rounds(const char *label, const char *area, const char *measure,
                          const std::function<double(int)> &reference,
                          const std::function<double(int)> &ours) {
    double best_ours = 0;
    double best_reference = 0;
    for (int round = 0; round < kRounds; ++round) {
        double r = reference(round);
        double o = ours(round);
        best_reference =
            (r > 0 && (best_reference == 0 || r < best_reference)) ? r : best_reference;
        best_ours = (o > 0 && (best_ours == 0 || o < best_ours)) ? o : best_ours;
    }
    if (best_ours == 0 || best_reference == 0) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    double ratio = best_ours / best_reference;
    std::printf("%-22s ours %8.3f s  reference %8.3f s  ratio %5.2f  target <= 1.20%s\n", label,
                best_ours, best_reference, ratio, ratio <= 1.2 ? "" : "  MISS");
    bench_ratio(area, measure, best_ours, best_reference, ratio, "<=1.20");
    return 0;
}

}  // namespace bench_archive7z
