// InternetReadFile of a 256 MiB loopback body against curl_easy writing the
// same body to memory. Both copy each piece out of curl once; the target is at
// least 0.8 of the reference's throughput.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "http_server.h"
#include "kqwin32/windows.h"

#include "../bench_ratio.h"

namespace {

// 256 MiB is 268435456 bytes; a side's rate counts only when exactly that many arrive.
constexpr uint64_t kBodySize = 256ull << 20;
constexpr DWORD kPiece = 4096;  // the programs read 4096-byte pieces
// Each side runs kRounds times and keeps its best rate.
constexpr int kRounds = 3;

using Clock = std::chrono::steady_clock;

// Bytes per second, or 0 when the body did not arrive whole.
double ours(const std::string &url) {
    // The clock starts after the session opens, so it covers opening the URL and every read.
    HINTERNET session = InternetOpenW(u"bench", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    auto start = Clock::now();
    HINTERNET request = InternetOpenUrlW(session, compat::to_utf16(url).c_str(), nullptr, 0,
                                         INTERNET_FLAG_RELOAD, 0);
    uint64_t total = 0;
    std::vector<char> buffer(kPiece);
    DWORD got = 0;
    // Reads until a call fails or returns 0 bytes at the end of the body; a null request skips the
    // loop, leaving total 0 and a rate of 0.
    while (request != nullptr && InternetReadFile(request, buffer.data(), kPiece, &got) &&
           got > 0) {
        total += got;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    InternetCloseHandle(request);
    InternetCloseHandle(session);
    return total == kBodySize ? static_cast<double>(total) / seconds : 0;
}

struct Sink {
    // One piece of scratch that every copy overwrites, so the reference copies each 4096 bytes
    // once, as ours does into buffer.
    std::vector<char> scratch = std::vector<char>(kPiece);
    uint64_t total = 0;
};

size_t write_to_memory(char *data, size_t size, size_t count, void *user) {
    auto *sink = static_cast<Sink *>(user);
    size_t n = size * count;
    // E.g. n = 10000 copies 4096, 4096, then 1808 bytes.
    for (size_t at = 0; at < n; at += kPiece) {
        std::memcpy(sink->scratch.data(), data + at, std::min<size_t>(kPiece, n - at));
    }
    sink->total += n;
    // Returning n tells curl every byte was taken; any other count would abort the transfer.
    return n;
}

double reference(const std::string &url) {
    CURL *easy = curl_easy_init();
    Sink sink;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // An empty proxy string keeps curl off any proxy set in the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_to_memory);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    auto start = Clock::now();
    CURLcode rc = curl_easy_perform(easy);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    curl_easy_cleanup(easy);
    return rc == CURLE_OK && sink.total == kBodySize ? static_cast<double>(sink.total) / seconds
                                                     : 0;
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    compat::testing::HttpServer server;
    compat::testing::HttpReply reply;
    reply.generated_size = kBodySize;
    reply.piece_size = 256 * 1024;
    server.route("/body", reply);
    std::string url = server.url("/body");
    double best_ours = 0, best_reference = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The reference goes first in each round; the rounds alternate the two sides against the
        // same server.
        best_reference = std::max(best_reference, reference(url));
        best_ours = std::max(best_ours, ours(url));
    }
    // 0 when the reference gave no rate, which is also what the last argument to bench_ratio
    // passes.
    double ratio = best_reference > 0 ? best_ours / best_reference : 0;
    std::printf("%-22s ours %8.1f MiB/s  reference %8.1f MiB/s  ratio %5.2f  target >= 0.80%s\n",
                "InternetReadFile", best_ours / (1 << 20), best_reference / (1 << 20), ratio,
                ratio >= 0.8 ? "" : "  MISS");
    bench_ratio("compat", "InternetReadFile_MiBps", best_ours / (1 << 20),
                best_reference / (1 << 20), ratio, ">=0.80", best_reference > 0);
    return 0;
}
