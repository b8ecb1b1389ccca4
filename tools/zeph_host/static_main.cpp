// zeph_host_static CFG_DIR DATA_DIR [--clock-scale N]: the line-command host
// with the node linked in rather than loaded, so a test can run the node's
// millisecond clock N times faster (timers, saves and pings all follow it).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_commands.h"
#include "host_platform.h"
#include "platform/vx_time.h"
#include "zeph_lib.h"

namespace {

// start + (real - start) * scale: monotonic like the real clock it reads.
// Both are set before any node thread starts.
uint64_t g_clock_start = 0;
uint64_t g_clock_scale = 1;

uint64_t real_ms() {
    return host_monotonic_ms();
}

int scaled_ms(uint64_t *ms) {
    *ms = g_clock_start + (real_ms() - g_clock_start) * g_clock_scale;
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    host_raw_stdio();
    if (argc == 5 && strcmp(argv[3], "--clock-scale") == 0) {
        char *end = nullptr;
        g_clock_scale = strtoull(argv[4], &end, 10);
        if (*end != '\0') {
            g_clock_scale = 0;
        }
    }
    if ((argc != 3 && argc != 5) || g_clock_scale == 0 || g_clock_scale > 1000) {
        fprintf(stderr, "usage: zeph_host_static CFG_DIR DATA_DIR [--clock-scale 1..1000]\n");
        return 2;
    }
    host_ignore_broken_pipe();
    if (g_clock_scale != 1) {
        g_clock_start = real_ms();
        vx_time_set_ms_source(scaled_ms);
    }
    zeph_lib lib;
#define ZEPH_LIB_BIND(name) lib.name = &::name;
    ZEPH_LIB_EXPORTS(ZEPH_LIB_BIND)
#undef ZEPH_LIB_BIND
    return host_run_commands(lib, argv[1], argv[2]);
}
