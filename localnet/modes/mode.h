// A mode of the localnet program: one service (or set of services) that runs
// until the program is asked to stop. Each mode file registers itself with
// LOCALNET_MODE, so adding a service never edits another file.
#pragma once

#include <atomic>

namespace localnet {

struct Mode {
    const char *name;
    const char *usage;
    int (*run)(int argc, char **argv);  // arguments after the mode name
};

bool register_mode(const Mode &mode);

// Set by SIGINT and SIGTERM; modes poll it.
extern std::atomic<bool> g_stop;

}  // namespace localnet

#define LOCALNET_MODE(ident, name, usage, fn) \
    static const bool ident##_registered = ::localnet::register_mode({name, usage, fn})
