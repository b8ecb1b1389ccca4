/*
 * Checks how the compat layer turns errno and resolver (EAI) codes into Windows error codes, and
 * how it keeps the last-error value. Each test builds a ScopedMachineRoot first, so mappings that
 * depend on a path are resolved against a throwaway machine tree. Table cases pair an errno with
 * the code the translator must return, and SCOPED_TRACE labels any failure with that errno. The
 * last test checks that SetLastError and WSASetLastError write one value, and that each thread has
 * its own copy of it.
 */
#include <gtest/gtest.h>

#include <netdb.h>

#include <cerrno>
#include <thread>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::ScopedMachineRoot;

TEST(ErrorsTest, ErrnoMapsToWin32) {
    ScopedMachineRoot root;
    struct Case {
        int err;
        DWORD code;
    };
    const Case table[] = {
        {ENOTDIR, 3},  {EACCES, 5},         {EPERM, 5},    {EROFS, 5},
        {EISDIR, 5},   {EXDEV, 17},         {EBUSY, 32},   {EWOULDBLOCK, 32},
        {EEXIST, 183}, {ENOSPC, 112},       {EDQUOT, 112}, {ENOTEMPTY, 145},
        {EBADF, 6},    {ENAMETOOLONG, 206}, {EINVAL, 87},  {0, 0},
    };
    for (const Case &c : table) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(compat::win32_error_from_errno(c.err), c.code);
    }
    // Plain EEXIST gives 183, but when the caller says the clash is with an existing file the code
    // becomes 80. The empty second argument means no path is consulted.
    EXPECT_EQ(compat::win32_error_from_errno(EEXIST, {}, compat::ExistsAs::file_exists), 80u);

    // A missing file is 2 when its folder exists, 3 when the folder is missing too.
    std::string present = root.host("drives/c/missing.txt");
    // Both paths are missing. The first has a parent folder under drive C; the second has a parent
    // folder that was never created. ENOENT is told apart by that parent.
    std::string absent = root.host("drives/c/no/missing.txt");
    EXPECT_EQ(compat::win32_error_from_errno(ENOENT, present), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(compat::win32_error_from_errno(ENOENT, absent), ERROR_PATH_NOT_FOUND);
    // set_last_error_from_errno returns the translated code and also stores it, so the
    // GetLastError call that follows reads it back.
    EXPECT_EQ(compat::set_last_error_from_errno(ENOENT, absent), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(ErrorsTest, ErrnoMapsToWinsock) {
    ScopedMachineRoot root;
    struct Case {
        int err;
        int code;
    };
    const Case table[] = {
        {EWOULDBLOCK, 10035}, {EINPROGRESS, 10035},  {ECONNRESET, 10054},
        {ETIMEDOUT, 10060},   {ECONNREFUSED, 10061}, {ENOTCONN, 10057},
        {EADDRINUSE, 10048},  {EHOSTUNREACH, 10065}, {EINTR, 10004},
    };
    for (const Case &c : table) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(compat::winsock_error_from_errno(c.err), c.code);
    }
    // Resolver failures arrive as getaddrinfo EAI codes rather than errno values, so they go
    // through their own translator.
    EXPECT_EQ(compat::winsock_error_from_eai(EAI_NONAME), 11001);
    EXPECT_EQ(compat::winsock_error_from_eai(EAI_AGAIN), 11002);
    EXPECT_EQ(compat::winsock_error_from_eai(EAI_FAIL), 11003);
    EXPECT_EQ(compat::winsock_error_from_eai(EAI_NODATA), 11004);
}

TEST(ErrorsTest, LastErrorIsPerThreadAndSharedWithWinsock) {
    ScopedMachineRoot root;
    SetLastError(ERROR_ACCESS_DENIED);
    // Starts at a nonzero value, so a thread body that never ran cannot pass the check for 0.
    DWORD seen_in_thread = 1;
    std::thread other([&] {
        seen_in_thread = GetLastError();
        WSASetLastError(WSAECONNRESET);
    });
    other.join();
    // A new thread starts with last error 0. Its WSASetLastError leaves the main thread's
    // ERROR_ACCESS_DENIED untouched.
    EXPECT_EQ(seen_in_thread, 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    WSASetLastError(WSAETIMEDOUT);
    // Both setters share one slot. The reverse check below depends on ERROR_DISK_FULL being 112.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAETIMEDOUT));
    SetLastError(ERROR_DISK_FULL);
    EXPECT_EQ(WSAGetLastError(), 112);
}

}  // namespace
