/*
 * These tests expand text through a CVariableTable built from a CQuillonPath: first its ${Name}
 * folder variables, then ExpandStringVariables for the product names, and the results are compared
 * with the machine's folders. On Linux a machine root supplies a fixed layout; on Windows the
 * expected folders are read from the system once and shared. Mode 1 selects the per-user folders
 * and Mode 2 the common ones. The four-argument SetInstallDir sets pre-install, install and work
 * folders. The one-argument form leaves ${KQWork} and ${KQPreInstall} unexpanded.
 */
#include <gtest/gtest.h>

#include <string>

#include "kqwin32/windows.h"
#include "paths/string_table.h"
#include "paths/variable_table.h"
#include "scratch_folder.h"

namespace {

// The machine's folders the expansions name: on Linux the machine root's
// Windows 7 layout (user "test"), on Windows the system's known folders.
struct Folders {
    // One field for each folder a variable resolves to; temp keeps its trailing backslash, so
    // "${Temp}x" joins directly.
    std::u16string roaming, programs, common_programs, desktop, common_desktop, quick_launch,
        program_data, public_documents, local_low, system, temp;
};

#ifdef _WIN32
// The known folders the library has no names for.
constexpr KNOWNFOLDERID kPrograms = {
    0xA77F5D77, 0x2E2B, 0x44C3, {0xA6, 0xA2, 0xAB, 0xA6, 0x01, 0x05, 0x4A, 0x51}};
constexpr KNOWNFOLDERID kCommonPrograms = {
    0x0139D44E, 0x6AFE, 0x49F2, {0x86, 0x90, 0x3D, 0xAF, 0xCA, 0xE6, 0xFF, 0xB8}};
constexpr KNOWNFOLDERID kDesktop = {
    0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};
constexpr KNOWNFOLDERID kPublicDesktop = {
    0xC4AA340D, 0xF20F, 0x4863, {0xAF, 0xEF, 0xF8, 0x7E, 0xF2, 0xE6, 0xBA, 0x25}};
constexpr KNOWNFOLDERID kPublicDocuments = {
    0xED4824AF, 0xDCE4, 0x45A8, {0x81, 0xE2, 0xFC, 0x79, 0x65, 0x08, 0x36, 0x34}};
constexpr KNOWNFOLDERID kSystem = {
    0x1AC14E77, 0x02E7, 0x4E5D, {0xB7, 0x44, 0x2E, 0xB1, 0xAE, 0x51, 0x98, 0xB7}};

// Any failure gives an empty string. The buffer is freed on every path, and CoTaskMemFree accepts
// null.
std::u16string known(REFKNOWNFOLDERID id) {
    PWSTR folder = nullptr;
    std::u16string out;
    if (SHGetKnownFolderPath(id, 0, nullptr, &folder) == S_OK && folder != nullptr) {
        out = folder;
    }
    CoTaskMemFree(folder);
    return out;
}

const Folders &folders() {
    // Built once on first use, so every test compares against the same values.
    static const Folders f = [] {
        char16_t temp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, temp);
        Folders f{known(FOLDERID_RoamingAppData),
                  known(kPrograms),
                  known(kCommonPrograms),
                  known(kDesktop),
                  known(kPublicDesktop),
                  known(FOLDERID_QuickLaunch),
                  known(FOLDERID_ProgramData),
                  known(kPublicDocuments),
                  known(FOLDERID_LocalAppDataLow),
                  known(kSystem),
                  temp};
        // Without the Quick Launch folder (a fresh Wine prefix has none): the
        // programs folder's profile, two levels up, with the old layout below.
        if (f.quick_launch.empty()) {
            const std::u16string programs = f.programs;
            const size_t cut = programs.rfind(u'\\', programs.rfind(u'\\') - 1);
            f.quick_launch = programs.substr(0, cut) +
                             u"\\Application Data\\Microsoft\\Internet Explorer\\Quick Launch";
        }
        return f;
    }();
    return f;
}

// Nothing to set up: the folders are the system's.
struct Machine {
    Machine() {}
};
#else
const Folders &folders() {
    // Static, like the Windows form, so callers get one shared layout.
    static const Folders f{
        u"C:\\Users\\test\\AppData\\Roaming",
        u"C:\\Users\\test\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs",
        u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs",
        u"C:\\Users\\test\\Desktop",
        u"C:\\Users\\Public\\Desktop",
        u"C:\\Users\\test\\AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch",
        u"C:\\ProgramData",
        u"C:\\Users\\Public\\Documents",
        u"C:\\Users\\test\\AppData\\LocalLow",
        u"C:\\Windows\\system32",
        u"C:\\Users\\test\\AppData\\Local\\Temp\\"};
    return f;
}

// A Windows 7 machine root for the case.
using Machine = compat::testing::ScopedMachineRoot;
#endif

// The install, pre-install and work folders that the rows hand to SetInstallDir and expect back.
const std::u16string install = u"C:\\Program Files\\KQVelmora";
const std::u16string pre = u"C:\\Program Files\\KQVelmora-preInstall";
const std::u16string work = u"C:\\Users\\test\\AppData\\Local\\Temp\\kqwork";

// One case: the input, the Mode to set before expanding, and the expected text.
struct row {
    std::u16string in;
    int mode;
    std::u16string out;
};

// Path then text variables, as the install and uninstall workers do.
std::u16string expand(CVariableTable &table, const std::u16string &text, int mode) {
    // The row's input is copied so it stays intact for the trace.
    std::u16string out = text;
    // Mode is set before each row, so one table can mix per-user and common rows.
    table.Mode = mode;
    // Path expansion must report 0; the string pass's return value is not checked, only the final
    // text.
    EXPECT_EQ(table.ExpandPathVariables(out), 0);
    ExpandStringVariables(out);
    return out;
}

void check(CVariableTable &table, const row *rows, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // The trace shows the failing row's input as UTF-8.
        SCOPED_TRACE(compat::to_utf8(rows[i].in));
        EXPECT_EQ(expand(table, rows[i].in, rows[i].mode), rows[i].out);
    }
}

TEST(VariableTable, InstallerRows) {
    Machine machine;
    const Folders &f = folders();
    CQuillonPath paths;
    // Arguments in order: pre-install, install, a null, and work.
    paths.SetInstallDir(pre, install, nullptr, work);
    CVariableTable table(paths);
    // A new table starts in Mode 1.
    EXPECT_EQ(table.Mode, 1);
    table.PacketVersion = u"1.2.3.4";
    // ${OldVersion} was never set and expands to nothing. ${Temp} keeps its trailing backslash.
    // Names match only exactly and only when closed.
    const row rows[] = {
        // Install, shortcut and registry rows.
        {u"${KQInstall}\\uninstall.exe /S", 1, install + u"\\uninstall.exe /S"},
        {u"${KQWork}\\Program\\atl90.dll", 1, work + u"\\Program\\atl90.dll"},
        {u"${KQWork}\\Skp\\BasicControls.skp", 1, work + u"\\Skp\\BasicControls.skp"},
        {u"${KQPreInstall}", 1, pre},
        {u"${SMPrograms}\\${STR_ORVANTMINES}\\${STR_STARTUP_ORVANTMINES}.lnk", 1,
         f.programs + u"\\VelmoraCustom\\\u542F\u52A8VelmoraCustom.lnk"},
        {u"${SMPrograms}\\${STR_ORVANTMINES}\\${STR_UNINSTALL_ORVANTMINES}.lnk", 2,
         f.common_programs + u"\\VelmoraCustom\\\u5378\u8F7DVelmoraCustom.lnk"},
        {u"${Desktop}\\${STR_ORVANTMINES}.lnk", 1, f.desktop + u"\\VelmoraCustom.lnk"},
        {u"${Desktop}\\${STR_ORVANTMINES}.lnk", 2, f.common_desktop + u"\\VelmoraCustom.lnk"},
        {u"${QuickLaunch}\\${STR_ORVANTMINES}.lnk", 1, f.quick_launch + u"\\VelmoraCustom.lnk"},
        {u"${PacketVersion}|${OldVersion}|", 1, u"1.2.3.4||"},
        // Every other folder name.
        {u"${KQData}|${KQProgramData}", 1,
         f.program_data + u"\\KQVelmora\\data|" + f.program_data + u"\\KQVelmora\\"},
        {u"${KQProfiles}|${KQSkin}|${KQUserData}", 1,
         f.public_documents + u"\\KQVelmora\\Profiles|" + f.public_documents +
             u"\\KQVelmora\\skin|" + f.public_documents + u"\\KQVelmora\\"},
        {u"${AppData}|${SystemDirectory}|${UserInstdir}", 1,
         f.roaming + u"|" + f.system + u"|" + install},
        {u"${KQLocalLowPath}|${Temp}x", 1, f.local_low + u"\\KQVelmora\\|" + f.temp + u"x"},
        // Left as written.
        {u"${kqinstall}\\${KQINSTALL}\\${KQInstal}\\${KQInstall", 1,
         u"${kqinstall}\\${KQINSTALL}\\${KQInstal}\\${KQInstall"},
        {u"${STR_YES}\\${STR_NAME}", 1, u"${STR_YES}\\${STR_NAME}"},
        {u"${${Temp}}", 1, u"${" + f.temp + u"}"},
    };
    check(table, rows, std::size(rows));
}

// The uninstaller's rows, in its uninstaller form.
TEST(VariableTable, UninstallRows) {
    Machine machine;
    const Folders &f = folders();
    CQuillonPath paths;
    paths.SetInstallDir(install + u"\\");
    CVariableTable table(paths);
    const std::u16string start = u"\\VelmoraCustom\\\u542F\u52A8VelmoraCustom.lnk";
    const std::u16string remove = u"\\VelmoraCustom\\\u5378\u8F7DVelmoraCustom.lnk";
    const row rows[] = {
        {u"${QuickLaunch}\\${STR_ORVANTMINES}.lnk", 1, f.quick_launch + u"\\VelmoraCustom.lnk"},
        {u"${Desktop}\\${STR_ORVANTMINES}.lnk", 1, f.desktop + u"\\VelmoraCustom.lnk"},
        {u"${SMPrograms}\\${STR_ORVANTMINES}\\${STR_STARTUP_ORVANTMINES}.lnk", 1,
         f.programs + start},
        {u"${SMPrograms}\\${STR_ORVANTMINES}\\${STR_UNINSTALL_ORVANTMINES}.lnk", 1,
         f.programs + remove},
        {u"${SMPrograms}\\${STR_ORVANTMINES}\\${STR_STARTUP_ORVANTMINES}.lnk", 2,
         f.common_programs + start},
        {u"${Desktop}\\${STR_ORVANTMINES}.lnk", 2, f.common_desktop + u"\\VelmoraCustom.lnk"},
        {u"${KQInstall}\\uninstall.exe", 1, install + u"\\uninstall.exe"},
        {u"${KQInstall}\\Program", 1, install + u"\\Program"},
        {u"${KQInstall}\\SKP", 1, install + u"\\SKP"},
        {u"${KQInstall}\\profiles", 1, install + u"\\profiles"},
        {u"${KQInstall}\\Data\\thumb", 1, install + u"\\Data\\thumb"},
        {u"${KQInstall}\\Data\\history.jpg", 1, install + u"\\Data\\history.jpg"},
        {u"${SMPrograms}\\${STR_ORVANTMINES}", 2, f.common_programs + u"\\VelmoraCustom"},
        {u"${KQInstall}\\Profiles", 1, install + u"\\Profiles"},
        {u"${KQInstall}", 1, install},
    };
    check(table, rows, std::size(rows));
}

// Folder values are inserted verbatim, so their own "${...}" text survives; each slot's value also
// shows which argument feeds which variable.
TEST(VariableTable, InsertedFoldersAreNeverExpandedAgain) {
    Machine machine;
    CQuillonPath paths;
    paths.SetInstallDir(u"D:\\${KQInstall}-pre", u"D:\\${Temp}x", nullptr, u"${Desktop}");
    CVariableTable table(paths);
    const row rows[] = {
        {u"${KQInstall}\\Program", 1, u"D:\\${Temp}x\\Program"},
        {u"${KQData}", 1, u"D:\\${Temp}x\\data"},
        {u"${KQPreInstall}|${KQWork}", 1, u"D:\\${KQInstall}-pre|${Desktop}"},
    };
    check(table, rows, std::size(rows));
}

// In the uninstaller form ${KQWork} and ${KQPreInstall} stay as written, while Mode 2 still picks
// the common folders.
TEST(VariableTable, UninstallerFormKeepsWorkFolderNames) {
    Machine machine;
    CQuillonPath paths;
    paths.SetInstallDir(install);
    CVariableTable table(paths);
    const row rows[] = {
        {u"${KQWork}\\a|${KQPreInstall}", 1, u"${KQWork}\\a|${KQPreInstall}"},
        {u"${KQInstall}\\Data\\history.jpg", 2, install + u"\\Data\\history.jpg"},
        {u"${SMPrograms}\\${STR_ORVANTMINES}", 2, folders().common_programs + u"\\VelmoraCustom"},
    };
    check(table, rows, std::size(rows));
}

#ifndef _WIN32
// Linux only: the folders are emptied through the machine root's facts.
TEST(VariableTable, EmptyFoldersStayUnexpanded) {
    // Emptied folders leave their variables unexpanded instead of inserting nothing. Only the
    // per-user desktop is emptied, so Mode 2 still expands. Empty pre-install and work values act
    // as unset, while the unset versions expand to nothing.
    Machine root;
    root.set_fact("folders", "program_data", "");
    root.set_fact("folders", "desktop", "");
    CQuillonPath paths;
    paths.SetInstallDir(u"", install, nullptr, u"");
    CVariableTable table(paths);
    const row rows[] = {
        {u"${KQData}\\thumb", 1, u"${KQData}\\thumb"},
        {u"${KQProgramData}", 1, u"${KQProgramData}"},
        {u"${Desktop}\\${STR_ORVANTMINES}.lnk", 1, u"${Desktop}\\VelmoraCustom.lnk"},
        {u"${Desktop}", 2, u"C:\\Users\\Public\\Desktop"},
        {u"${KQWork}|${KQPreInstall}", 1, u"${KQWork}|${KQPreInstall}"},
        {u"${KQInstall}${PacketVersion}${OldVersion}", 1, install},
    };
    check(table, rows, std::size(rows));
}
#endif

TEST(VariableTable, DeleteFileExpandsFirst) {
    // The scratch folder gives a real file to delete through an install folder that the library
    // addresses by its Windows path.
    winlib_test::ScratchFolder folder;
    CQuillonPath paths;
    paths.SetInstallDir(folder.path("KQVelmora"));
    CVariableTable table(paths);
    folder.make_dirs("KQVelmora/Program");
    folder.write("KQVelmora/Program/VelmoraCustom.lnk", "x");
    const std::u16string link = u"${KQInstall}\\Program\\${STR_ORVANTMINES}.lnk";
    // DeleteFile expands the path and the product name before deleting, and returns S_OK once the
    // file is gone.
    EXPECT_EQ(table.DeleteFile(link), S_OK);
    EXPECT_EQ(GetFileAttributesW(folder.path("KQVelmora\\Program\\VelmoraCustom.lnk").c_str()),
              INVALID_FILE_ATTRIBUTES);
    // A second delete of the same file fails. So does a name that stays unexpanded, as ${KQWork}
    // does in the uninstaller form.
    EXPECT_EQ(table.DeleteFile(link), E_FAIL);
    EXPECT_EQ(table.DeleteFile(u"${KQWork}\\x"), E_FAIL);
}

}  // namespace
