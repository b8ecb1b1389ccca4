/*
 * Platform layer for the benchmarks: file creation, opening, closing and preallocation, positioned
 * reads, synced writes, cache advice and cache dropping, a file-system label, process CPU time,
 * the loopback address and stdout buffering. The Win32 half and the POSIX half have the same
 * signatures, so benchmark code compiles unchanged on either. bench_file carries a HANDLE on
 * Windows and a file descriptor elsewhere. Each write is made durable before returning, so write
 * figures include the flush.
 */
#include "bench_sys.h"

#include <cstdio>

#ifdef _WIN32

#include <winsock2.h>
#include <windows.h>

static HANDLE native(bench_file f) {
    return (HANDLE)f;
}

// Failure is mapped to BENCH_FILE_INVALID, the value bench_file_close tests.
static bench_file from_native(HANDLE h) {
    return h == INVALID_HANDLE_VALUE ? (bench_file)BENCH_FILE_INVALID : (bench_file)h;
}

// Full sharing lets other opens of the same file during a benchmark succeed.
static const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bench_file bench_file_create(const char *path) {
    return from_native(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, kShareAll, NULL,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
}

bench_file bench_file_open_read(const char *path, int hint) {
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (hint == BENCH_HINT_RANDOM ? FILE_FLAG_RANDOM_ACCESS : 0);
    return from_native(
        CreateFileA(path, GENERIC_READ, kShareAll, NULL, OPEN_EXISTING, flags, NULL));
}

void bench_file_close(bench_file f) {
    if (f != BENCH_FILE_INVALID) {
        CloseHandle(native(f));
    }
}

// Sets the file's length to size by moving the pointer and setting the end there. Returns the
// Win32 error code, or 0.
int bench_file_preallocate(bench_file f, uint64_t size) {
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)size;
    if (!SetFilePointerEx(native(f), at, NULL, FILE_BEGIN) || !SetEndOfFile(native(f))) {
        return (int)GetLastError();
    }
    return 0;
}

// A positioned call on a synchronous handle: the offset rides in the OVERLAPPED.
static bool io_at(bool writing, bench_file f, void *buf, uint32_t n, uint64_t offset) {
    OVERLAPPED at = {};
    at.Offset = (DWORD)offset;
    at.OffsetHigh = (DWORD)(offset >> 32);
    DWORD done = 0;
    BOOL ok = writing ? WriteFile(native(f), buf, n, &done, &at)
                      : ReadFile(native(f), buf, n, &done, &at);
    // A short transfer counts as failure, as in the POSIX half.
    return ok && done == n;
}

bool bench_file_write_sync(bench_file f, const void *buf, uint32_t n, uint64_t offset) {
    // Flushing after every write makes each call pay for a durable write, as fdatasync does on
    // POSIX.
    return io_at(true, f, (void *)buf, n, offset) && FlushFileBuffers(native(f));
}

bool bench_file_read_at(bench_file f, void *buf, uint32_t n, uint64_t offset) {
    return io_at(false, f, buf, n, offset);
}

void bench_file_prefetch(bench_file f, uint64_t offset, uint64_t n) {
    // No read-ahead advice for one range here, as in the store.
    (void)f;
    (void)offset;
    (void)n;
}

void bench_file_sync_path(const char *path) {
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, kShareAll, NULL, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (h != INVALID_HANDLE_VALUE) {
        FlushFileBuffers(h);
        CloseHandle(h);
    }
}

// Windows offers no count of resident pages here, so only a flush is done and -1 reports
// "unknown".
long bench_file_drop_cache(const char *path) {
    bench_file_sync_path(path);
    return -1;
}

const char *bench_cold_method(void) {
    return "FlushFileBuffers of each file only (no call drops one file's cached pages, so these "
           "reads may be warm)";
}

// Reports the file-system name of the volume holding folder, or the error code when either query
// fails.
void bench_fs_describe(const char *folder, char *out, size_t n) {
    char root[MAX_PATH] = "";
    char name[MAX_PATH] = "";
    if (!GetVolumePathNameA(folder, root, MAX_PATH) ||
        !GetVolumeInformationA(root, NULL, 0, NULL, NULL, NULL, name, MAX_PATH)) {
        snprintf(name, sizeof name, "unknown (error %lu)", (unsigned long)GetLastError());
    }
    snprintf(out, n, "%s", name);
}

double bench_cpu_seconds(void) {
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) {
        return 0;
    }
    uint64_t k = ((uint64_t)kernel.dwHighDateTime << 32) | kernel.dwLowDateTime;
    uint64_t u = ((uint64_t)user.dwHighDateTime << 32) | user.dwLowDateTime;
    // FILETIME counts in 100-ns units, so kernel plus user time divided by 10^7 gives seconds.
    return (double)(k + u) / 1e7;
}

uint32_t bench_loopback_ip(void) {
    return htonl(INADDR_LOOPBACK);
}

void bench_stdout_lines(void) {
    // The C runtime here has no line buffering (_IOLBF is full buffering).
    setvbuf(stdout, NULL, _IONBF, 0);
}

#else

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <vector>

bench_file bench_file_create(const char *path) {
    return open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

bench_file bench_file_open_read(const char *path, int hint) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && hint == BENCH_HINT_RANDOM) {
        // Offset 0 and length 0 apply the advice to the whole file.
        posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    }
    return fd;
}

void bench_file_close(bench_file f) {
    if (f >= 0) {
        close((int)f);
    }
}

int bench_file_preallocate(bench_file f, uint64_t size) {
    // posix_fallocate returns the error number itself (not through errno), or 0, matching the
    // Windows half.
    return posix_fallocate((int)f, 0, (off_t)size);
}

bool bench_file_write_sync(bench_file f, const void *buf, uint32_t n, uint64_t offset) {
    return pwrite((int)f, buf, n, (off_t)offset) == (ssize_t)n && fdatasync((int)f) == 0;
}

bool bench_file_read_at(bench_file f, void *buf, uint32_t n, uint64_t offset) {
    return pread((int)f, buf, n, (off_t)offset) == (ssize_t)n;
}

void bench_file_prefetch(bench_file f, uint64_t offset, uint64_t n) {
    posix_fadvise((int)f, (off_t)offset, (off_t)n, POSIX_FADV_WILLNEED);
}

void bench_file_sync_path(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Flushes dirty pages so that DONTNEED can drop them, then counts the pages still resident through
// mincore. Returns that count (0 when all were dropped), or -1 when the open, map or mincore fails
// or the file is empty.
long bench_file_drop_cache(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    fsync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    long resident = -1;
    struct stat st = {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        void *map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            long page = sysconf(_SC_PAGESIZE);
            // One entry per page, rounded up: a 10000-byte file with 4096-byte pages needs 3.
            std::vector<unsigned char> in((size_t)((st.st_size + page - 1) / page));
            if (mincore(map, (size_t)st.st_size, in.data()) == 0) {
                resident = 0;
                for (unsigned char c : in) {
                    // Only the low bit of each mincore entry means the page is resident.
                    resident += c & 1;
                }
            }
            munmap(map, (size_t)st.st_size);
        }
    }
    close(fd);
    return resident;
}

const char *bench_cold_method(void) {
    return "fsync + POSIX_FADV_DONTNEED of each file";
}

void bench_fs_describe(const char *folder, char *out, size_t n) {
    struct statfs sf = {};
    // If statfs fails, sf stays zeroed and the type prints as 0x0.
    statfs(folder, &sf);
    snprintf(out, n, "type 0x%lx%s", (unsigned long)sf.f_type,
             sf.f_type == 0x01021994 ? " (tmpfs: I/O figures mean little)" : "");
}

double bench_cpu_seconds(void) {
    timespec ts;
    // Counts CPU time for all threads of the process, like GetProcessTimes on Windows.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

uint32_t bench_loopback_ip(void) {
    // The same address as INADDR_LOOPBACK in the Windows half, in network byte order.
    return htonl(0x7F000001);
}

void bench_stdout_lines(void) {
    // Line buffering makes each RATIO line appear as soon as it is printed, even when stdout is a
    // pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
}

#endif
