/*
 * Linux side of the host's platform calls. Signals go through sigaction to one stored function.
 * Process figures come from /proc/self and from mallinfo2, or from the sanitizer runtime's own
 * count when the build runs under AddressSanitizer or ThreadSanitizer, which replace malloc.
 */
#include "host_platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <signal.h>
#include <time.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HOST_SANITIZED 1
#endif
#endif
#ifdef HOST_SANITIZED
// The sanitizer runtime's own count (its header is not installed with GCC).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

void (*g_interrupt)() = nullptr;

void on_signal(int) {
    if (g_interrupt != nullptr) {
        // This runs in signal context, so fn is held to what a signal handler may do.
        g_interrupt();
    }
}

// Entries of a /proc folder, "." and ".." left out.
int count_entries(const char *path) {
    DIR *dir = opendir(path);
    if (dir == nullptr) {
        return -1;
    }
    int n = 0;
    // The cap bounds the walk. In these /proc folders, the only entries starting with '.' are "."
    // and "..".
    for (int i = 0; i < 1000000; i++) {
        dirent *e = readdir(dir);
        if (e == nullptr) {
            break;
        }
        if (e->d_name[0] != '.') {
            n++;
        }
    }
    closedir(dir);
    return n;
}

}  // namespace

void *host_dl_open(const char *path, std::string *error) {
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        *error = dlerror();
    }
    return handle;
}

void *host_dl_symbol(void *handle, const char *name) {
    return dlsym(handle, name);
}

void host_raw_stdio() {}

void host_ignore_broken_pipe() {
    signal(SIGPIPE, SIG_IGN);
}

void host_on_interrupt(void (*fn)()) {
    g_interrupt = fn;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    // sa_flags is 0, so a blocking call the signal interrupts fails with EINTR instead of
    // restarting.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

uint64_t host_live_heap() {
#ifdef HOST_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

int host_open_handles() {
    int n = count_entries("/proc/self/fd");
    // For example, descriptors 0, 1 and 2 plus the one opendir holds give 4 entries, reported as
    // 3.
    return n < 0 ? n : n - 1;  // the walk's own descriptor
}

int host_thread_count() {
    return count_entries("/proc/self/task");
}

uint64_t host_monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 5 s and 250000000 ns give 5250.
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}
