// localnet MODE [arguments]: runs one group of loopback services.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "localnet/modes/mode.h"

namespace localnet {

// Set by the signal handler; atomic so other threads see the store.
std::atomic<bool> g_stop{false};

// A function-local static, so modes registering during static initialization in other files find
// the list already built.
static std::vector<Mode> &modes() {
    static std::vector<Mode> list;
    return list;
}

bool register_mode(const Mode &mode) {
    modes().push_back(mode);
    return true;
}

}  // namespace localnet

static void on_signal(int) {
    // Only sets the flag; once the handler is installed these signals no longer end the process by
    // themselves.
    localnet::g_stop = true;
}

static int usage() {
    fprintf(stderr, "usage: localnet MODE [arguments]\nmodes:\n");
    for (const localnet::Mode &m : localnet::modes()) {
        fprintf(stderr, "  %s %s\n", m.name, m.usage);
    }
    return 2;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        return usage();
    }
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // The first mode named argv[1] runs with the arguments after the name; an unknown mode prints
    // the usage and returns 2.
    for (const localnet::Mode &m : localnet::modes()) {
        if (strcmp(m.name, argv[1]) == 0) {
            return m.run(argc - 2, argv + 2);
        }
    }
    return usage();
}
