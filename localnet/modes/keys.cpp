// localnet keys [--port P] [--seed S] [--fault NAME]: the content key
// server (port 12345 unless given; 0 picks a free one). Prints
// "keys 127.0.0.1:P" once it listens, then one line per request.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "localnet/lib/key_server.h"
#include "localnet/modes/mode.h"

namespace {

int run(int argc, char **argv) {
    // The port is kept as a long, so the range check below sees the value before the cast to
    // uint16_t. For example, 70000 is refused instead of wrapping to 4464.
    long port = localnet::keys::kDefaultPort;
    uint64_t seed = 1;
    localnet::keys::Fault fault = localnet::keys::Fault::none;
    // Flags are read in pairs, and any flag not named here is skipped without a message.
    for (int i = 0; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--port") == 0) {
            port = strtol(argv[i + 1], nullptr, 10);
        } else if (strcmp(argv[i], "--seed") == 0) {
            seed = strtoull(argv[i + 1], nullptr, 10);
        } else if (strcmp(argv[i], "--fault") == 0) {
            // fault_named gives an empty result for a name it does not know, and that stops the
            // program with exit code 2.
            auto f = localnet::keys::fault_named(argv[i + 1]);
            if (!f) {
                fprintf(stderr, "unknown fault %s\n", argv[i + 1]);
                return 2;
            }
            fault = *f;
        }
    }
    if (port < 0 || port > 65535) {
        fprintf(stderr, "bad port\n");
        return 2;
    }
    localnet::keys::KeyServer server(seed, fault);
    std::string error;
    if (!server.start((uint16_t)port, &error)) {
        fprintf(stderr, "keys: %s\n", error.c_str());
        return 1;
    }
    printf("keys 127.0.0.1:%u\n", server.port());
    fflush(stdout);
    // shown counts the requests already printed. Every 100 ms the list is read again and only
    // entries past shown are printed, so each request gives one line.
    size_t shown = 0;
    while (!localnet::g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto reqs = server.requests();
        for (; shown < reqs.size(); shown++) {
            const auto &r = reqs[shown];
            // A failed request adds " error=" and its text. A good one fills both %s with empty
            // strings.
            printf("request ok=%d bytes=%zu ranges=%zu%s%s\n", r.ok ? 1 : 0, r.bytes,
                   r.request.ranges.size(), r.ok ? "" : " error=", r.error.c_str());
        }
        fflush(stdout);
    }
    server.stop();
    return 0;
}

}  // namespace

LOCALNET_MODE(keys, "keys", "[--port P] [--seed S] [--fault NAME]  content key server", run);
