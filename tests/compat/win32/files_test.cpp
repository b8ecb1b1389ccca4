/*
 * Exercises the compat layer's Win32 file calls against a ScopedMachineRoot, where drive C: is the
 * host folder drives/c under the root. A host path outside the drive folders shows up as drive Z:.
 * Tests seed and inspect files with plain POSIX calls through the fixture's c() helper, then act
 * through CreateFileW, MoveFileExW, CopyFileW, FindFirstFileW and related calls, checking
 * GetLastError after each refusal. LockHolder forks a child that holds an flock to stand in for
 * another process using a file. One test forks a child that mounts a tmpfs, so the move crosses a
 * file system boundary. find_all collects the names a wildcard search returns.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::read_file;
using compat::testing::ScopedMachineRoot;
using compat::testing::write_file;

// Gives each test a fresh machine root. c() maps a slash-separated name relative to C: onto its
// host path under that root.
class FilesTest : public ::testing::Test {
  protected:
    std::string c(const std::string &relative) { return root.host("drives/c/" + relative); }
    ScopedMachineRoot root;
};

// Fixes security attributes, flags and template, so each call site states only access, sharing and
// disposition.
HANDLE open_file(const char16_t *path, DWORD access, DWORD share, DWORD disposition) {
    return CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs fn in a child process that holds a shared flock on host until released.
class LockHolder {
  public:
    // The ready pipe makes the constructor block until the child has locked the file and replied
    // 'y', so tests never race the lock. The release pipe keeps the child blocked in read until
    // the destructor writes.
    explicit LockHolder(const std::string &host) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release_), 0);
        // The child leaves through _exit, so it runs none of the parent's atexit handlers or
        // static destructors, gtest's included.
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(host.c_str(), O_RDONLY);
            char byte = ::flock(fd, LOCK_SH) == 0 ? 'y' : 'n';
            ::write(ready[1], &byte, 1);
            ::read(release_[0], &byte, 1);
            ::_exit(0);
        }
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        EXPECT_EQ(byte, 'y');
        ::close(ready[0]);
        ::close(ready[1]);
    }
    // The written byte wakes the child, which exits and drops its flock. waitpid ensures the lock
    // is gone before the caller's next statement runs.
    ~LockHolder() {
        ::write(release_[1], "x", 1);
        ::waitpid(pid_, nullptr, 0);
        ::close(release_[0]);
        ::close(release_[1]);
    }

  private:
    // Child process id; the destructor reaps it.
    pid_t pid_;
    // Both ends stay open for the object's life; the destructor writes to end 1 to let the child
    // finish.
    int release_[2];
};

TEST_F(FilesTest, HandlesReadWriteAndRefuseForgeries) {
    HANDLE h = open_file(u"C:\\f.bin", GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &written, nullptr));
    EXPECT_EQ(written, 11u);
    EXPECT_EQ(GetFileSize(h, nullptr), 11u);
    // Eleven bytes are written, then the pointer moves to 5 and SetEndOfFile truncates there,
    // leaving "hello" on the host.
    EXPECT_EQ(SetFilePointer(h, 5, nullptr, FILE_BEGIN), 5u);
    ASSERT_TRUE(SetEndOfFile(h));
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(read_file(c("f.bin")), "hello");

    // A closed handle and a made-up one are both unknown.
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(uintptr_t{0x7777})));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Names match without regard to case, so F.BIN collides with f.bin and CREATE_NEW fails.
    EXPECT_EQ(open_file(u"C:\\F.BIN", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    // OPEN_ALWAYS on an existing file succeeds but still sets ERROR_ALREADY_EXISTS, which the next
    // check reads.
    h = open_file(u"c:\\f.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    char buffer[16] = {};
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "hello");
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));  // opened for reading only
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(h);

    struct Case {
        const char16_t *path;
        DWORD access;
        DWORD disposition;
        DWORD error;
    };
    compat::testing::make_dirs(c("dir"));
    // Each row must yield INVALID_HANDLE_VALUE plus its code. The rows cover opening a folder, a
    // missing file, a missing parent folder, an access mask the layer rejects, and a disposition
    // value it rejects.
    const Case refusals[] = {
        {u"C:\\dir", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {u"C:\\missing.txt", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {u"C:\\no\\missing.txt", GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {u"C:\\f.bin", 0x10000000u, OPEN_EXISTING, ERROR_INVALID_PARAMETER},
        {u"C:\\f.bin", GENERIC_READ, 9, ERROR_INVALID_PARAMETER},
    };
    for (const Case &r : refusals) {
        // to_utf8 turns the UTF-16 path into text that gtest can print.
        SCOPED_TRACE(compat::to_utf8(r.path));
        EXPECT_EQ(open_file(r.path, r.access, FILE_SHARE_READ, r.disposition),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), r.error);
    }
}

// A host file outside the drive folders is reachable as Z:. Reading it works, but opening it for
// writing and deleting it are refused, and its content stays as it was.
TEST_F(FilesTest, DriveZReadsButNeverWrites) {
    write_file(root.host("outside.txt"), "neighbour");
    std::u16string z = compat::host_to_win32(root.host("outside.txt"));
    ASSERT_EQ(z.substr(0, 3), u"Z:\\");
    HANDLE h = open_file(z.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(open_file(z.c_str(), GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(z.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(read_file(root.host("outside.txt")), "neighbour");
    // The root logs exactly two calls during this test, and field 1 of the second entry names
    // DeleteFileW.
    EXPECT_EQ(root.calls().size(), 2u);
    EXPECT_EQ(root.calls()[1][1], "DeleteFileW");
}

// Another process's flock makes delete and move fail with a sharing violation. An open that shares
// read, write and delete still succeeds.
TEST_F(FilesTest, FilesInUseResistDeleteAndMove) {
    write_file(c("busy.txt"), "x");
    {
        // The lock lasts only for this block. Leaving the block runs ~LockHolder and frees the
        // file before the handle checks below.
        LockHolder other_process(c("busy.txt"));
        EXPECT_FALSE(DeleteFileW(u"C:\\busy.txt"));
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        EXPECT_FALSE(MoveFileExW(u"C:\\busy.txt", u"C:\\moved.txt", 0));
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        // Sharing everything still opens.
        HANDLE h = open_file(u"C:\\busy.txt", GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    }
    // Our own handle without delete sharing blocks a delete; with it, not.
    HANDLE h = open_file(u"C:\\busy.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_FALSE(DeleteFileW(u"C:\\busy.txt"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(h);
    // While an exclusive handle is open, a second open fails even though it asks only for shared
    // read and delete.
    h = open_file(u"C:\\busy.txt", GENERIC_READ, 0, OPEN_EXISTING);  // exclusive
    EXPECT_EQ(open_file(u"C:\\busy.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        OPEN_EXISTING),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(h);
    // Once the only open handle shares delete, DeleteFileW succeeds while that handle is still
    // open.
    h = open_file(u"C:\\busy.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  OPEN_EXISTING);
    EXPECT_TRUE(DeleteFileW(u"C:\\busy.txt"));
    CloseHandle(h);
}

// A file marked read-only refuses delete, opening for write, replacement by MoveFileExW and
// overwrite by CopyFileW, each with ERROR_ACCESS_DENIED, and it keeps its content. Setting
// FILE_ATTRIBUTE_NORMAL lifts the block.
TEST_F(FilesTest, ReadOnlyFilesResistEvenRoot) {
    write_file(c("ro.txt"), "keep");
    write_file(c("other.txt"), "other");
    ASSERT_TRUE(SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(u"C:\\ro.txt"), FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(DeleteFileW(u"C:\\ro.txt"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(open_file(u"C:\\ro.txt", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(MoveFileExW(u"C:\\other.txt", u"C:\\ro.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CopyFileW(u"C:\\other.txt", u"C:\\ro.txt", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(read_file(c("ro.txt")), "keep");
    ASSERT_TRUE(SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(u"C:\\ro.txt"), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(DeleteFileW(u"C:\\ro.txt"));
}

// The hidden and system bits stay with the file through a lookup in other case, a move into a
// subfolder and a rename of that folder. A file newly written at the same name reports only
// ARCHIVE.
TEST_F(FilesTest, HiddenAndSystemBitsFollowTheFile) {
    write_file(c("h.dat"), "x");
    compat::testing::make_dirs(c("sub"));
    // A folder created on the host reports only the directory bit.
    EXPECT_EQ(GetFileAttributesW(u"C:\\sub"), FILE_ATTRIBUTE_DIRECTORY);
    ASSERT_TRUE(SetFileAttributesW(u"C:\\h.dat", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    EXPECT_EQ(GetFileAttributesW(u"C:\\H.DAT"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    ASSERT_TRUE(MoveFileExW(u"C:\\h.dat", u"C:\\sub\\h2.dat", 0));
    EXPECT_EQ(GetFileAttributesW(u"C:\\sub\\h2.dat"),
              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    ASSERT_TRUE(MoveFileExW(u"C:\\sub", u"C:\\sub2", 0));
    EXPECT_EQ(GetFileAttributesW(u"C:\\sub2\\h2.dat"),
              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    ASSERT_TRUE(DeleteFileW(u"C:\\sub2\\h2.dat"));
    write_file(c("sub2/h2.dat"), "new");
    EXPECT_EQ(GetFileAttributesW(u"C:\\sub2\\h2.dat"), FILE_ATTRIBUTE_ARCHIVE);
    // An attribute value the layer does not accept fails with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(SetFileAttributesW(u"C:\\sub2\\h2.dat", 0x40000), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Host symlinks appear as reparse points, and a folder link also carries the directory bit.
// Deleting either link removes only the link, so the target folder and its file survive.
TEST_F(FilesTest, LinksAreReparsePointsAndDeletesSpareTargets) {
    compat::testing::make_dirs(c("target"));
    write_file(c("target/keep.txt"), "keep");
    ASSERT_EQ(::symlink(c("target").c_str(), c("dirlink").c_str()), 0);
    ASSERT_EQ(::symlink(c("target/keep.txt").c_str(), c("filelink").c_str()), 0);
    EXPECT_EQ(GetFileAttributesW(u"C:\\dirlink"),
              FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(u"C:\\filelink") & FILE_ATTRIBUTE_REPARSE_POINT,
              FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_TRUE(DeleteFileW(u"C:\\filelink"));
    EXPECT_TRUE(RemoveDirectoryW(u"C:\\dirlink"));
    EXPECT_EQ(read_file(c("target/keep.txt")), "keep");
    // RemoveDirectoryW refuses a folder that still has contents, and refuses a path that names a
    // file, each with a different code.
    EXPECT_FALSE(RemoveDirectoryW(u"C:\\target"));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_FALSE(RemoveDirectoryW(u"C:\\target\\keep.txt"));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
}

// Returns the names FindFirstFileW and FindNextFileW yield, in the order they come. *error
// receives the failure code when nothing matched, or else the code left when FindNextFileW ran
// out. It also checks that a find handle closes once and that a second FindClose fails.
std::vector<std::string> find_all(const char16_t *pattern, DWORD *error) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(pattern, &data);
    if (h == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return names;
    }
    do {
        names.push_back(compat::to_utf8(data.cFileName));
    } while (FindNextFileW(h, &data));
    *error = GetLastError();
    EXPECT_TRUE(FindClose(h));
    EXPECT_FALSE(FindClose(h));
    return names;
}

// A listing puts "." and ".." first, then the entries in the order shown. Patterns match without
// regard to case, and ? stands for exactly one character.
TEST_F(FilesTest, FindListsDotsFirstThenMatchesWithoutCase) {
    compat::testing::make_dirs(c("Skins/sub"));
    write_file(c("Skins/b.TXT"), "12345");
    write_file(c("Skins/A.txt"), "1");
    write_file(c("Skins/c.lua"), "");
    DWORD error = 0;
    EXPECT_EQ(find_all(u"C:\\skins\\*", &error),
              (std::vector<std::string>{".", "..", "A.txt", "b.TXT", "c.lua", "sub"}));
    EXPECT_EQ(error, ERROR_NO_MORE_FILES);
    EXPECT_EQ(find_all(u"C:\\SKINS\\*.txt", &error), (std::vector<std::string>{"A.txt", "b.TXT"}));
    EXPECT_EQ(find_all(u"C:\\skins\\?.lua", &error), (std::vector<std::string>{"c.lua"}));
    // A pattern that matches nothing in an existing folder gives ERROR_FILE_NOT_FOUND, while a
    // missing folder gives ERROR_PATH_NOT_FOUND.
    EXPECT_TRUE(find_all(u"C:\\skins\\*.exe", &error).empty());
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(find_all(u"C:\\nowhere\\*", &error).empty());
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
    // A drive's root has no "." or "..".
    EXPECT_EQ(find_all(u"C:\\*.*", &error), (std::vector<std::string>{"Skins"}));

    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(u"C:\\skins\\b.txt", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.nFileSizeLow, 5u);
    // A host-written file reports its 5-byte size and only the ARCHIVE bit.
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
    // A find handle plus one is not a handle the layer issued, so CloseHandle refuses it.
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(h) + 1)));
    FindClose(h);
}

// Without MOVEFILE_REPLACE_EXISTING, an existing target stops the move. After the replacing move
// a.txt is gone, so moving it again gives ERROR_FILE_NOT_FOUND. A flag value the layer does not
// accept gives ERROR_INVALID_PARAMETER.
TEST_F(FilesTest, MoveRefusesToOverwriteUnlessAsked) {
    write_file(c("a.txt"), "a");
    write_file(c("b.txt"), "b");
    EXPECT_FALSE(MoveFileExW(u"C:\\a.txt", u"C:\\b.txt", 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(read_file(c("b.txt")), "b");
    EXPECT_TRUE(MoveFileExW(u"C:\\a.txt", u"C:\\b.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(read_file(c("b.txt")), "a");
    EXPECT_FALSE(MoveFileExW(u"C:\\a.txt", u"C:\\c.txt", 0));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(MoveFileExW(u"C:\\b.txt", u"C:\\c.txt", 0x10));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FilesTest, DelayedDeleteIsRecordedAsThePendingValue) {
    compat::testing::make_dirs(c("Program Files/Q"));
    write_file(c("Program Files/Q/x.dll"), "x");
    ASSERT_TRUE(
        MoveFileExW(u"c:\\program files\\q\\.\\x.dll", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_EQ(read_file(c("Program Files/Q/x.dll")), "x");
    // The pair lands in the registry's pending-rename list: source, then ""
    // for a delete, then the list's closing NUL.
    WCHAR value[256] = {};
    DWORD type = 0;
    DWORD size = sizeof value;
    ASSERT_EQ(SHGetValueW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                          u"PendingFileRenameOperations", &type, value, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    std::u16string expected = u"\\??\\C:\\program files\\q\\x.dll";
    // Three NULs follow the source: one ends the source, one alone is the empty target, and one
    // closes the list.
    expected.append(3, u'\0');
    // size comes back in bytes, so dividing by sizeof(WCHAR) gives the character count.
    EXPECT_EQ(std::u16string(value, size / sizeof(WCHAR)), expected);
    // Without the delay flag, a null target is refused.
    EXPECT_FALSE(MoveFileExW(u"C:\\x", nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The child enters its own mount namespace and puts a tmpfs on drives/d, so a
// move from C: to D: crosses file systems. Exit code: bit 0 without
// COPY_ALLOWED gave 17, bit 1 with it moved the file, bit 2 the source is gone.
TEST_F(FilesTest, MovesAcrossFileSystemsCopyOnlyWhenAllowed) {
    std::string d = root.add_drive('d');
    write_file(c("big.bin"), "payload");
    // Mode 0755 lets the child check that a cross-device copy keeps the mode.
    ASSERT_EQ(::chmod(c("big.bin").c_str(), 0755), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Making / private first stops the tmpfs mount from propagating to the parent's namespace.
        // Exit 100 tells the parent that the host refused.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", d.c_str(), "tmpfs", 0, "size=1m") != 0) {
            ::_exit(100);
        }
        int result = 0;
        if (!MoveFileExW(u"C:\\big.bin", u"D:\\big.bin", 0) &&
            GetLastError() == ERROR_NOT_SAME_DEVICE) {
            result |= 1;
        }
        if (MoveFileExW(u"C:\\big.bin", u"D:\\big.bin", MOVEFILE_COPY_ALLOWED) &&
            compat::testing::read_file(d + "/big.bin") == "payload") {
            struct stat st;
            if (::stat((d + "/big.bin").c_str(), &st) == 0 && (st.st_mode & 0777) == 0755) {
                result |= 2;
            }
        }
        if (GetFileAttributesW(u"C:\\big.bin") == INVALID_FILE_ATTRIBUTES) {
            result |= 4;
        }
        ::_exit(result);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) {
        GTEST_SKIP() << "no mount namespaces here";
    }
    // 7 means all three bits are set: 1, 2 and 4.
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(FilesTest, CopyKeepsModeTimeAndTheOldTargetOnFailure) {
    write_file(c("tool.exe"), "new program");
    ASSERT_EQ(::chmod(c("tool.exe").c_str(), 0755), 0);
    // The second timespec is the modification time, which the copy must carry over.
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, c("tool.exe").c_str(), times, 0), 0);
    write_file(c("old.exe"), "old program");

    // With fail-if-exists TRUE, an existing target gives ERROR_FILE_EXISTS, and a missing source
    // gives ERROR_FILE_NOT_FOUND. Neither failure touches old.exe.
    EXPECT_FALSE(CopyFileW(u"C:\\tool.exe", u"C:\\old.exe", TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_FALSE(CopyFileW(u"C:\\missing.exe", u"C:\\old.exe", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(read_file(c("old.exe")), "old program");

    // A target named in different case still replaces old.exe, which takes the source's content,
    // mode and modification time.
    ASSERT_TRUE(CopyFileW(u"C:\\tool.exe", u"C:\\OLD.exe", FALSE));
    EXPECT_EQ(read_file(c("old.exe")), "new program");
    struct stat st;
    ASSERT_EQ(::stat(c("old.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    // The narrow-string form reaches the same files.
    ASSERT_TRUE(CopyFileA("C:\\tool.exe", "C:\\copy.exe", TRUE));
    EXPECT_EQ(read_file(c("copy.exe")), "new program");
    // No temporary file is left behind.
    DWORD error = 0;
    EXPECT_EQ(find_all(u"C:\\*", &error),
              (std::vector<std::string>{"copy.exe", "old.exe", "tool.exe"}));
}

// SHCreateDirectoryExW returns its code directly instead of through GetLastError. It builds
// missing parents, and uses different codes for an existing folder and an existing file. It
// refuses a path under a file, a relative path, an unmapped drive and an over-long name.
TEST_F(FilesTest, CreatingFoldersGivesTheShellCodes) {
    write_file(c("file"), "x");
    struct Case {
        std::u16string path;
        int code;
    };
    const Case table[] = {
        {u"C:\\a\\b\\c", ERROR_SUCCESS},
        {u"C:\\A\\B\\C", ERROR_ALREADY_EXISTS},
        {u"C:\\file", ERROR_FILE_EXISTS},
        {u"C:\\file\\sub", ERROR_PATH_NOT_FOUND},
        {u"relative\\x", ERROR_BAD_PATHNAME},
        {u"E:\\x", ERROR_PATH_NOT_FOUND},
        {u"C:\\" + std::u16string(260, u'x'), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case &t : table) {
        // Only the first 20 characters are traced, so the long path stays readable in failure
        // output.
        SCOPED_TRACE(compat::to_utf8(t.path.substr(0, 20)));
        EXPECT_EQ(SHCreateDirectoryExW(nullptr, t.path.c_str(), nullptr), t.code);
    }
    struct stat st;
    EXPECT_EQ(::stat(c("a/b/c").c_str(), &st), 0);
    // Unlike the shell call, CreateDirectoryW does not create parents, and it reports through
    // GetLastError.
    EXPECT_FALSE(CreateDirectoryW(u"C:\\x\\y", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(CreateDirectoryW(u"C:\\a", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

TEST_F(FilesTest, WriteFaultSwitch) {
    // write_faults facts make writes to the named file fail with disk full, or succeed while
    // reporting zero bytes. The match ignores case, as FULL.bin shows.
    root.set_fact("write_faults", "C:\\full.bin", "disk_full");
    root.set_fact("write_faults", "C:\\zero.bin", "zero");
    for (const char16_t *name : {u"C:\\FULL.bin", u"C:\\zero.bin", u"C:\\fine.bin"}) {
        HANDLE h = open_file(name, GENERIC_WRITE, 0, CREATE_ALWAYS);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written = 99;
        BOOL ok = WriteFile(h, "abc", 3, &written, nullptr);
        if (name[3] == u'F') {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
        } else {
            EXPECT_TRUE(ok);
            // The zero fault reports success with 0 written, so zero.bin stays empty.
            EXPECT_EQ(written, name[3] == u'z' ? 0u : 3u);
        }
        CloseHandle(h);
    }
    EXPECT_EQ(read_file(c("fine.bin")), "abc");
    EXPECT_EQ(read_file(c("zero.bin")), "");
}

TEST_F(FilesTest, DiskSpaceAndVolumeFacts) {
    ULARGE_INTEGER caller, total, free_all;
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\", &caller, &total, &free_all));
    EXPECT_GT(total.QuadPart, 0u);
    EXPECT_LE(caller.QuadPart, total.QuadPart);
    // The c_free fact overrides the free space reported to the caller.
    root.set_fact("drives", "c_free", "99999999");
    // Null pointers for the total figures are accepted.
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"c:\\", &caller, nullptr, &free_all));
    EXPECT_EQ(caller.QuadPart, 99999999u);
    EXPECT_FALSE(GetDiskFreeSpaceExW(u"C:\\nowhere", &caller, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    WCHAR fs[MAX_PATH + 1];
    DWORD serial = 0;
    ASSERT_TRUE(
        GetVolumeInformationW(u"C:\\", nullptr, 0, &serial, nullptr, nullptr, fs, MAX_PATH + 1));
    EXPECT_EQ(std::u16string(fs), u"NTFS");
    // The serial fact is given as hex text and comes back as that number.
    root.set_fact("drives", "c_serial", "0x1A2B3C4D");
    char fs_a[8];
    ASSERT_TRUE(GetVolumeInformationA("c:\\", nullptr, 0, &serial, nullptr, nullptr, fs_a, 8));
    EXPECT_EQ(serial, 0x1A2B3C4Du);
    EXPECT_EQ(std::string(fs_a), "NTFS");
    // A volume root needs its trailing backslash; "C:" alone gives ERROR_INVALID_NAME.
    EXPECT_FALSE(GetVolumeInformationW(u"C:", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    // A 4-character buffer cannot hold the four-letter name plus its NUL, so the call fails with
    // ERROR_BAD_LENGTH.
    EXPECT_FALSE(GetVolumeInformationW(u"C:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, 4));
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
}

}  // namespace
