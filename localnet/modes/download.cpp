// localnet download --port P --gcid HEX --size N --seed S [--key-port K]
//   [--plain] [--unit U] [--request B] [--window W] [--count C] [--ramp-ms M]
//   [--version V] [--p2p-id I] [--skip-keys] [--timeout-ms T] [--offset O]
//   [--length L] [--line-up 1] [--fault NAME]
// With --fault the connection sends one bad command after the interested
// answer and counts as served when the node closes it.
// Downloads a fixture content from a node's upload side over C connections
// (started M ms apart) and checks every byte. One JSON line per connection
// ({"event":"done","cid":"i","ok":...}) and a closing {"event":"summary"}.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "localnet/lib/downloader.h"
#include "localnet/modes/mode.h"

namespace {

using localnet::peer::Bytes;

Bytes from_hex(const char *s) {
    Bytes b;
    for (size_t i = 0; s[i] != 0 && s[i + 1] != 0; i += 2) {
        char two[3] = {s[i], s[i + 1], 0};
        b.push_back((uint8_t)strtoul(two, nullptr, 16));
    }
    return b;
}

std::string escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += (c >= 32 && c < 127) ? c : '?';
    }
    return out;
}

int run(int argc, char **argv) {
    localnet::peer::Options o;
    uint32_t count = 1, ramp_ms = 0;
    bool line_up = false;
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : "";
        if (strcmp(a, "--plain") == 0) {
            o.handshake.encryption = 0;
            continue;
        }
        if (strcmp(a, "--skip-keys") == 0) {
            o.skip_keys = true;
            continue;
        }
        i++;
        if (strcmp(a, "--port") == 0) {
            o.port = (uint16_t)strtoul(v, nullptr, 10);
        } else if (strcmp(a, "--gcid") == 0) {
            o.handshake.gcid = from_hex(v);
        } else if (strcmp(a, "--size") == 0) {
            o.handshake.file_size = strtoull(v, nullptr, 10);
        } else if (strcmp(a, "--seed") == 0) {
            o.seed = strtoull(v, nullptr, 10);
        } else if (strcmp(a, "--key-port") == 0) {
            o.key_port = (uint16_t)strtoul(v, nullptr, 10);
        } else if (strcmp(a, "--unit") == 0) {
            o.unit = (uint32_t)strtoul(v, nullptr, 10);
        } else if (strcmp(a, "--request") == 0) {
            o.request_bytes = strtoull(v, nullptr, 10);
        } else if (strcmp(a, "--window") == 0) {
            o.window = strtoull(v, nullptr, 10);
        } else if (strcmp(a, "--offset") == 0) {
            o.offset = strtoull(v, nullptr, 10);
        } else if (strcmp(a, "--length") == 0) {
            o.length = strtoull(v, nullptr, 10);
        } else if (strcmp(a, "--line-up") == 0) {
            line_up = strcmp(v, "1") == 0;
        } else if (strcmp(a, "--fault") == 0) {
            o.fault = v;
        } else if (strcmp(a, "--count") == 0) {
            count = (uint32_t)strtoul(v, nullptr, 10);
        } else if (strcmp(a, "--ramp-ms") == 0) {
            ramp_ms = (uint32_t)strtoul(v, nullptr, 10);
        } else if (strcmp(a, "--version") == 0) {
            o.handshake.version = (uint32_t)strtoul(v, nullptr, 10);
        } else if (strcmp(a, "--p2p-id") == 0) {
            o.handshake.p2p_id = strtoull(v, nullptr, 10);
        } else if (strcmp(a, "--timeout-ms") == 0) {
            o.timeout_ms = (int)strtol(v, nullptr, 10);
        }
    }
    if (o.port == 0 || o.handshake.gcid.size() != 20 || count == 0 || count > 4096) {
        fprintf(stderr, "download: --port, --gcid (40 hex) and a count of 1..4096\n");
        return 2;
    }
    // With --line-up 1 every connection waits, after its handshake answer,
    // until all have theirs (at most a minute), so they all exist at once.
    std::mutex gate_lock;
    std::condition_variable gate;
    uint32_t answered = 0;
    if (line_up) {
        o.on_answered = [&] {
            std::unique_lock<std::mutex> g(gate_lock);
            answered++;
            gate.notify_all();
            gate.wait_for(g, std::chrono::seconds(60), [&] { return answered >= count; });
        };
    }
    std::mutex out_lock;
    uint32_t served = 0, refused = 0, failed = 0;
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < count && !localnet::g_stop; i++) {
        threads.emplace_back([&, i] {
            localnet::peer::Options mine = o;
            char id[17];
            snprintf(id, sizeof id, "LOCALNETDL%06u", i);
            mine.handshake.peer_id = id;
            mine.handshake.p2p_id = o.handshake.p2p_id + i;
            localnet::peer::Result r = localnet::peer::download(mine);
            std::lock_guard<std::mutex> g(out_lock);
            if (r.ok) {
                served++;
            } else if (r.error.rfind("refused", 0) == 0) {
                refused++;
            } else {
                failed++;
            }
            printf(
                "{\"event\":\"done\",\"cid\":\"%u\",\"ok\":%s,\"result\":%u,\"encryption\":%u,"
                "\"bytes\":%llu,\"pieces\":%u,\"max_gap_ms\":%u,\"error\":\"%s\"}\n",
                i, r.ok ? "true" : "false", (unsigned)r.answer.result,
                (unsigned)r.answer.encryption, (unsigned long long)r.bytes, r.pieces, r.max_gap_ms,
                escape(r.error).c_str());
            fflush(stdout);
        });
        if (ramp_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ramp_ms));
        }
    }
    for (std::thread &t : threads) {
        t.join();
    }
    printf("{\"event\":\"summary\",\"served\":%u,\"refused\":%u,\"failed\":%u}\n", served, refused,
           failed);
    fflush(stdout);
    return failed == 0 ? 0 : 1;
}

}  // namespace

LOCALNET_MODE(download, "download", "--port P --gcid HEX --size N --seed S [...]  peer downloader",
              run);
