// localnet hub [--seed PEERID:PORT]...: the resource hub; every content's
// query is answered with these seeds. Prints "hub 127.0.0.1:H".
//
// localnet seed --id PEERID --content GCIDHEX:SEED:SIZE [--block-size N]
//               [--bad-block OFFSET]...: a seed peer serving generated
// contents; a bad block always comes with a flipped byte. Prints
// "seed 127.0.0.1:P", and at its end "data N" (the data bytes it sent).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "localnet/lib/phub_server.h"
#include "localnet/lib/seed_peer.h"
#include "localnet/modes/mode.h"

namespace {

constexpr auto kPoll = std::chrono::milliseconds(100);

// Each pair of hex digits becomes one byte, so an odd length is rejected. The end check rejects a
// pair strtol cannot read whole: for "0g", end stops at 'g'. An empty string succeeds with no
// bytes.
bool hex_bytes(const std::string &hex, std::vector<uint8_t> *out) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char *end = nullptr;
        std::string two = hex.substr(i, 2);
        long v = strtol(two.c_str(), &end, 16);
        if (end == nullptr || *end != '\0') {
            return false;
        }
        out->push_back((uint8_t)v);
    }
    return true;
}

// This polls the stop flag every 100 ms, so a mode notices SIGINT or SIGTERM within about that
// long.
void wait_for_stop() {
    while (!localnet::g_stop) {
        std::this_thread::sleep_for(kPoll);
    }
}

int run_hub(int argc, char **argv) {
    std::vector<localnet::phub::Peer> peers;
    // Arguments are read in pairs. A last lone argument is ignored.
    for (int i = 0; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--seed") != 0) {
            fprintf(stderr, "hub: unknown argument %s\n", argv[i]);
            return 2;
        }
        std::string v = argv[i + 1];
        // The last colon must sit at index 16, so the id is exactly 16 characters. For example,
        // "ABCDEFGHIJKLMNOP:7000" gives that id and port 7000. atoi gives 0 for a non-number, and
        // the port has no range check.
        size_t colon = v.rfind(':');
        if (colon != 16) {
            fprintf(stderr, "hub: --seed wants a 16-character id and a port\n");
            return 2;
        }
        localnet::phub::Peer p;
        p.peer_id = v.substr(0, colon);
        p.tcp_port = (uint16_t)atoi(v.c_str() + colon + 1);
        peers.push_back(p);
    }
    localnet::phub::HubServer hub;
    hub.set_default_peers(peers);
    std::string error;
    if (!hub.start(&error)) {
        fprintf(stderr, "hub: %s\n", error.c_str());
        return 1;
    }
    printf("hub 127.0.0.1:%u\n", hub.port());
    fflush(stdout);
    wait_for_stop();
    hub.stop();
    return 0;
}

int run_seed(int argc, char **argv) {
    // This id is used when no --id is given.
    std::string id = "LOCALNETSEED0001";
    localnet::seed::Faults faults;
    std::vector<std::pair<std::vector<uint8_t>, localnet::seed::Content>> contents;
    // Unlike hub, seed takes its flags in any order and repeats them. Each --bad-block adds one
    // offset, and each --content adds one content.
    for (int i = 0; i + 1 < argc; i += 2) {
        std::string key = argv[i], v = argv[i + 1];
        if (key == "--id") {
            id = v;
        } else if (key == "--block-size") {
            faults.block_size = strtoull(v.c_str(), nullptr, 10);
        } else if (key == "--bad-block") {
            faults.bad_blocks.insert(strtoull(v.c_str(), nullptr, 10));
        } else if (key == "--content") {
            // a is the first colon and b the second. strtoull reads the seed and the size from
            // just after each colon and stops at the next non-digit. For example, "<40
            // hex>:5:1048576" gives seed 5 and size 1048576.
            size_t a = v.find(':'), b = v.find(':', a + 1);
            std::vector<uint8_t> gcid;
            if (a == std::string::npos || b == std::string::npos ||
                !hex_bytes(v.substr(0, a), &gcid) || gcid.size() != 20) {
                fprintf(stderr, "seed: --content wants GCIDHEX:SEED:SIZE\n");
                return 2;
            }
            localnet::seed::Content c;
            c.seed = strtoull(v.c_str() + a + 1, nullptr, 10);
            c.size = strtoull(v.c_str() + b + 1, nullptr, 10);
            contents.push_back({gcid, c});
        } else {
            fprintf(stderr, "seed: unknown argument %s\n", key.c_str());
            return 2;
        }
    }
    // Contents are all added before start, which comes after the argument loop.
    localnet::seed::SeedServer seed(id, faults);
    for (auto &c : contents) {
        seed.add_content(c.first, c.second);
    }
    std::string error;
    if (!seed.start(&error)) {
        fprintf(stderr, "seed: %s\n", error.c_str());
        return 1;
    }
    printf("seed 127.0.0.1:%u\n", seed.port());
    fflush(stdout);
    wait_for_stop();
    seed.stop();
    // The byte count is read after stop(), once the serving loop has ended.
    printf("data %llu\n", (unsigned long long)seed.data_bytes_sent());
    return 0;
}

}  // namespace

LOCALNET_MODE(hub, "hub", "[--seed PEERID:PORT]...", run_hub);
LOCALNET_MODE(seed, "seed",
              "--id PEERID --content GCIDHEX:SEED:SIZE [--block-size N] [--bad-block OFFSET]...",
              run_seed);
