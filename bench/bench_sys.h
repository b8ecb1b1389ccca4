// The benchmarks' own system calls, one implementation per platform: the raw
// file I/O the store is measured against, what a cold read can drop, the
// file system's name, process CPU time and line-buffered output.
#pragma once

#include <cstddef>
#include <cstdint>

// A descriptor on Linux, a HANDLE on Windows.
typedef intptr_t bench_file;
enum { BENCH_FILE_INVALID = -1 };

// The access hint a file is read through: the system's default, or random
// access (nothing read after what is asked), as the store's data files carry.
enum { BENCH_HINT_DEFAULT = 0, BENCH_HINT_RANDOM = 1 };

// Read-write, made empty.
bench_file bench_file_create(const char *path);
bench_file bench_file_open_read(const char *path, int hint);
void bench_file_close(bench_file f);
// Allocated to size before anything is written.
int bench_file_preallocate(bench_file f, uint64_t size);
// All n bytes at offset, then the data flushed to the disk (fdatasync).
bool bench_file_write_sync(bench_file f, const void *buf, uint32_t n, uint64_t offset);
// All n bytes at offset.
bool bench_file_read_at(bench_file f, void *buf, uint32_t n, uint64_t offset);
// The read-ahead the store asks for over a range (none where the system has
// no such advice).
void bench_file_prefetch(bench_file f, uint64_t offset, uint64_t n);
// Everything written to the disk.
void bench_file_sync_path(const char *path);

// Makes a file as cold as the system allows: written, then its pages
// dropped. Returns the pages still resident, or -1 when that cannot be seen.
long bench_file_drop_cache(const char *path);
// How bench_file_drop_cache makes a file cold, for the output.
const char *bench_cold_method(void);

// "type 0x..." or the volume's file system name, into out.
void bench_fs_describe(const char *folder, char *out, size_t n);

// CPU seconds the process has used, all threads.
double bench_cpu_seconds(void);
// The loopback address, network order.
uint32_t bench_loopback_ip(void);
// stdout written a line at a time (or unbuffered where lines are not kept).
void bench_stdout_lines(void);
