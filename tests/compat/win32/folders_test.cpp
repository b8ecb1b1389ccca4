/*
 * Checks the shell folder lookups of the compat layer: CSIDL paths through SHGetFolderPathW,
 * known-folder IDs through SHGetKnownFolderPath, and the temp, Windows and system directories.
 * Each test builds a ScopedMachineRoot whose os facts choose the layout: an os version of 5.1
 * gives the older paths, and the default gives the newer ones. Known-folder lookups fail at 5.1
 * and 5.2. Entries in the folders facts replace a base folder, folders derived from it follow the
 * change, and an empty entry marks that folder absent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::ScopedMachineRoot;

// Returns the path, or "<failed>" when the call fails. The buffer starts as "x" rather than empty,
// so a success that wrote nothing would show up.
std::u16string csidl_path(int csidl) {
    WCHAR buffer[MAX_PATH] = {u'x'};
    HRESULT hr = SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer);
    return SUCCEEDED(hr) ? std::u16string(buffer) : u"<failed>";
}

// SHGetKnownFolderPath allocates the result, so it is released with CoTaskMemFree. path starts
// null, so a failed call leaves nothing to free.
std::u16string known_path(const KNOWNFOLDERID &id) {
    PWSTR path = nullptr;
    HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
    std::u16string text = SUCCEEDED(hr) ? std::u16string(path) : u"<failed>";
    CoTaskMemFree(path);
    return text;
}

// Expected path for one CSIDL under each layout: seven holds the newer layout and xp the older.
struct CsidlRow {
    int csidl;
    const char16_t *seven;
    const char16_t *xp;
};

const CsidlRow kCsidlRows[] = {
    {CSIDL_PROGRAMS, u"C:\\Users\\test\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs",
     u"C:\\Documents and Settings\\test\\Start Menu\\Programs"},
    {CSIDL_DESKTOPDIRECTORY, u"C:\\Users\\test\\Desktop",
     u"C:\\Documents and Settings\\test\\Desktop"},
    {CSIDL_COMMON_PROGRAMS, u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs",
     u"C:\\Documents and Settings\\All Users\\Start Menu\\Programs"},
    {CSIDL_COMMON_DESKTOPDIRECTORY, u"C:\\Users\\Public\\Desktop",
     u"C:\\Documents and Settings\\All Users\\Desktop"},
    {CSIDL_APPDATA, u"C:\\Users\\test\\AppData\\Roaming",
     u"C:\\Documents and Settings\\test\\Application Data"},
    {CSIDL_LOCAL_APPDATA, u"C:\\Users\\test\\AppData\\Local",
     u"C:\\Documents and Settings\\test\\Local Settings\\Application Data"},
    {CSIDL_COMMON_APPDATA, u"C:\\ProgramData",
     u"C:\\Documents and Settings\\All Users\\Application Data"},
    {CSIDL_WINDOWS, u"C:\\Windows", u"C:\\WINDOWS"},
    {CSIDL_SYSTEM, u"C:\\Windows\\system32", u"C:\\WINDOWS\\system32"},
    {CSIDL_PROGRAM_FILES, u"C:\\Program Files", u"C:\\Program Files"},
    {CSIDL_COMMON_DOCUMENTS, u"C:\\Users\\Public\\Documents",
     u"C:\\Documents and Settings\\All Users\\Documents"},
};

TEST(FoldersTest, CsidlTableAtSevenAndXp) {
    for (bool xp : {false, true}) {
        ScopedMachineRoot root;
        // Each pass builds its own root. Version 5.1 selects the xp column and 6.1 the seven
        // column.
        root.set_fact("os", "version", xp ? "5.1" : "6.1");
        for (const auto &row : kCsidlRows) {
            SCOPED_TRACE(row.csidl);
            EXPECT_EQ(csidl_path(row.csidl), xp ? row.xp : row.seven);
            // CSIDL_FLAG_CREATE returns the same path.
            EXPECT_EQ(csidl_path(row.csidl | CSIDL_FLAG_CREATE), xp ? row.xp : row.seven);
            // The folder exists afterwards, as on a real machine.
            EXPECT_TRUE(PathIsDirectoryW(xp ? row.xp : row.seven));
        }
        WCHAR temp[MAX_PATH];
        DWORD n = GetTempPathW(MAX_PATH, temp);
        std::u16string expected = xp ? u"C:\\Documents and Settings\\test\\Local Settings\\Temp\\"
                                     : u"C:\\Users\\test\\AppData\\Local\\Temp\\";
        EXPECT_EQ(std::u16string(temp), expected);
        // The returned length excludes the NUL and includes the trailing backslash.
        EXPECT_EQ(n, expected.size());
    }
}

TEST(FoldersTest, KnownFoldersFromVistaOnly) {
    struct Row {
        const KNOWNFOLDERID *id;
        const char16_t *path;
    };
    const Row rows[] = {
        {&FOLDERID_ProgramData, u"C:\\ProgramData"},
        {&FOLDERID_LocalAppDataLow, u"C:\\Users\\test\\AppData\\LocalLow"},
        {&FOLDERID_RoamingAppData, u"C:\\Users\\test\\AppData\\Roaming"},
        {&FOLDERID_QuickLaunch,
         u"C:\\Users\\test\\AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch"},
        {&FOLDERID_Public, u"C:\\Users\\Public"},
    };
    {
        ScopedMachineRoot root;
        EXPECT_TRUE(compat::shell_has_known_folders());
        for (const auto &row : rows) {
            EXPECT_EQ(known_path(*row.id), row.path);
        }
        // An ID the layer has no entry for yields the file-not-found HRESULT and leaves path null.
        GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
        PWSTR path = nullptr;
        EXPECT_EQ(SHGetKnownFolderPath(other, 0, nullptr, &path),
                  HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(path, nullptr);
    }
    for (const char *version : {"5.1", "5.2"}) {
        ScopedMachineRoot root;
        root.set_fact("os", "version", version);
        // At 5.1 and 5.2 the layer reports no known-folder support, and every lookup fails.
        EXPECT_FALSE(compat::shell_has_known_folders());
        for (const auto &row : rows) {
            EXPECT_EQ(known_path(*row.id), u"<failed>");
        }
    }
}

TEST(FoldersTest, OverridesAndAbsentFolders) {
    ScopedMachineRoot root;
    // The user fact changes the profile paths. The appdata override loses its trailing backslash.
    // The empty common_appdata marks that folder absent, so even a create request for it fails.
    root.set_fact("os", "user", "Zhang");
    root.set_fact("folders", "appdata", "D:\\Roam\\");
    root.set_fact("folders", "common_appdata", "");
    root.add_drive('d');
    EXPECT_EQ(csidl_path(CSIDL_DESKTOPDIRECTORY), u"C:\\Users\\Zhang\\Desktop");
    EXPECT_EQ(csidl_path(CSIDL_APPDATA), u"D:\\Roam");
    // Derived folders follow their base.
    EXPECT_EQ(known_path(FOLDERID_QuickLaunch),
              u"D:\\Roam\\Microsoft\\Internet Explorer\\Quick Launch");
    EXPECT_EQ(csidl_path(CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE), u"<failed>");
    WCHAR buffer[MAX_PATH];
    // The failure leaves an empty string in the caller's buffer.
    EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, buffer, CSIDL_COMMON_APPDATA, TRUE));
    EXPECT_EQ(buffer[0], 0);
    // CSIDLs and flags nobody asks for are refused.
    EXPECT_EQ(SHGetFolderPathW(nullptr, 5, nullptr, 0, buffer), E_INVALIDARG);
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA | 0x4000, nullptr, 0, buffer), E_INVALIDARG);
}

TEST(FoldersTest, ShortBuffersGetTheSizeNeeded) {
    ScopedMachineRoot root;
    WCHAR small[4];
    // With a buffer too short for the path, the call returns the size needed including the NUL.
    EXPECT_EQ(GetTempPathW(4, small),
              std::u16string(u"C:\\Users\\test\\AppData\\Local\\Temp\\").size() + 1);
    // C:\Windows is 10 characters, and 11 adds the NUL.
    EXPECT_EQ(GetWindowsDirectoryW(small, 4), 11u);
    WCHAR buffer[MAX_PATH];
    // On success the count excludes the NUL: C:\Windows\system32 is 19 characters.
    EXPECT_EQ(GetSystemDirectoryW(buffer, MAX_PATH), 19u);
    EXPECT_EQ(std::u16string(buffer), u"C:\\Windows\\system32");
}

}  // namespace
