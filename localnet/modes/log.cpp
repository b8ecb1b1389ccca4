// localnet log [--port P] [--mode answer|close|silent|big|slow] [--record FILE]:
// the log server (port 80 unless given). Prints "log 127.0.0.1:P" once it
// listens and appends every request to the record file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "localnet/lib/log_server.h"
#include "localnet/modes/mode.h"

namespace {

using localnet::log::Mode;

// This is a linear lookup by exact name. On an unknown name *out is left untouched and false is
// returned.
bool parse_mode(const char *text, Mode *out) {
    static const struct {
        const char *name;
        Mode mode;
    } modes[] = {{"answer", Mode::Answer},
                 {"close", Mode::CloseWithoutAnswer},
                 {"silent", Mode::NeverAnswer},
                 {"big", Mode::BigBody},
                 {"slow", Mode::Slow}};
    for (const auto &m : modes) {
        if (strcmp(m.name, text) == 0) {
            *out = m.mode;
            return true;
        }
    }
    return false;
}

int run(int argc, char **argv) {
    localnet::log::Options options;
    options.port = 80;
    const char *record_path = "localnet-log.log";
    for (int i = 0; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--port") == 0) {
            // atoi has no range check, and the cast wraps. For example, 65616 becomes port 80, and
            // a non-number gives 0.
            options.port = static_cast<uint16_t>(atoi(argv[i + 1]));
        } else if (strcmp(argv[i], "--record") == 0) {
            record_path = argv[i + 1];
        } else if (strcmp(argv[i], "--mode") != 0 || !parse_mode(argv[i + 1], &options.mode)) {
            fprintf(stderr, "unknown argument %s %s\n", argv[i], argv[i + 1]);
            return 2;
        }
    }
    // The record is opened for appending, so lines from earlier runs are kept.
    std::ofstream record(record_path, std::ios::app);
    if (!record) {
        fprintf(stderr, "cannot open %s\n", record_path);
        return 1;
    }
    // The lock keeps each record entry whole if callbacks run on more than one thread.
    std::mutex record_mu;
    localnet::log::LogServer server(options);
    server.on_request([&](const localnet::log::Request &r) {
        std::lock_guard<std::mutex> lock(record_mu);
        // No separator is written after the body, so where one entry ends depends on the request's
        // own bytes.
        record << "conn=" << r.connection << " " << r.request_line << " body=" << r.body;
        // The file is flushed after each request, so it is current while the server runs, not only
        // at exit.
        record.flush();
    });
    std::string error;
    if (!server.start(&error)) {
        fprintf(stderr, "log: %s\n", error.c_str());
        return 1;
    }
    printf("log 127.0.0.1:%u\n", server.port());
    fflush(stdout);
    while (!localnet::g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    server.stop();
    return 0;
}

}  // namespace

LOCALNET_MODE(log, "log", "[--port P] [--mode answer|close|silent|big|slow] [--record FILE]", run);
