// What the host programs ask of the system beside the node library: the
// interrupt that stops a timed run, and the figures of the `stats` command.
// One source per platform (host_platform_posix.cpp, host_platform_win32.cpp).
#pragma once

#include <cstdint>
#include <string>

// A shared library loaded by path (dlopen, LoadLibraryA), as the client
// loads the node library; nullptr with the reason in *error.
void *host_dl_open(const char *path, std::string *error);
void *host_dl_symbol(void *handle, const char *name);
// Standard input and output carry lines as they are, "\n" alone ending one.
void host_raw_stdio();
// A write to a closed pipe or socket fails instead of ending the process.
void host_ignore_broken_pipe();
// fn runs (on any thread) on Ctrl-C or a request to terminate.
void host_on_interrupt(void (*fn)());
// Bytes the process's allocator holds for live blocks.
uint64_t host_live_heap();
// Open descriptors (Linux) or kernel handles (Windows) of the process.
int host_open_handles();
int host_thread_count();
// A monotonic millisecond clock independent of the node's.
uint64_t host_monotonic_ms();
