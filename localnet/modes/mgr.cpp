// localnet mgr [--record FILE] [--login-result N]: the naming server and a
// gateway that logs every node in (answering each login with result N, 0
// unless given), lets it start its services and answers its pings. Prints
// "naming 127.0.0.1:P" and "gateway 127.0.0.1:G" once both listen.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "localnet/lib/mgr_gateway.h"
#include "localnet/lib/mgr_naming.h"
#include "localnet/modes/mode.h"

namespace {

using namespace localnet::mgr;

// The script's fixed login answer.
constexpr uint64_t kLoginKey = 0x1122334455667788ull;
const Bytes kStorageKey = {0x53, 0x54, 0x4f, 0x52, 0x41, 0x47, 0x45, 0x2d,
                           0x4b, 0x45, 0x59, 0x2d, 0x30, 0x30, 0x30, 0x31};
const Bytes kZephId = {0x59, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr auto kPoll = std::chrono::milliseconds(500);

// One Recorder is shared by the naming callback and every serve thread. The mutex keeps lines
// whole, and each line is flushed at once.
class Recorder {
  public:
    explicit Recorder(const char *path) : out_(path, std::ios::app) {}
    bool ok() const { return out_.good(); }
    void line(const std::string &s) {
        std::lock_guard<std::mutex> lock(mu_);
        out_ << s << '\n';
        out_.flush();
    }

  private:
    std::mutex mu_;
    std::ofstream out_;
};

// serve runs on its own thread for each accepted connection. It records the login first, then
// always answers with message 2 carrying fields 1..5: the fixed id, the login key, the value 1,
// the chosen login result and the storage key. After that it records every decoded message.
void serve(std::unique_ptr<GatewayConnection> conn, int number, Recorder *rec,
           uint16_t login_result) {
    std::string tag = "gateway conn=" + std::to_string(number) + " ";
    rec->line(tag + describe(conn->login()));
    conn->send(2,
               {bytes(1, kZephId), u64(2, kLoginKey), u8(3, 1), u16(4, login_result),
                bytes(5, kStorageKey)},
               false);
    // The loop ends on stop or when the connection closes. next waits at most 500 ms, so the stop
    // flag is checked at least that often.
    while (!localnet::g_stop && conn->open()) {
        auto m = conn->next(kPoll);
        if (!m) {
            continue;  // quiet, or a frame that did not decode
        }
        rec->line(tag + describe(*m));
        // Message 3 gets message 4 back with the fixed id. Every other message is only recorded.
        if (m->id == 3) {
            conn->send(4, {bytes(1, kZephId)}, true);
        }
    }
}

int run(int argc, char **argv) {
    const char *record_path = "localnet-mgr.log";
    uint16_t login_result = 0;
    for (int i = 0; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--record") == 0) {
            record_path = argv[i + 1];
        } else if (strcmp(argv[i], "--login-result") == 0) {
            // The cast wraps, so for example 65537 becomes login result 1.
            login_result = static_cast<uint16_t>(strtoul(argv[i + 1], nullptr, 10));
        }
    }
    Recorder rec(record_path);
    if (!rec.ok()) {
        fprintf(stderr, "cannot open %s\n", record_path);
        return 1;
    }
    std::string error;
    Gateway gateway;
    // The gateway must listen first, because the naming answer below carries its port.
    if (!gateway.start(&error)) {
        fprintf(stderr, "gateway: %s\n", error.c_str());
        return 1;
    }
    NamingServer naming(NamingAnswer{"127.0.0.1", gateway.port(), kZephId});
    naming.on_request([&rec](const NamingRequest &r) {
        rec.line(std::string("naming ") + (r.tcp ? "tcp " : "udp ") + describe(r.message));
    });
    if (!naming.start(&error)) {
        fprintf(stderr, "naming: %s\n", error.c_str());
        return 1;
    }
    printf("naming 127.0.0.1:%u\ngateway 127.0.0.1:%u\n", naming.port(), gateway.port());
    fflush(stdout);

    std::vector<std::thread> threads;
    int number = 0;
    // accept waits at most 500 ms, so the loop sees the stop flag. Connections are numbered from 1
    // in accept order.
    while (!localnet::g_stop) {
        auto conn = gateway.accept(kPoll);
        if (conn) {
            threads.emplace_back(serve, std::move(conn), ++number, &rec, login_result);
        }
    }
    // Each serve loop ends within about one poll after stop is set, so these joins finish.
    for (std::thread &t : threads) {
        t.join();
    }
    // The naming server is stopped only after every gateway connection thread has ended.
    naming.stop();
    return 0;
}

}  // namespace

LOCALNET_MODE(mgr, "mgr", "[--record FILE] [--login-result N]  naming server and gateway", run);
