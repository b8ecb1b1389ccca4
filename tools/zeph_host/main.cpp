// zeph_host LIBRARY CFG_DIR DATA_DIR SECONDS: loads the node library by
// path as the client does, starts the node and prints what it does until
// SECONDS have passed or Ctrl-C, then stops it cleanly.
// zeph_host LIBRARY CFG_DIR DATA_DIR --commands: the same library driven by
// line commands (see README.md).
#include <cJSON.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host_commands.h"
#include "host_platform.h"
#include "zeph_lib.h"

// Atomic because it is written by the callback given to host_on_interrupt and read by the polling
// loop in main, which may run on different threads.
static std::atomic<bool> g_stop{false};

static void on_interrupt() {
    g_stop = true;
}

// Pretty-prints the client info when it parses as JSON and prints the raw text otherwise. The
// library's string goes back through zeph_free_clientinfo, while cJSON's printout is released with
// free.
static void print_clientinfo(const zeph_lib &lib) {
    char *text = nullptr;
    int rc = lib.zeph_get_clientinfo(&text);
    if (rc != 0) {
        printf("client info: not available (%d)\n", rc);
        return;
    }
    cJSON *doc = cJSON_Parse(text);
    // When parsing fails, doc is null, no pretty copy is made and the raw text is printed;
    // cJSON_Delete on null does nothing.
    char *pretty = doc != nullptr ? cJSON_Print(doc) : nullptr;
    printf("client info:\n%s\n", pretty != nullptr ? pretty : text);
    free(pretty);
    cJSON_Delete(doc);
    lib.zeph_free_clientinfo(text);
}

int main(int argc, char **argv) {
    host_raw_stdio();
    // Anything other than exactly four arguments prints the usage and exits with 2, before any
    // library is loaded.
    if (argc != 5) {
        fprintf(stderr, "usage: zeph_host LIBRARY CFG_DIR DATA_DIR SECONDS|--commands\n");
        return 2;
    }
    const char *cfg = argv[2];
    const char *data = argv[3];
    // In command mode host_run_commands drives the loaded library for the rest of the run, and its
    // result becomes the exit code; the timed road below is never reached.
    if (strcmp(argv[4], "--commands") == 0) {
        host_ignore_broken_pipe();
        zeph_lib lib;
        std::string error;
        if (!zeph_lib_load(argv[1], &lib, &error)) {
            fprintf(stderr, "cannot load %s: %s\n", argv[1], error.c_str());
            return 1;
        }
        return host_run_commands(lib, cfg, data);
    }
    // atoi gives 0 for text that is not a number, so a bad SECONDS makes the loop end at once and
    // the node goes straight to stop and uninit.
    int seconds = atoi(argv[4]);
    host_on_interrupt(on_interrupt);
    // Line buffering lets each state line show as soon as it is printed, even when stdout is a
    // pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    zeph_lib lib;
    std::string error;
    if (!zeph_lib_load(argv[1], &lib, &error)) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    printf("loaded %s (%d exports)\n", argv[1], zeph_lib_export_count());
    lib.zeph_client_set_user_id(1001);
    // Product 210, both folders with their lengths, and 1ull << 30 = 1073741824 bytes of space. A
    // nonzero result exits with 1 before start is ever called.
    int rc = lib.zeph_client_init(210, cfg, (int32_t)strlen(cfg), data, (int32_t)strlen(data),
                                  1ull << 30);
    printf("init (product 210, user 1001, 1 GiB): %d\n", rc);
    if (rc != 0) {
        return 1;
    }
    char path[1024] = {};
    // The buffer is zeroed and the call is given one byte less than its size, so the last byte
    // always stays 0 and the path prints as a terminated string.
    lib.zeph_client_get_data_path(path, sizeof path - 1);
    printf("data folder: %s\n", path);
    printf("start: %d\n", lib.zeph_client_start());

    // -100 can never come from the loop, because a failed query becomes -1, so the first pass
    // always prints a line.
    int32_t last = -100;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!g_stop && std::chrono::steady_clock::now() < end) {
        int32_t state = -1;
        int32_t code = 0;
        int got = lib.zeph_client_get_state(&state, &code);
        // A failed query is shown as state -1, which zeph_state_name prints with its default text.
        if (got != 0) {
            state = -1;
        }
        // The loop polls every 100 ms but prints only when the state differs from the last one
        // printed.
        if (state != last) {
            printf("state %d (%s), code %d, running %d\n", state, zeph_state_name(state), code,
                   lib.zeph_client_get_status());
            // State 2 is "logged in". The ID is printed as ZEPH_ID_LEN hex bytes, and bytes the
            // call leaves unwritten print as 00.
            if (state == 2) {
                unsigned char id[ZEPH_ID_LEN] = {};
                lib.zeph_client_get_zephid((char *)id, sizeof id);
                printf("zeph id: ");
                for (unsigned char b : id) {
                    printf("%02x", b);
                }
                printf("\n");
                print_clientinfo(lib);
            }
            last = state;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    uint64_t quota = 0;
    uint64_t used = 0;
    // Space is read after the loop ends but before stop, while the node is still running.
    rc = lib.zeph_client_get_current_space(&quota, &used);
    if (rc == 0) {
        printf("space: quota %llu, used %llu\n", (unsigned long long)quota,
               (unsigned long long)used);
    } else {
        printf("space: not known yet (%d: no cache store answered)\n", rc);
    }
    printf("stop: %d\n", lib.zeph_client_stop());
    printf("uninit: %d\n", lib.zeph_client_uninit());
    // Kept loaded, as the client keeps it: the logger lives as long as the
    // library and is not torn down by uninit.
    return 0;
}
