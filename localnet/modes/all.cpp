// localnet all [--fixed-ports] [--login-result N] [--key-seed N]: every
// operator service in one process on 127.0.0.1, driven by JSON lines on
// stdin, answering and reporting in JSON lines on stdout. The protocol is
// described in localnet/README.md; keep the two together. The services, the
// commands and the events are in all/; this file reads the control channel.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "localnet/modes/all/all.h"
#include "localnet/modes/mode.h"

namespace {

using namespace localnet::all;

int run(int argc, char **argv) {
    Options options;
    for (int i = 0; i < argc; i++) {
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(argv[i], "--fixed-ports") == 0) {
            options.fixed_ports = true;
        } else if (strcmp(argv[i], "--login-result") == 0 && next != nullptr) {
            options.login_result = (uint16_t)strtoul(next, nullptr, 10);
            i++;
        } else if (strcmp(argv[i], "--key-seed") == 0 && next != nullptr) {
            options.key_seed = strtoull(next, nullptr, 10);
            i++;
        } else {
            fprintf(stderr, "all: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    All all(options);
    std::string error;
    if (!all.start(&error)) {
        fprintf(stderr, "all: %s\n", error.c_str());
        return 1;
    }
    std::string pending;
    bool quit = false, skipping = false;
    char buf[65536];
    while (!quit && !localnet::g_stop) {
        pollfd p = {0, POLLIN, 0};
        if (::poll(&p, 1, (int)kSlice.count()) <= 0) {
            continue;
        }
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) {
            break;  // the driver went: stop as if asked
        }
        pending.append(buf, (size_t)n);
        size_t nl;
        while (!quit && (nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (skipping) {
                skipping = false;  // the end of an overlong line
                continue;
            }
            if (line.find_first_not_of(" \t\r") == std::string::npos) {
                continue;
            }
            if (line == "quit" || line == "quit\r") {
                quit = true;  // the bare word, as the other modes take it
                break;
            }
            emit(all.handle(line, &quit));
        }
        if (pending.size() > kMaxLine) {
            pending.clear();
            skipping = true;
            cJSON *reply = cJSON_CreateObject();
            cJSON_AddStringToObject(reply, "cmd", "?");
            cJSON_AddFalseToObject(reply, "ok");
            cJSON_AddStringToObject(reply, "error", "line longer than 1 MiB");
            emit(reply);
        }
    }
    all.stop();
    return 0;
}

}  // namespace

LOCALNET_MODE(all, "all", "[--fixed-ports] [--login-result N] [--key-seed N]  every service", run);
