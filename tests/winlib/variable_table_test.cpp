#include <gtest/gtest.h>

#include <string>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"
#include "paths/string_table.h"
#include "paths/variable_table.h"

namespace {

using compat::testing::ScopedMachineRoot;

const std::u16string install = u"C:\\Program Files\\KQVelmora";
const std::u16string pre = u"C:\\Program Files\\KQVelmora-preInstall";
const std::u16string work = u"C:\\Users\\test\\AppData\\Local\\Temp\\kqwork";
const std::u16string roaming = u"C:\\Users\\test\\AppData\\Roaming";
const std::u16string programs = roaming + u"\\Microsoft\\Windows\\Start Menu\\Programs";
const std::u16string common_programs = u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";

struct row {
    std::u16string in;
    int mode;
    std::u16string out;
};

// Path then text variables, as the install and uninstall workers do.
std::u16string expand(CVariableTable &table, const std::u16string &text, int mode) {
    std::u16string out = text;
    table.Mode = mode;
    EXPECT_EQ(table.ExpandPathVariables(out), 0);
    ExpandStringVariables(out);
    return out;
}

void check(CVariableTable &table, const row *rows, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(compat::to_utf8(rows[i].in));
        EXPECT_EQ(expand(table, rows[i].in, rows[i].mode), rows[i].out);
    }
}

TEST(VariableTable, InstallerRowsOnSeven) {
    ScopedMachineRoot root;
    CQuillonPath paths;
    paths.SetInstallDir(pre, install, nullptr, work);
    CVariableTable table(paths);
    EXPECT_EQ(table.Mode, 1);
    table.PacketVersion = u"1.2.3.4";
    const row rows[] = {
        // Install, shortcut and registry rows.
        {u"${KQInstall}\\uninstall.exe /S", 1, install + u"\\uninstall.exe /S"},
        {u"${KQWork}\\Program\\atl90.dll", 1, work + u"\\Program\\atl90.dll"},
        {u"${KQWork}\\Skp\\BasicControls.skp", 1, work + u"\\Skp\\BasicControls.skp"},
        {u"${KQPreInstall}", 1, pre},
        {u"${SMPrograms}\\${STR_ORVANTMINES}\\${STR_STARTUP_ORVANTMINES}.lnk", 1,
         programs + u"\\VelmoraCustom\\\u542F\u52A8VelmoraCustom.lnk"},
        {u"${SMPrograms}\\${STR_ORVANTMINES}\\${STR_UNINSTALL_ORVANTMINES}.lnk", 2,
         common_programs + u"\\VelmoraCustom\\\u5378\u8F7DVelmoraCustom.lnk"},
        {u"${Desktop}\\${STR_ORVANTMINES}.lnk", 1, u"C:\\Users\\test\\Desktop\\VelmoraCustom.lnk"},
        {u"${Desktop}\\${STR_ORVANTMINES}.lnk", 2,
         u"C:\\Users\\Public\\Desktop\\VelmoraCustom.lnk"},
        {u"${QuickLaunch}\\${STR_ORVANTMINES}.lnk", 1,
         roaming + u"\\Microsoft\\Internet Explorer\\Quick Launch\\VelmoraCustom.lnk"},
        {u"${PacketVersion}|${OldVersion}|", 1, u"1.2.3.4||"},
        // Every other folder name.
        {u"${KQData}|${KQProgramData}", 1,
         u"C:\\ProgramData\\KQVelmora\\data|C:\\ProgramData\\KQVelmora\\"},
        {u"${KQProfiles}|${KQSkin}|${KQUserData}", 1,
         u"C:\\Users\\Public\\Documents\\KQVelmora\\Profiles|"
         u"C:\\Users\\Public\\Documents\\KQVelmora\\skin|"
         u"C:\\Users\\Public\\Documents\\KQVelmora\\"},
        {u"${AppData}|${SystemDirectory}|${UserInstdir}", 1,
         roaming + u"|C:\\Windows\\system32|" + install},
        {u"${KQLocalLowPath}|${Temp}x", 1,
         u"C:\\Users\\test\\AppData\\LocalLow\\KQVelmora\\|"
         u"C:\\Users\\test\\AppData\\Local\\Temp\\x"},
        // Left as written.
        {u"${kqinstall}\\${KQINSTALL}\\${KQInstal}\\${KQInstall", 1,
         u"${kqinstall}\\${KQINSTALL}\\${KQInstal}\\${KQInstall"},
        {u"${STR_YES}\\${STR_NAME}", 1, u"${STR_YES}\\${STR_NAME}"},
        {u"${${Temp}}", 1, u"${C:\\Users\\test\\AppData\\Local\\Temp\\}"},
    };
    check(table, rows, std::size(rows));
}

// The uninstaller's rows in a Windows 7 root, in its uninstaller form.
TEST(VariableTable, UninstallRowsOnSeven) {
    ScopedMachineRoot root;
    CQuillonPath paths;
    paths.SetInstallDir(install + u"\\");
    CVariableTable table(paths);
    const std::u16string quick = roaming + u"\\Microsoft\\Internet Explorer\\Quick Launch";
    const std::u16string start = u"\\VelmoraCustom\\\u542F\u52A8VelmoraCustom.lnk";
    const std::u16string remove = u"\\VelmoraCustom\\\u5378\u8F7DVelmoraCustom.lnk";
    const row rows[] = {
        {u"${QuickLaunch}\\${STR_ORVANTMINES}.lnk", 1, quick + u"\\VelmoraCustom.lnk"},
        {u"${Desktop}\\${STR_ORVANTMINES}.lnk", 1, u"C:\\Users\\test\\Desktop\\VelmoraCustom.lnk"},
        {u"${SMPrograms}\\${STR_ORVANTMINES}\\${STR_STARTUP_ORVANTMINES}.lnk", 1, programs + start},
        {u"${SMPrograms}\\${STR_ORVANTMINES}\\${STR_UNINSTALL_ORVANTMINES}.lnk", 1,
         programs + remove},
        {u"${SMPrograms}\\${STR_ORVANTMINES}\\${STR_STARTUP_ORVANTMINES}.lnk", 2,
         common_programs + start},
        {u"${Desktop}\\${STR_ORVANTMINES}.lnk", 2,
         u"C:\\Users\\Public\\Desktop\\VelmoraCustom.lnk"},
        {u"${KQInstall}\\uninstall.exe", 1, install + u"\\uninstall.exe"},
        {u"${KQInstall}\\Program", 1, install + u"\\Program"},
        {u"${KQInstall}\\SKP", 1, install + u"\\SKP"},
        {u"${KQInstall}\\profiles", 1, install + u"\\profiles"},
        {u"${KQInstall}\\Data\\thumb", 1, install + u"\\Data\\thumb"},
        {u"${KQInstall}\\Data\\history.jpg", 1, install + u"\\Data\\history.jpg"},
        {u"${SMPrograms}\\${STR_ORVANTMINES}", 2, common_programs + u"\\VelmoraCustom"},
        {u"${KQInstall}\\Profiles", 1, install + u"\\Profiles"},
        {u"${KQInstall}", 1, install},
    };
    check(table, rows, std::size(rows));
}

TEST(VariableTable, InsertedFoldersAreNeverExpandedAgain) {
    ScopedMachineRoot root;
    root.add_drive('d');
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

TEST(VariableTable, UninstallerFormKeepsWorkFolderNames) {
    ScopedMachineRoot root;
    CQuillonPath paths;
    paths.SetInstallDir(install);
    CVariableTable table(paths);
    const row rows[] = {
        {u"${KQWork}\\a|${KQPreInstall}", 1, u"${KQWork}\\a|${KQPreInstall}"},
        {u"${KQInstall}\\Data\\history.jpg", 2, install + u"\\Data\\history.jpg"},
        {u"${SMPrograms}\\${STR_ORVANTMINES}", 2, common_programs + u"\\VelmoraCustom"},
    };
    check(table, rows, std::size(rows));
}

TEST(VariableTable, EmptyFoldersStayUnexpanded) {
    ScopedMachineRoot root;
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

TEST(VariableTable, DeleteFileExpandsFirst) {
    ScopedMachineRoot root;
    CQuillonPath paths;
    paths.SetInstallDir(install);
    CVariableTable table(paths);
    compat::testing::make_dirs(root.host("drives/c/Program Files/KQVelmora/Program"));
    compat::testing::write_file(
        root.host("drives/c/Program Files/KQVelmora/Program/VelmoraCustom.lnk"), "x");
    const std::u16string link = u"${KQInstall}\\Program\\${STR_ORVANTMINES}.lnk";
    EXPECT_EQ(table.DeleteFile(link), S_OK);
    EXPECT_EQ(GetFileAttributesW(u"C:\\Program Files\\KQVelmora\\Program\\VelmoraCustom.lnk"),
              INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(table.DeleteFile(link), E_FAIL);
    EXPECT_EQ(table.DeleteFile(u"${KQWork}\\x"), E_FAIL);
}

}  // namespace
