/*
 * Windows side of the host's platform calls. A console control handler forwards to one stored
 * function, and the standard streams are set to binary mode. Heap bytes come from walking the C
 * runtime heap, handles from the process handle count, and threads from a system-wide snapshot
 * filtered to this process.
 */
#include "host_platform.h"

#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <tlhelp32.h>

#include <cstdio>

namespace {

void (*g_interrupt)() = nullptr;

BOOL WINAPI on_console_event(DWORD) {
    if (g_interrupt != nullptr) {
        g_interrupt();
    }
    // TRUE marks the event handled, so the system's default handler, which ends the process, does
    // not run.
    return TRUE;
}

}  // namespace

void *host_dl_open(const char *path, std::string *error) {
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr) {
        *error = "LoadLibrary failed, error " + std::to_string(GetLastError());
    }
    return (void *)module;
}

void *host_dl_symbol(void *handle, const char *name) {
    return (void *)GetProcAddress((HMODULE)handle, name);
}

// The C runtime's text mode would turn "\n" into "\r\n" on the way out.
void host_raw_stdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

// Windows has no broken-pipe signal: a send to a closed socket fails.
void host_ignore_broken_pipe() {}

void host_on_interrupt(void (*fn)()) {
    g_interrupt = fn;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

uint64_t host_live_heap() {
    uint64_t total = 0;
    _HEAPINFO info = {};
    // The loop sums the blocks in use. The walk stops at the first result other than _HEAPOK, or
    // at the cap.
    for (int i = 0; i < 10000000 && _heapwalk(&info) == _HEAPOK; i++) {
        if (info._useflag == _USEDENTRY) {
            total += info._size;
        }
    }
    return total;
}

int host_open_handles() {
    DWORD n = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &n) ? (int)n : -1;
}

int host_thread_count() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) {
        return -1;
    }
    DWORD self = GetCurrentProcessId();
    int n = 0;
    THREADENTRY32 e = {};
    // dwSize must be set before Thread32First reads the entry.
    e.dwSize = sizeof e;
    for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
        if (e.th32OwnerProcessID == self) {
            n++;
        }
    }
    CloseHandle(snap);
    return n;
}

uint64_t host_monotonic_ms() {
    return GetTickCount64();
}
