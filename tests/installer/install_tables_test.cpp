// The install tables' row operations on real files, links, the registry and
// the shell-link stand-in, each case in its own machine root.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "install_fixture.h"
#include "install_tables.h"
#include "kqwin32/registry_dump.h"
#include "kqwin32/sleep.h"
#include "lua_install_app.h"
#include "paths/quillon_path.h"

namespace {

using namespace install_test;

// Fixture for the row-operation tests. Each test gets a fresh fixture, so every test has its own
// root member and starts from a reset path singleton.
class InstallTablesTest : public ::testing::Test {
  protected:
    // Members are built before this body runs, so the root already exists when the path singleton
    // is replaced. Replacing it with a default-constructed value drops any install folders an
    // earlier test set, such as the SetInstallDir call in the shortcut test.
    InstallTablesTest() {
        CQuillonPath::GetInstance() = CQuillonPath();
        OleInitialize(nullptr);
    }

    // A host symbolic link at link_path (Windows) to target (Windows).
    static void make_link(std::u16string_view target, std::u16string_view link_path) {
        // The parent folder is everything before the last '/' of the host path. It is created
        // first because symlink fails when the link's folder is missing.
        std::string link = host(link_path);
        compat::testing::make_dirs(link.substr(0, link.find_last_of('/')));
        // The target is given as an absolute host path, so the link resolves the same way wherever
        // it sits. ASSERT_EQ in this helper returns only from the helper, not from the calling
        // test.
        ASSERT_EQ(symlink(host(target).c_str(), link.c_str()), 0);
    }

    static std::string read(std::u16string_view path) {
        return compat::testing::read_file(host(path));
    }

    // Holds the test's machine root; every file and registry value below is written inside it.
    InstallRoot root;
};

// Pins each table's row count and a few spot values, so adding, dropping or reordering rows fails
// here. Indices are zero-based: with 17 copy rows, [15] and [16] are the last two.
TEST_F(InstallTablesTest, TablesHoldTheirRows) {
    EXPECT_EQ(DeleteTable().size(), 3u);
    ASSERT_EQ(CopyTable().size(), 17u);
    EXPECT_EQ(CopyTable()[15].source, u"${KQWork}\\Program\\QuillonFW.exe");
    EXPECT_EQ(CopyTable()[16].target, u"${KQInstall}\\Skp\\BasicControls.skp");
    EXPECT_EQ(MoveRow().flags, 2u);
    ASSERT_EQ(ShortcutTable().size(), 5u);
    EXPECT_EQ(ShortcutTable()[2].link, u"${Desktop}\\${STR_ORVANTMINES}.lnk");
    ASSERT_EQ(FirewallTable().size(), 4u);
    EXPECT_EQ(FirewallTable()[0].rule_name, u"Velmora定制版");
    ASSERT_EQ(RegistryTable().size(), 15u);
    // Other software reads these names exactly.
    EXPECT_EQ(RegistryTable()[3].value_name, u"Inno Setup: App Path");
    EXPECT_EQ(RegistryTable()[5].value_name, u"Inno Setup: Setup Version");
    EXPECT_EQ(RegistryTable()[9].data, u"Marvane网络技术有限公司");
}

TEST_F(InstallTablesTest, CopyFileRetriesThreeTimesWithAPauseAfterEach) {
    InstallRoot::write(u"C:\\a\\there.txt", "x");
    // A missing source fails every attempt. Three failed tries give three 1000 entries in the
    // sleep log, and the row result is 1.
    EXPECT_EQ(CopyFileWithRetry(u"C:\\a\\missing.txt", u"C:\\b\\t.txt", FALSE), 1);
    // One pause follows each failed attempt, the last one included, so three attempts give three
    // entries rather than two.
    EXPECT_EQ(compat::nominal_sleeps(), (std::vector<DWORD>{1000, 1000, 1000}));
    EXPECT_EQ(CopyFileWithRetry(u"C:\\a\\there.txt", u"C:\\a\\copy.txt", FALSE), 0);
    // A copy that works on the first try adds no pause; the log still has three entries.
    EXPECT_EQ(compat::nominal_sleeps().size(), 3u);
    // Fail-if-exists keeps the target and fails the row.
    EXPECT_EQ(ApplyCopyEntry({u"C:\\a\\there.txt", u"C:\\a\\copy.txt", u"", 0, 1}), 1);
}

TEST_F(InstallTablesTest, CopyTreeSkipsExclusionsKeepsExistingAndIgnoresFailures) {
    InstallRoot::write(u"C:\\src\\keep.txt", "new keep");
    InstallRoot::write(u"C:\\src\\Skip.TXT", "skip");
    InstallRoot::write(u"C:\\src\\sub\\deep.txt", "deep");
    InstallRoot::write(u"C:\\dst\\keep.txt", "old keep");
    InstallRoot::write(u"C:\\outside\\secret.txt", "secret");
    // The link points outside the source tree. Neither the link nor the file it reaches may appear
    // in the destination.
    make_link(u"C:\\outside", u"C:\\src\\linked");
    // Exclusions are a '|'-separated list matched without case. 'skip.txt' drops Skip.TXT, and
    // 'other.txt' matches nothing and changes nothing.
    EXPECT_EQ(ApplyCopyEntry({u"C:\\src", u"C:\\dst", u"other.txt|skip.txt", 0, 0}), 0);
    // A file already present in the destination is kept as it was, not overwritten by the source's
    // 'new keep'.
    EXPECT_EQ(read(u"C:\\dst\\keep.txt"), "old keep");
    EXPECT_FALSE(exists(u"C:\\dst\\Skip.TXT"));
    EXPECT_EQ(read(u"C:\\dst\\sub\\deep.txt"), "deep");
    EXPECT_FALSE(exists(u"C:\\dst\\linked"));
    // With the fourth field set to 1, a source that does not exist makes the row return 1.
    EXPECT_EQ(ApplyCopyEntry({u"C:\\nothing", u"C:\\dst2", u"", 1, 0}), 1);
}

TEST_F(InstallTablesTest, DeleteTreeKeepsExclusionsWithoutCaseAndFoldersUnlessAsked) {
    // Runs the same tree twice: once with the fifth field 0 and once with it 1. The clean-up at
    // the end of each pass resets C:\p, so both passes start alike.
    for (uint32_t remove_dirs : {0u, 1u}) {
        InstallRoot::write(u"C:\\p\\a.dll", "a");
        InstallRoot::write(u"C:\\p\\Keep.INI", "k");
        InstallRoot::write(u"C:\\p\\sub\\b.dll", "b");
        InstallRoot::write(u"C:\\outside\\user.doc", "mine");
        // One link to a folder and one to a file, both outside the tree. Deleting may remove the
        // links but must leave what they point at.
        make_link(u"C:\\outside", u"C:\\p\\sub\\to_outside");
        make_link(u"C:\\outside\\user.doc", u"C:\\p\\file_link.doc");
        // 'keep.ini' spares Keep.INI despite the case difference, and 'x.txt' matches nothing.
        EXPECT_EQ(ApplyDeleteEntry({u"C:\\p", u"x.txt|keep.ini", 0, remove_dirs, 0}), 0);
        EXPECT_FALSE(exists(u"C:\\p\\a.dll"));
        EXPECT_FALSE(exists(u"C:\\p\\sub\\b.dll"));
        EXPECT_TRUE(exists(u"C:\\p\\Keep.INI"));
        // Emptied sub-folders remain only when the fifth field is 0; with 1 they go too.
        EXPECT_EQ(exists(u"C:\\p\\sub"), remove_dirs == 0) << remove_dirs;
        EXPECT_EQ(read(u"C:\\outside\\user.doc"), "mine");
        // After either pass, the folder link is gone while its target and the document inside it
        // remain.
        EXPECT_FALSE(std::filesystem::is_symlink(host(u"C:\\p\\sub\\to_outside")));
        // make_link asserts that symlink succeeds, so the next pass also relies on this pass
        // having removed both links.
        ASSERT_TRUE(DeleteFileW(u"C:\\p\\Keep.INI"));
        // The result is ignored because after the pass with remove_dirs 1 the folder is already
        // gone.
        RemoveDirectoryW(u"C:\\p\\sub");
    }
    // A root that does not exist makes DeleteTree return false.
    EXPECT_FALSE(DeleteTree(u"C:\\missing", 0, {}, 0));
}

TEST_F(InstallTablesTest, FileInUseGoesAtRebootOnlyWithDelay) {
    InstallRoot::write(u"C:\\p\\busy.dll", "busy");
    // Sharing only FILE_SHARE_READ keeps the file busy, so a delete while this handle is open
    // cannot go through.
    HANDLE held = CreateFileW(u"C:\\p\\busy.dll", GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // Returns the raw data of the PendingFileRenameOperations value in this root's registry, or an
    // empty string when there is no such value.
    auto pending = [&] {
        for (const auto &row : compat::testing::registry_dump(root.path())) {
            if (row.name && *row.name == "PendingFileRenameOperations") {
                return row.data;
            }
        }
        return std::string();
    };
    // With the third field 0, the busy file simply stays and nothing is queued.
    ApplyDeleteEntry({u"C:\\p", u"", 0, 0, 0});
    EXPECT_TRUE(exists(u"C:\\p\\busy.dll"));
    EXPECT_EQ(pending(), "");
    ApplyDeleteEntry({u"C:\\p", u"", 1, 0, 0});
    // The value holds UTF-16 text, so the path is searched as raw bytes: each char16_t is two
    // bytes, hence size() * 2.
    std::u16string expected = u"\\??\\C:\\p\\busy.dll";
    EXPECT_NE(pending().find(std::string(reinterpret_cast<const char *>(expected.data()),
                                         expected.size() * 2)),
              std::string::npos);
    // The handle is closed only after both rows, so the file stays busy for each of them.
    CloseHandle(held);
}

TEST_F(InstallTablesTest, MoveTreeEdges) {
    InstallRoot::write(u"C:\\s\\a.txt", "a");
    // Equal (with case) does nothing.
    EXPECT_EQ(MoveTree(u"C:\\s", u"C:\\s", 2), 0);
    EXPECT_TRUE(exists(u"C:\\s\\a.txt"));
    // An unlistable source.
    EXPECT_EQ(MoveTree(u"C:\\none", u"C:\\t", 2), 1);
    // A target inside the source: refused before anything moves.
    EXPECT_EQ(MoveTree(u"C:\\s", u"C:\\S\\inner", 2), 1);
    // C:\S\inner counts as inside C:\s despite the case. The source file still reading "a" shows
    // nothing moved before the refusal.
    EXPECT_EQ(read(u"C:\\s\\a.txt"), "a");
    // A link moves as itself; the file it names stays where it is.
    InstallRoot::write(u"C:\\outside\\user.doc", "mine");
    make_link(u"C:\\outside", u"C:\\s\\sub\\dir_link");
    InstallRoot::write(u"C:\\s\\sub\\b.txt", "b");
    // The target folder already exists, so this case moves the tree into an existing folder.
    compat::testing::make_dirs(host(u"C:\\t"));
    EXPECT_EQ(MoveTree(u"C:\\s", u"C:\\t", 2), 0);
    EXPECT_EQ(read(u"C:\\t\\a.txt"), "a");
    EXPECT_EQ(read(u"C:\\t\\sub\\b.txt"), "b");
    // The emptied source root is removed as well as its contents.
    EXPECT_FALSE(exists(u"C:\\s"));
    EXPECT_EQ(read(u"C:\\outside\\user.doc"), "mine");
    // Replace flag: an existing target file goes first.
    InstallRoot::write(u"C:\\r\\a.txt", "newer");
    // MOVEFILE_REPLACE_EXISTING (the "| 0" adds nothing) lets the newer a.txt overwrite the one
    // moved in above.
    EXPECT_EQ(MoveTree(u"C:\\r", u"C:\\t", MOVEFILE_REPLACE_EXISTING | 0), 0);
    EXPECT_EQ(read(u"C:\\t\\a.txt"), "newer");
}

TEST_F(InstallTablesTest, OldTreeDeletionNeverFollowsLinks) {
    InstallRoot::write(u"C:\\Old\\Program\\KQVelmora.exe", "x");
    InstallRoot::write(u"C:\\Old\\Hidden\\inner.txt", "y");
    // Non-ASCII folder and file names check that the printed log keeps them intact.
    InstallRoot::write(u"C:\\Old\\数据\\记录.txt", "z");
    InstallRoot::write(u"C:\\outside\\user.doc", "mine");
    // Hidden and read-only folders are folders all the same.
    ASSERT_TRUE(SetFileAttributesW(u"C:\\Old\\Hidden", FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(SetFileAttributesW(u"C:\\Old\\数据", FILE_ATTRIBUTE_READONLY));
    make_link(u"C:\\outside", u"C:\\Old\\Program\\dir_link");
    make_link(u"C:\\outside\\user.doc", u"C:\\Old\\file_link.doc");
    // Stdout is captured so the lines DeleteTreeAnsi prints can be matched.
    testing::internal::CaptureStdout();
    DeleteTreeAnsi(u"C:\\Old");
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(exists(u"C:\\Old"));
    EXPECT_EQ(read(u"C:\\outside\\user.doc"), "mine");
    // The tree's "." entry is printed joined to the root path.
    EXPECT_NE(printed.find("文件: C:\\Old\\.\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("删除文件: C:\\Old\\数据\\记录.txt\n"), std::string::npos) << printed;
    // The closing line names the last sub-folder seen.
    EXPECT_TRUE(printed.ends_with("删除目录: \n删除目录: C:\\Old\\数据\n")) << printed;
    testing::internal::CaptureStdout();
    // On the second run the folder is already gone, so the only output is the failure line for the
    // listing.
    DeleteTreeAnsi(u"C:\\Old");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "read file fail!\n");
}

TEST_F(InstallTablesTest, RegistryRowResults) {
    struct Case {
        RegistryEntry row;
        HRESULT result;
    };
    const std::u16string key = u"Software\\KQTest";
    // Root names must match exactly, so a lower-case or short HKLM form gives 1, as do the
    // REG_EXPAND_SZ and REG_BINARY rows. A 300-character key gives E_FAIL, and only the two
    // well-formed rows give S_OK.
    const Case cases[] = {
        {{u"HKEY_LOCAL_MACHINE", key, u"Text", u"abc", 0, REG_SZ, 0}, S_OK},
        {{u"HKEY_CURRENT_USER", key, u"Number", u"", 7, REG_DWORD, 0}, S_OK},
        {{u"HKEY_local_machine", key, u"Text", u"abc", 0, REG_SZ, 0}, 1},
        {{u"HKLM", key, u"Text", u"abc", 0, REG_SZ, 0}, 1},
        {{u"HKEY_LOCAL_MACHINE", key, u"Expand", u"abc", 0, REG_EXPAND_SZ, 0}, 1},
        {{u"HKEY_LOCAL_MACHINE", key, u"Binary", u"", 1, REG_BINARY, 0}, 1},
        {{u"HKEY_LOCAL_MACHINE", std::u16string(300, u'k'), u"Text", u"abc", 0, REG_SZ, 0}, E_FAIL},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(WriteRegistryEntry(c.row), c.result) << compat::to_utf8(c.row.value_name);
    }
    bool text = false;
    for (const auto &row : compat::testing::registry_dump(root.path())) {
        // Rows that returned 1 must have written nothing.
        ASSERT_FALSE(row.name && (*row.name == "Expand" || *row.name == "Binary"));
        if (row.name && *row.name == "Text") {
            text = true;
            // REG_SZ data is stored as UTF-16 with its terminator. "abc" is three two-byte units
            // plus two zero bytes, 8 bytes in all.
            EXPECT_EQ(row.data, std::string("a\0b\0c\0\0\0", 8));
        }
    }
    EXPECT_TRUE(text);
}

TEST_F(InstallTablesTest, ShortcutsSetOnlyWhatIsGivenAndReportCreationFailure) {
    // C:\links\deep does not exist beforehand, so a successful CreateShortcut must also create the
    // folders.
    ShortcutEntry row = InitShortcutEntry(u"C:\\links\\deep\\a.lnk", u"C:\\x\\p.exe", 0);
    row.arguments = u"-a";
    EXPECT_EQ(CreateShortcut(row), S_OK);
    compat::ShellLinkData link;
    ASSERT_TRUE(compat::parse_shell_link(read(u"C:\\links\\deep\\a.lnk"), link));
    EXPECT_EQ(link.path, u"C:\\x\\p.exe");
    EXPECT_EQ(link.arguments, u"-a");
    // Fields left unset come back empty, and the show command defaults to SW_SHOWNORMAL.
    EXPECT_EQ(link.working_directory, u"");
    EXPECT_EQ(link.description, u"");
    EXPECT_EQ(link.show_cmd, SW_SHOWNORMAL);

    // Path variables on the folders, text variables on the link path only.
    CQuillonPath::GetInstance().SetInstallDir(kPreInstall, kInstall, nullptr, kWork);
    ShortcutEntry named = InitShortcutEntry(u"C:\\links\\${STR_ORVANTMINES}.lnk",
                                            u"${KQInstall}\\${STR_ORVANTMINES}.exe", 0);
    named.arguments = u"${KQInstall}";
    // ${KQInstall} in the target's folder is replaced with the install folder set above, and the
    // text variable in the link's own file name is replaced too. The text variable in the target's
    // file name and the arguments keep their ${...} text.
    EXPECT_EQ(ExpandShortcutEntry(named), S_OK);
    ASSERT_TRUE(compat::parse_shell_link(read(u"C:\\links\\VelmoraCustom.lnk"), link));
    EXPECT_EQ(link.path, std::u16string(kInstall) + u"\\${STR_ORVANTMINES}.exe");
    EXPECT_EQ(link.arguments, u"${KQInstall}");

    // This fact makes shell-link creation fail. The call must then return E_FAIL and leave no file
    // behind.
    root.set_fact("shell", "shelllink_fail", "1");
    EXPECT_EQ(CreateShortcut(InitShortcutEntry(u"C:\\links\\b.lnk", u"C:\\x", 0)), E_FAIL);
    EXPECT_FALSE(exists(u"C:\\links\\b.lnk"));
}

TEST_F(InstallTablesTest, OldInstallFolderGuard) {
    InstallRoot::write(u"C:\\Prod\\uninstall.exe", "u");
    InstallRoot::write(u"C:\\Prod2\\Program\\KQVelmora.exe", "k");
    InstallRoot::write(u"C:\\Plain\\file.txt", "f");
    InstallRoot::write(u"C:\\uninstall.exe", "u");
    InstallRoot::write(u"C:\\Windows\\uninstall.exe", "u");
    struct Case {
        std::u16string path;
        bool allowed;
    };
    const Case cases[] = {
        {u"", false},
        {u"C:", false},
        {u"C:\\", false},
        {u"Prod", false},
        {u"C:\\Windows", false},
        {u"C:\\Plain", false},
        {u"C:\\Prod", true},
        {u"C:\\Prod\\", true},
        {u"C:\\Prod2", true},
        {u"\\\\server\\share", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(IsOldInstallFolder(c.path), c.allowed) << compat::to_utf8(c.path);
    }
}

}  // namespace
