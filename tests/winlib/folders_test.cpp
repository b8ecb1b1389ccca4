/*
 * Tests the folder lookups on a simulated machine whose OS version and folder facts each test
 * sets. Covers the helper's known folders on 5.1 and 6.1, the product folders derived from an
 * install folder, the quick-launch fallback and small path helpers. Each machine root is scoped,
 * so facts set in one test or loop pass don't reach the next.
 */
#include <gtest/gtest.h>

#include <string>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"
#include "paths/quillon_path.h"

namespace {

using compat::testing::ScopedMachineRoot;

std::string narrow(const std::u16string &s) {
    return compat::to_utf8(s);
}

// One expected machine: its OS version fact, the install folder given, and the product folders in
// enum order.
struct machine {
    const char *version;
    std::u16string install;
    // The twelve product rows, in order; the last two as given.
    std::u16string rows[10];
};

// Passed in as the pre-install and work folders, and expected back unchanged.
const std::u16string pre = u"C:\\Program Files\\KQVelmora-preInstall";
const std::u16string work = u"C:\\Users\\test\\AppData\\Local\\Temp\\kqsetup";

TEST(QuillonPath, ProductRowsPerMachine) {
    const std::u16string user = u"C:\\Users\\test\\AppData\\LocalLow\\KQVelmora\\";
    const std::u16string xp_local =
        u"C:\\Documents and Settings\\test\\Local Settings\\Application Data\\KQVelmora\\";
    // On 5.1, and for an install off the system drive, the shared rows use the install folder. A
    // system-drive install on 6.0 or later uses ProgramData and the public documents. Trailing
    // backslashes are trimmed from the install row, and its case is kept.
    const machine machines[] = {
        {"5.1",
         u"C:\\Program Files\\KQVelmora",
         {u"C:\\Program Files\\KQVelmora", u"C:\\Program Files\\KQVelmora", xp_local,
          u"C:\\Program Files\\KQVelmora", u"C:\\Program Files\\KQVelmora\\skin",
          u"C:\\Program Files\\KQVelmora\\Profiles", u"C:\\Program Files\\KQVelmora\\data",
          u"C:\\Program Files\\KQVelmora\\Program", u"", u""}},
        {"6.0",
         u"C:\\Program Files\\KQVelmora\\\\",
         {u"C:\\ProgramData\\KQVelmora\\", u"C:\\Users\\Public\\Documents\\KQVelmora\\", user,
          u"C:\\Program Files\\KQVelmora", u"C:\\Users\\Public\\Documents\\KQVelmora\\skin",
          u"C:\\Users\\Public\\Documents\\KQVelmora\\Profiles", u"C:\\ProgramData\\KQVelmora\\data",
          u"C:\\Program Files\\KQVelmora\\Program", u"", u""}},
        {"6.1",
         u"c:\\kq\\",
         {u"C:\\ProgramData\\KQVelmora\\", u"C:\\Users\\Public\\Documents\\KQVelmora\\", user,
          u"c:\\kq", u"C:\\Users\\Public\\Documents\\KQVelmora\\skin",
          u"C:\\Users\\Public\\Documents\\KQVelmora\\Profiles", u"C:\\ProgramData\\KQVelmora\\data",
          u"c:\\kq\\Program", u"", u""}},
        {"6.1",
         u"D:\\Games\\KQ",
         {u"D:\\Games\\KQ", u"D:\\Games\\KQ", user, u"D:\\Games\\KQ", u"D:\\Games\\KQ\\skin",
          u"D:\\Games\\KQ\\Profiles", u"D:\\Games\\KQ\\data", u"D:\\Games\\KQ\\Program", u"", u""}},
    };
    for (const machine &m : machines) {
        SCOPED_TRACE(std::string(m.version) + " " + narrow(m.install));
        ScopedMachineRoot root;
        // Drive D exists on every pass, so the D: install resolves.
        root.add_drive('d');
        root.set_fact("os", "version", m.version);
        CQuillonPath paths;
        EXPECT_EQ(paths.SetInstallDir(pre, m.install, nullptr, work), 0);
        for (int row = 0; row < CQuillonPath::ProductFolderCount; ++row) {
            // Rows are numbered from 1 in failure messages.
            SCOPED_TRACE(row + 1);
            EXPECT_EQ(paths.GetProductFolder(static_cast<CQuillonPath::ProductFolder>(row)),
                      m.rows[row]);
        }
        EXPECT_EQ(paths.GetPreInstallDir(), pre);
        EXPECT_EQ(paths.GetWorkDir(), work);
    }
}

// Each folder is checked on a 5.1 and a 6.1 machine; an empty expected value means the helper has
// no such folder on that version, as with ProgramData on 5.1.
TEST(PathHelper, KnownFoldersFollowTheOsVersion) {
    struct row {
        CPathHelper::Folder folder;
        std::u16string xp, seven;
    };
    const std::u16string xp_profile = u"C:\\Documents and Settings\\test";
    const std::u16string xp_all = u"C:\\Documents and Settings\\All Users";
    const row rows[] = {
        {CPathHelper::ProgramFiles, u"C:\\Program Files", u"C:\\Program Files"},
        {CPathHelper::ProgramData, u"", u"C:\\ProgramData"},
        {CPathHelper::LocalLowAppData, xp_profile + u"\\Local Settings\\Application Data",
         u"C:\\Users\\test\\AppData\\LocalLow"},
        {CPathHelper::Reserved, u"", u""},
        {CPathHelper::RoamingAppData, u"", u"C:\\Users\\test\\AppData\\Roaming"},
        {CPathHelper::QuickLaunch, u"",
         u"C:\\Users\\test\\AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch"},
        {CPathHelper::CommonAppData, xp_all + u"\\Application Data", u"C:\\ProgramData"},
        {CPathHelper::SystemFolder, u"C:\\WINDOWS\\system32", u"C:\\Windows\\system32"},
        {CPathHelper::WindowsFolder, u"C:\\WINDOWS", u"C:\\Windows"},
        {CPathHelper::Desktop, xp_profile + u"\\Desktop", u"C:\\Users\\test\\Desktop"},
        {CPathHelper::Programs, xp_profile + u"\\Start Menu\\Programs",
         u"C:\\Users\\test\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
        {CPathHelper::Public, u"", u"C:\\Users\\Public"},
        {CPathHelper::CommonDocuments, xp_all + u"\\Documents", u"C:\\Users\\Public\\Documents"},
        {CPathHelper::CommonDesktop, xp_all + u"\\Desktop", u"C:\\Users\\Public\\Desktop"},
        {CPathHelper::CommonPrograms, xp_all + u"\\Start Menu\\Programs",
         u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
        {CPathHelper::Temp, xp_profile + u"\\Local Settings\\Temp\\",
         u"C:\\Users\\test\\AppData\\Local\\Temp\\"},
    };
    for (bool xp : {true, false}) {
        ScopedMachineRoot root;
        root.set_fact("os", "version", xp ? "5.1" : "6.1");
        CPathHelper helper;
        // Before Init every folder is empty, shown here for ProgramFiles.
        EXPECT_EQ(helper.GetFolder(CPathHelper::ProgramFiles), u"");
        EXPECT_EQ(helper.Init(), 0);
        for (const row &r : rows) {
            SCOPED_TRACE(std::to_string(xp) + " row " + std::to_string(r.folder + 1));
            EXPECT_EQ(helper.GetFolder(r.folder), xp ? r.xp : r.seven);
        }
        std::u16string untouched = u"kept";
        // On 5.1 GetKnownFolder returns 1 and leaves the output untouched; on 6.1 it returns 0 and
        // writes the public folder.
        EXPECT_EQ(helper.GetKnownFolder(FOLDERID_Public, untouched), xp ? 1 : 0);
        EXPECT_EQ(untouched, xp ? u"kept" : u"C:\\Users\\Public");
    }
}

// An empty fact gives an empty folder, and GetCsidlFolder still returns 0 while overwriting the
// stale output. Init reads the facts only once, so a changed desktop fact isn't seen by a second
// Init.
TEST(PathHelper, InitRunsOnceAndMissingFoldersStayEmpty) {
    ScopedMachineRoot root;
    root.set_fact("folders", "desktop", "");
    root.set_fact("folders", "common_documents", "");
    CPathHelper helper;
    helper.Init();
    EXPECT_EQ(helper.GetFolder(CPathHelper::Desktop), u"");
    std::u16string out = u"stale";
    EXPECT_EQ(CPathHelper::GetCsidlFolder(out, CSIDL_COMMON_DOCUMENTS), 0);
    EXPECT_EQ(out, u"");
    root.set_fact("folders", "desktop", "C:\\Elsewhere");
    helper.Init();
    EXPECT_EQ(helper.GetFolder(CPathHelper::Desktop), u"");
}

// The new text, untrimmed, is compared with the stored trimmed folder. "C:\kq\\" differs from
// "C:\kq" and derives again, updating the pre-install and work folders to P2 and W2; "C:\kq"
// matches, so that call changes nothing.
TEST(QuillonPath, TrailingBackslashesAreComparedBeforeTrimming) {
    ScopedMachineRoot root;
    CQuillonPath paths;
    paths.SetInstallDir(u"P1", u"C:\\kq\\\\", nullptr, u"W1");
    EXPECT_EQ(paths.GetProductFolder(CQuillonPath::InstallDir), u"C:\\kq");
    // The same text with its backslashes derives again.
    paths.SetInstallDir(u"P2", u"C:\\kq\\\\", nullptr, u"W2");
    EXPECT_EQ(paths.GetPreInstallDir(), u"P2");
    // The stored, trimmed text changes nothing.
    paths.SetInstallDir(u"P3", u"C:\\kq", nullptr, u"W3");
    EXPECT_EQ(paths.GetPreInstallDir(), u"P2");
    EXPECT_EQ(paths.GetWorkDir(), u"W2");
    // A different folder derives again, and the program row becomes the install folder plus
    // "\Program".
    paths.SetInstallDir(u"P4", u"D:\\other", nullptr, u"W4");
    EXPECT_EQ(paths.GetProductFolder(CQuillonPath::ProgramDir), u"D:\\other\\Program");
    EXPECT_EQ(paths.GetWorkDir(), u"W4");
}

// With the one-argument form no pre-install or work folder is set, so both optionals are empty,
// yet product folders are still derived.
TEST(QuillonPath, UninstallerFormHasNoPreInstallOrWorkFolder) {
    ScopedMachineRoot root;
    CQuillonPath paths;
    paths.SetInstallDir(u"C:\\Program Files\\KQVelmora");
    EXPECT_FALSE(paths.GetPreInstallDir().has_value());
    EXPECT_FALSE(paths.GetWorkDir().has_value());
    EXPECT_EQ(paths.GetProductFolder(CQuillonPath::DataDir), u"C:\\ProgramData\\KQVelmora\\data");
}

// With the ProgramData and local-low base folders empty, the rows built on them are empty, while
// the skin row, built on the public documents, is unaffected. An install folder of backslashes
// only trims to empty, leaving the install and program rows empty.
TEST(QuillonPath, EmptyBaseFoldersLeaveDerivedRowsEmpty) {
    ScopedMachineRoot root;
    root.set_fact("folders", "program_data", "");
    root.set_fact("folders", "local_appdata_low", "");
    CQuillonPath paths;
    paths.SetInstallDir(u"C:\\Program Files\\KQVelmora");
    EXPECT_EQ(paths.GetProductFolder(CQuillonPath::ProgramDataDir), u"");
    EXPECT_EQ(paths.GetProductFolder(CQuillonPath::DataDir), u"");
    EXPECT_EQ(paths.GetProductFolder(CQuillonPath::LocalLowDir), u"");
    EXPECT_EQ(paths.GetProductFolder(CQuillonPath::SkinDir),
              u"C:\\Users\\Public\\Documents\\KQVelmora\\skin");
    paths.SetInstallDir(u"\\\\");
    EXPECT_EQ(paths.GetProductFolder(CQuillonPath::InstallDir), u"");
    EXPECT_EQ(paths.GetProductFolder(CQuillonPath::ProgramDir), u"");
}

// On 5.1 the quick-launch folder is derived from the Programs folder by dropping its trailing
// Start Menu\Programs part (a final backslash is allowed) and appending the application-data path.
// "C:\Programs" or an empty folder gives empty; on 6.1 the known folder is used.
TEST(QuillonPath, QuickLaunchDir) {
    const std::u16string below = u"\\Application Data\\Microsoft\\Internet Explorer\\Quick Launch";
    struct row {
        const char *version;
        const char *programs;  // nullptr: the default
        std::u16string expected;
    };
    const row rows[] = {
        {"5.1", nullptr, u"C:\\Documents and Settings\\test" + below},
        {"5.1", "C:\\Profiles\\me\\Start Menu\\Programs\\", u"C:\\Profiles\\me" + below},
        {"5.1", "", u""},
        {"5.1", "C:\\Programs", u""},
        // Known folder present: row 6 is used as it is.
        {"6.1", "C:\\Profiles\\me\\Start Menu\\Programs",
         u"C:\\Users\\test\\AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.version) + " " + (r.programs ? r.programs : "default"));
        ScopedMachineRoot root;
        root.set_fact("os", "version", r.version);
        if (r.programs != nullptr) {
            root.set_fact("folders", "programs", r.programs);
        }
        CQuillonPath paths;
        paths.SetInstallDir(u"C:\\kq");
        EXPECT_EQ(paths.GetQuickLaunchDir(), r.expected);
        // The generic getter gives the same answer as GetQuickLaunchDir, including the 5.1
        // fallback.
        EXPECT_EQ(paths.GetFolder(CPathHelper::QuickLaunch), r.expected);
    }
}

// IsOnSystemRoot ignores the drive letter's case and is false for an empty path. IsVistaOrLater is
// true on the default machine, false for 5.1, and false for 6.0 when the platform fact is 1.
TEST(QuillonPath, SmallHelpers) {
    ScopedMachineRoot root;
    root.add_drive('d');
    EXPECT_TRUE(IsOnSystemRoot(u"c:\\x"));
    EXPECT_FALSE(IsOnSystemRoot(u"D:\\x"));
    EXPECT_FALSE(IsOnSystemRoot(u""));
    EXPECT_TRUE(IsVistaOrLater());
    root.set_fact("os", "version", "5.1");
    EXPECT_FALSE(IsVistaOrLater());
    root.set_fact("os", "version", "6.0");
    root.set_fact("os", "platform", "1");
    EXPECT_FALSE(IsVistaOrLater());

    std::u16string out = u"stale";
    // An empty base gives an empty result, replacing the stale text instead of producing a
    // relative path.
    CombinePath(out, u"", u"KQVelmora\\data");
    EXPECT_EQ(out, u"");
    // A trailing backslash on the base isn't doubled.
    CombinePath(out, u"C:\\a\\", u"b");
    EXPECT_EQ(out, u"C:\\a\\b");
    // A 303-character base makes the result empty rather than a cut-off path.
    CombinePath(out, u"C:\\" + std::u16string(300, u'x'), u"b");
    EXPECT_EQ(out, u"");

    std::u16string name = u"n", folder = u"f";
    // Null or empty input returns 0 and leaves name unchanged; a full path returns 1 and splits at
    // the last backslash, which neither part keeps.
    EXPECT_EQ(SplitFilePath(name, nullptr, folder), 0);
    EXPECT_EQ(SplitFilePath(name, u"", folder), 0);
    EXPECT_EQ(name, u"n");
    EXPECT_EQ(SplitFilePath(name, u"C:\\a\\b.txt", folder), 1);
    EXPECT_EQ(name, u"b.txt");
    EXPECT_EQ(folder, u"C:\\a");
}

}  // namespace
