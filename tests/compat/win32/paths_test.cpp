/*
 * Checks how Windows paths given to compat::resolve_path become a normalized Win32 spelling plus a
 * host path inside the machine root, and how host paths map back again. Each test gets a fresh
 * ScopedMachineRoot from the fixture. SetUp creates C:\work on disk and makes it the current
 * directory, so relative and drive-relative inputs land under it. Table rows run under
 * SCOPED_TRACE, so a failing row names its input. Error checks clear the last error first. Z:
 * stands for the host's own file system and is reported read-only, while C: and any added drive
 * live under drives/<letter> in the root.
 */
#include <gtest/gtest.h>

#include <string>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::ScopedMachineRoot;

class PathsTest : public ::testing::Test {
  protected:
    // Runs before each test. The directory has to exist on the host before SetCurrentDirectoryW
    // can enter it, and ASSERT stops the test if it cannot, because every relative row below
    // depends on C:\work.
    void SetUp() override {
        compat::testing::make_dirs(root.host("drives/c/work"));
        ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\work"));
    }
    // A new fixture object, and so a new root, is built for every test, so no test sees another's
    // files or current directory.
    ScopedMachineRoot root;
};

struct Mapping {
    std::u16string input;
    std::u16string win;
    std::string host;  // relative to the root, or absolute for Z:
};

TEST_F(PathsTest, MapsWindowsPathsLexically) {
    const Mapping table[] = {
        {u"C:/a\\..\\b", u"C:\\b", "drives/c/b"},
        {u"C:\\..\\..\\x", u"C:\\x", "drives/c/x"},
        {u"c:\\A\\.\\B\\", u"C:\\A\\B", "drives/c/A/B"},
        {u"rel\\f.txt", u"C:\\work\\rel\\f.txt", "drives/c/work/rel/f.txt"},
        {u"kqvelmora.exe\\..\\..", u"C:\\", "drives/c"},
        {u"file\\..\\..\\..\\..", u"C:\\", "drives/c"},
        {u"\\x", u"C:\\x", "drives/c/x"},
        {u"C:x", u"C:\\work\\x", "drives/c/work/x"},
        {u"\\\\?\\C:\\a", u"C:\\a", "drives/c/a"},
        {u"C:\\name. . ", u"C:\\name", "drives/c/name"},
        {u"Z:\\", u"Z:\\", "/"},
        {u"Z:\\usr\\..\\etc/./hostname", u"Z:\\etc\\hostname", "/etc/hostname"},
    };
    for (const Mapping &m : table) {
        SCOPED_TRACE(compat::to_utf8(m.input));
        auto r = compat::resolve_path(m.input);
        // Printing GetLastError shows why a row that should resolve was refused.
        ASSERT_TRUE(r.has_value()) << GetLastError();
        EXPECT_EQ(r->win, m.win);
        std::string host = m.host[0] == '/' ? m.host : root.host(m.host);
        EXPECT_EQ(r->host, host);
        // Only Z: results are read-only; every C: row must come back writable.
        EXPECT_EQ(r->read_only, m.win[0] == u'Z');
    }
}

TEST_F(PathsTest, RefusesBadPathsWithTheirCodes) {
    struct Case {
        std::u16string input;
        DWORD error;
    };
    const Case table[] = {
        {u"D:\\x", ERROR_PATH_NOT_FOUND},
        {u"C:\\a*\\b", ERROR_INVALID_NAME},
        {u"C:\\a\\b?", ERROR_INVALID_NAME},
        {u"C:\\a:b", ERROR_INVALID_NAME},
        {u"C:\\a|b", ERROR_INVALID_NAME},
        {std::u16string(u"C:\\a\0b", 6), ERROR_INVALID_NAME},
        {u"C:\\" + std::u16string(32765, u'a'), ERROR_FILENAME_EXCED_RANGE},
        {u"\\\\server\\share\\x", ERROR_BAD_NETPATH},
        {u"\\\\.\\PhysicalDrive7", ERROR_FILE_NOT_FOUND},
    };
    for (const Case &c : table) {
        // Only the first 40 characters go into the trace, so the very long row does not flood the
        // failure message.
        SCOPED_TRACE(compat::to_utf8(c.input.substr(0, 40)));
        // Cleared before each call, so a code left by an earlier row cannot satisfy this row's
        // check.
        SetLastError(0);
        EXPECT_FALSE(compat::resolve_path(c.input).has_value());
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The longest path Windows takes still resolves.
    EXPECT_TRUE(compat::resolve_path(u"C:\\" + std::u16string(32764, u'a')).has_value());
}

TEST_F(PathsTest, WildcardLeafOnlyWhenAsked) {
    // kPathWildcardLeaf lets wildcard characters through only in the last component. *.* is kept
    // verbatim as the leaf, while w* in a directory component is still ERROR_INVALID_NAME.
    auto r = compat::resolve_path(u"C:\\work\\*.*", compat::kPathWildcardLeaf);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->win, u"C:\\work\\*.*");
    EXPECT_EQ(r->leaf(), u"*.*");
    SetLastError(0);
    EXPECT_FALSE(compat::resolve_path(u"C:\\w*\\*.*", compat::kPathWildcardLeaf).has_value());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(PathsTest, WithoutRootEveryCallGives21) {
    ::unsetenv("KQ_MACHINE_ROOT");
    // With KQ_MACHINE_ROOT unset, the reset drops the root found earlier. Path resolution and
    // GetCurrentDirectoryW then both fail with ERROR_NOT_READY, and GetCurrentDirectoryW returns
    // 0.
    compat::reset_machine_state();
    SetLastError(0);
    EXPECT_FALSE(compat::resolve_path(u"C:\\x").has_value());
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    WCHAR buffer[MAX_PATH];
    EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, buffer), 0u);
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    ::setenv("KQ_MACHINE_ROOT", "relative/root", 1);
    // A relative value is not taken as a root: machine_root() stays empty after the reset.
    compat::reset_machine_state();
    EXPECT_FALSE(compat::machine_root().has_value());
}

TEST_F(PathsTest, ComponentsMatchWithoutCaseExactFirst) {
    // The directories exist with mixed case on disk, and all three spellings must reach them. The
    // leaf new.txt does not exist, so it keeps the spelling given.
    compat::testing::make_dirs(root.host("drives/c/Program Files/Quillon/Skp"));
    for (const char16_t *spelling :
         {u"C:\\program files\\QUILLON\\Skp\\new.txt", u"c:\\PROGRAM FILES\\quillon\\SKP\\new.txt",
          u"C:\\Program Files\\Quillon\\skp\\new.txt"}) {
        auto r = compat::resolve_path(spelling);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->host, root.host("drives/c/Program Files/Quillon/Skp/new.txt"));
    }
    // With two spellings on disk an exact name wins, else the first in byte order.
    compat::testing::make_dirs(root.host("drives/c/skins/skp"));
    compat::testing::make_dirs(root.host("drives/c/skins/sKp"));
    EXPECT_EQ(compat::resolve_path(u"C:\\skins\\skp")->host, root.host("drives/c/skins/skp"));
    // SKP matches neither spelling exactly, so byte order decides. 'K' is 0x4B and 'k' is 0x6B, so
    // sKp sorts before skp and wins.
    EXPECT_EQ(compat::resolve_path(u"C:\\skins\\SKP")->host, root.host("drives/c/skins/sKp"));
    // Non-ASCII names fold too.
    compat::testing::make_dirs(root.host("drives/c/Ärger"));
    EXPECT_EQ(compat::resolve_path(u"C:\\äRGER")->host, root.host("drives/c/Ärger"));
}

TEST_F(PathsTest, HostPathsMapBack) {
    // D: exists only after add_drive, as the _chdrive check in CurrentDirectoryIsOnePerProcess
    // also shows.
    root.add_drive('d');
    EXPECT_EQ(compat::host_to_win32(root.host("drives/c/a/b")), u"C:\\a\\b");
    EXPECT_EQ(compat::host_to_win32(root.host("drives/c")), u"C:\\");
    EXPECT_EQ(compat::host_to_win32(root.host("drives/d/x/../y")), u"D:\\y");
    EXPECT_EQ(compat::host_to_win32("/usr/bin"), u"Z:\\usr\\bin");
    EXPECT_EQ(compat::host_to_win32("/"), u"Z:\\");
    // A file in the root but outside drives/, and a directory whose name only begins with a drive
    // letter, are not drive paths. Both fall back to Z:, which carries the full host path.
    EXPECT_EQ(compat::host_to_win32(root.host("machine.ini")).substr(0, 3), u"Z:\\");
    EXPECT_EQ(compat::host_to_win32(root.host("drives/cc")).substr(0, 3), u"Z:\\");
    // The reverse direction takes a UTF-8 Windows path and returns an optional host path,
    // dereferenced here because it must resolve.
    EXPECT_EQ(*compat::win32_to_host_utf8("C:\\a\\b"), root.host("drives/c/a/b"));
}

TEST_F(PathsTest, CurrentDirectoryIsOnePerProcess) {
    WCHAR buffer[MAX_PATH];
    // The return value counts characters without the terminating NUL, and C:\work is 7.
    EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, buffer), 7u);
    EXPECT_EQ(std::u16string(buffer), u"C:\\work");
    // Too small: the size needed, with its NUL, and nothing written.
    buffer[0] = u'#';
    EXPECT_EQ(GetCurrentDirectoryW(7, buffer), 8u);
    EXPECT_EQ(buffer[0], u'#');

    compat::testing::write_file(root.host("drives/c/work/file"), "x");
    SetLastError(0);
    // The error names what is wrong: an existing file gives ERROR_DIRECTORY, a missing last
    // component ERROR_FILE_NOT_FOUND, and a missing parent ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\work\\file"));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\missing"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\missing\\deeper"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    EXPECT_EQ(_chdrive(4), -1);  // no D: in this root
    root.add_drive('d');
    // _chdrive numbers drives from 1 for A:, so 4 is D:. Switching to D: lands on its root, D:\.
    EXPECT_EQ(_chdrive(4), 0);
    EXPECT_EQ(compat::current_directory(), u"D:\\");
    // The current directory keeps the spelling passed in, C:\WORK, but relative names still
    // resolve to the directory's real name on disk, work.
    EXPECT_EQ(_wchdir(u"C:\\WORK"), 0);
    EXPECT_EQ(compat::current_directory(), u"C:\\WORK");
    EXPECT_EQ(compat::resolve_path(u"x")->host, root.host("drives/c/work/x"));
    EXPECT_EQ(_wchdir(u"C:\\nowhere"), -1);
}

TEST_F(PathsTest, ReadOnlyDriveRefusalIsRecorded) {
    // For a Z: result, refuse_read_only returns true, sets ERROR_ACCESS_DENIED and records a
    // denied line with the API name and the Windows path. For a C: result it returns false and
    // records nothing, so the log holds exactly one line.
    auto z = compat::resolve_path(u"Z:\\etc\\passwd");
    ASSERT_TRUE(z.has_value());
    EXPECT_TRUE(compat::refuse_read_only(*z, "DeleteFileW"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(compat::refuse_read_only(*compat::resolve_path(u"C:\\x"), "DeleteFileW"));
    auto calls = root.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"denied", "DeleteFileW", "Z:\\etc\\passwd"}));
}

}  // namespace
