/*
 * Supplies the system-specific helpers and error codes that the platform layer's tests compare
 * against, with a Windows block and a POSIX block chosen at compile time. Both blocks define the
 * same names, so the tests need no conditionals of their own. A static initializer at the end
 * starts the socket layer before any test runs.
 */
#include "platform_test_os.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif

#include "platform/vx_socket.h"

namespace vx_test {

#if defined(_WIN32)
const int kErrFileNotFound = ERROR_FILE_NOT_FOUND;
const int kErrPathNotFound = ERROR_PATH_NOT_FOUND;
const int kErrBadHandle = ERROR_INVALID_HANDLE;
const int kErrNotWritable = ERROR_ACCESS_DENIED;
// On Windows, several of these names share ERROR_ACCESS_DENIED, so a test cannot tell those
// failures apart by code alone.
const int kErrIsFolder = ERROR_ACCESS_DENIED;
const int kErrConnRefused = WSAECONNREFUSED;
const int kErrMsgSize = WSAEMSGSIZE;
const int kErrNoAccess = ERROR_ACCESS_DENIED;

std::string make_temp_dir() {
    char base[MAX_PATH];
    DWORD n = GetTempPathA(sizeof base, base);
    // Tries up to 1000 names that differ by tick plus i; if GetTempPathA fails (n is 0), the loop
    // never runs and an empty string is returned.
    for (unsigned i = 0; n > 0 && i < 1000; i++) {
        std::string dir = std::string(base) + "vx_test." + std::to_string(GetCurrentProcessId()) +
                          "." + std::to_string(GetTickCount() + i);
        if (CreateDirectoryA(dir.c_str(), NULL)) {
            return dir;
        }
    }
    return "";
}

void remove_tree(const std::string &path) {
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((path + "\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            // Skips the entries for the folder itself and its parent, which would otherwise make
            // the recursion climb or loop.
            if (name == "." || name == "..") {
                continue;
            }
            std::string child = path + "\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_tree(child);
            } else {
                DeleteFileA(child.c_str());
            }
        } while (FindNextFileA(h, &found));
        FindClose(h);
    }
    // The folder is removed last, after its contents, because RemoveDirectoryA only removes an
    // empty folder.
    RemoveDirectoryA(path.c_str());
}

bool write_file(const std::string &path, const void *bytes, size_t n) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD done = 0;
    // An empty write succeeds without calling WriteFile; a short write counts as a failure.
    bool ok = n == 0 || (WriteFile(h, bytes, (DWORD)n, &done, NULL) && done == n);
    CloseHandle(h);
    return ok;
}

bool is_folder(const std::string &path) {
    DWORD attrs = GetFileAttributesA(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::vector<resolver_case> resolver_failure_cases() {
    // Winsock's codes are the target's already; memory is the node's own.
    return {
        {EAI_NONAME, 0, 11001}, {EAI_AGAIN, 0, 11002}, {EAI_FAIL, 0, 11003},
        {EAI_NODATA, 0, 11004}, {EAI_MEMORY, 0, 1025}, {WSAENETDOWN, 0, WSAENETDOWN},
    };
}

bool set_reset_on_close(int32_t s) {
    // Linger on with a zero time-out makes close reset the connection instead of shutting it down
    // gracefully.
    struct linger lg = {1, 0};
    return setsockopt((SOCKET)s, SOL_SOCKET, SO_LINGER, (const char *)&lg, sizeof lg) == 0;
}

bool is_reset_error(int rc) {
    return rc == WSAECONNRESET || rc == WSAECONNABORTED;
}

size_t current_stack_size() {
    // The reserve runs from the allocation base up to the stack's top.
    const NT_TIB *tib = (const NT_TIB *)NtCurrentTeb();
    MEMORY_BASIC_INFORMATION info = {};
    int here = 0;
    if (VirtualQuery(&here, &info, sizeof info) == 0) {
        return 0;
    }
    // The size is the span from the reserved region's allocation base, found through a local
    // variable's address, up to the TIB's StackBase.
    return (size_t)((const char *)tib->StackBase - (const char *)info.AllocationBase);
}
#else
const int kErrFileNotFound = ENOENT;
const int kErrPathNotFound = ENOENT;
const int kErrBadHandle = EBADF;
const int kErrNotWritable = EBADF;
const int kErrIsFolder = EISDIR;
const int kErrConnRefused = ECONNREFUSED;
const int kErrMsgSize = EMSGSIZE;
const int kErrNoAccess = EACCES;

std::string make_temp_dir() {
    char tmpl[] = "/tmp/vx_test.XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl itself, so returning tmpl gives the name of the folder
    // it created.
    return mkdtemp(tmpl) != nullptr ? tmpl : "";
}

void remove_tree(const std::string &path) {
    std::string cmd = "rm -rf '" + path + "'";
    (void)system(cmd.c_str());
}

bool write_file(const std::string &path, const void *bytes, size_t n) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    // A single write call; any count other than n, a partial write included, is a failure.
    bool ok = write(fd, bytes, n) == (ssize_t)n;
    close(fd);
    return ok;
}

bool is_folder(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<resolver_case> resolver_failure_cases() {
    return {
        {EAI_NONAME, 0, 11001}, {EAI_AGAIN, 0, 11002}, {EAI_FAIL, 0, 11003},
        {EAI_NODATA, 0, 11004}, {EAI_MEMORY, 0, 1025}, {EAI_SYSTEM, EMFILE, EMFILE},
    };
}

bool set_reset_on_close(int32_t s) {
    struct linger lg = {1, 0};
    return setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0;
}

bool is_reset_error(int rc) {
    // A send on a reset connection may report either a reset or a broken pipe, depending on
    // timing.
    return rc == ECONNRESET || rc == EPIPE;
}

size_t current_stack_size() {
    pthread_attr_t attr;
    size_t size = 0;
    // If the attributes cannot be read, size stays 0 and 0 is returned.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}
#endif

// Sockets are ready before the first test, as the frame readies them in a node.
[[maybe_unused]] static const int g_sockets_ready = vx_socket_startup();

}  // namespace vx_test
