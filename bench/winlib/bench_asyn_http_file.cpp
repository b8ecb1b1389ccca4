// asyn_http_file fetching a 256 MiB loopback body into a file against
// curl_easy writing the same body to a file. The target is at least 0.5 of
// the reference's throughput.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "curl_reference.h"
#include "http_server.h"
#include "kqwin32/windows.h"
#include "net/asyn_http_file.h"

#include "../bench_ratio.h"

namespace {

using namespace kq::win32::net;
using Clock = std::chrono::steady_clock;

// Two hundred fifty-six MiB, which ours divides by the elapsed seconds; 2 s for the whole body
// gives 134217728 bytes per second.
constexpr uint64_t kBodySize = 256ull << 20;
// Each round times the reference first and then ours, and only the best of each side over the
// three rounds is kept.
constexpr int kRounds = 3;

// ended is set by either callback and ends the message loop in ours; ok is true only when on_ready
// reports http_file_downloaded, so an error or any other flag makes ours return 0.
struct Done : asyn_http_file_event {
    bool ended = false;
    bool ok = false;
    int32_t on_ready(int32_t, const std::string &, const std::u16string &, int32_t flag) override {
        ended = true;
        ok = flag == http_file_downloaded;
        return 0;
    }
    int32_t on_error(int32_t, const std::string &, int32_t code) override {
        std::fprintf(stderr, "download failed: %d\n", code);
        ended = true;
        return 0;
    }
};

// Bytes per second, or 0 when the download failed.
double ours(const std::string &url) {
    // Removes the file an earlier round left before timing starts.
    DeleteFileW(u"C:\\bench.bin");
    Done done;
    asyn_http_file file(&done);
    auto start = Clock::now();
    // The clock starts before the request, so setting it up counts in the time; a refused request
    // returns 0 without pumping messages.
    if (!file.request_file(1, url, http_header_list{}, u"C:\\bench.bin")) {
        return 0;
    }
    MSG msg;
    // Messages are dispatched until a callback sets ended, or until GetMessageW returns 0 or less;
    // in that case ok stays false and the result is 0.
    while (!done.ended && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        DispatchMessageW(&msg);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return done.ok ? static_cast<double>(kBodySize) / seconds : 0;
}

}  // namespace

int main() {
    // A machine root of its own under the build tree, removed at the end.
    std::string pattern = std::string(KQ_BENCH_ROOTS_DIR) + "/bench-XXXXXX";
    std::filesystem::create_directories(KQ_BENCH_ROOTS_DIR);
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::filesystem::create_directories(pattern + "/drives/c");
    setenv("KQ_MACHINE_ROOT", pattern.c_str(), 1);
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    compat::testing::HttpServer server;
    compat::testing::HttpReply reply;
    reply.generated_size = kBodySize;
    reply.piece_size = 256 * 1024;
    server.route("/body", reply);
    std::string url = server.url("/body");
    double best_ours = 0, best_reference = 0;
    for (int round = 0; round < kRounds; ++round) {
        best_reference =
            std::max(best_reference, curl_fetch_to_file(url, pattern + "/curl.bin", kBodySize));
        best_ours = std::max(best_ours, ours(url));
    }
    // A failed reference gives a ratio of 0, not a division by zero.
    double ratio = best_reference > 0 ? best_ours / best_reference : 0;
    std::printf("%-22s ours %8.1f MiB/s  reference %8.1f MiB/s  ratio %5.2f  target >= 0.50%s\n",
                "asyn_http_file", best_ours / (1 << 20), best_reference / (1 << 20), ratio,
                ratio >= 0.5 ? "" : "  MISS");
    // Both sides are reported in MiB/s, and the measure counts as valid only when the reference
    // produced a rate.
    bench_ratio("winlib", "asyn_http_file_MiBps", best_ours / (1 << 20), best_reference / (1 << 20),
                ratio, ">=0.50", best_reference > 0);
    WSACleanup();
    std::filesystem::remove_all(pattern);
    return 0;
}
