// localnet http --file PATH:SEED:SIZE[:FAULT]...: an HTTP origin serving
// generated contents (localnet's fixture bytes) at the given paths, with
// HEAD, Range GETs and kept-alive connections. FAULT: "shifted" (every
// Content-Range and its bytes one block of 256 KiB further) or "close" (no
// kept-alive connections). Prints "http 127.0.0.1:P", at its end
// "connections N".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "http_server.h"
#include "localnet/lib/fixture_bytes.h"
#include "localnet/modes/mode.h"

namespace {

int run_http(int argc, char **argv) {
    compat::testing::HttpServer server;
    for (int i = 0; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--file") != 0) {
            fprintf(stderr, "http: unknown argument %s\n", argv[i]);
            return 2;
        }
        const std::string v = argv[i + 1];
        const size_t a = v.find(':');
        const size_t b = a == std::string::npos ? a : v.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos || v[0] != '/') {
            fprintf(stderr, "http: --file wants PATH:SEED:SIZE[:FAULT]\n");
            return 2;
        }
        const size_t c = v.find(':', b + 1);
        const uint64_t seed = strtoull(v.c_str() + a + 1, nullptr, 10);
        compat::testing::HttpReply reply;
        reply.serve_file = true;
        reply.keep_alive = true;
        reply.generated_size = strtoull(v.c_str() + b + 1, nullptr, 10);
        reply.source = [seed](uint64_t offset, size_t size) {
            std::string out(size, '\0');
            localnet::fixture_fill(seed, offset, reinterpret_cast<uint8_t *>(out.data()), size);
            return out;
        };
        const std::string fault = c == std::string::npos ? "" : v.substr(c + 1);
        if (fault == "shifted") {
            reply.range_shift = 0x40000;
        } else if (fault == "close") {
            reply.keep_alive = false;
        } else if (!fault.empty()) {
            fprintf(stderr, "http: unknown fault %s\n", fault.c_str());
            return 2;
        }
        server.route(v.substr(0, a), reply);
    }
    printf("http 127.0.0.1:%u\n", server.port());
    fflush(stdout);
    while (!localnet::g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    printf("connections %zu\n", server.connection_count());
    fflush(stdout);
    return 0;
}

}  // namespace

LOCALNET_MODE(http, "http", "--file PATH:SEED:SIZE[:shifted|close]...", run_http);
