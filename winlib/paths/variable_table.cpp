/*
 * Substitutes the installer's "${...}" folder and version variables. Each call builds a table of
 * names and values read from the shared CQuillonPath and this object's fields, then hands it to
 * kq::expand_variables. Because the folders are read on every call, a later SetInstallDir shows in
 * the next expansion. DeleteFile runs path expansion, then text expansion, then the delete.
 */
#include "paths/variable_table.h"

#include <optional>

#include "kqwin32/windows.h"
#include "paths/expand.h"
#include "paths/string_table.h"

namespace {

// A missing folder must not turn a path into a relative or drive-rooted one.
std::optional<std::u16string_view> folder_value(const std::u16string &folder) {
    if (folder.empty()) {
        return std::nullopt;
    }
    return folder;
}

// An absent folder, as in the uninstaller, is treated the same as an empty one.
std::optional<std::u16string_view> folder_value(const std::optional<std::u16string> &folder) {
    if (!folder) {
        return std::nullopt;
    }
    return folder_value(*folder);
}

}  // namespace

// Built on the first call and bound by reference to the process-wide CQuillonPath, so both share
// its folders.
CVariableTable &CVariableTable::GetInstance() {
    static CVariableTable table(CQuillonPath::GetInstance());
    return table;
}

int CVariableTable::ExpandPathVariables(std::u16string &text) {
    CQuillonPath &p = m_paths;
    // Only 2 selects the common folders; 1 and every other value give the current user's.
    bool all_users = Mode == 2;
    const std::u16string &desktop =
        p.GetFolder(all_users ? CPathHelper::CommonDesktop : CPathHelper::Desktop);
    const std::u16string &programs =
        p.GetFolder(all_users ? CPathHelper::CommonPrograms : CPathHelper::Programs);
    const std::u16string &quick_launch = p.GetQuickLaunchDir();
    // The values are views into strings owned by p and by this object, so those strings must not
    // change until expansion ends. ${KQInstall} and ${UserInstdir} both give the install folder.
    const kq::text_variable variables[] = {
        {u"${KQInstall}", folder_value(p.GetProductFolder(CQuillonPath::InstallDir))},
        {u"${KQData}", folder_value(p.GetProductFolder(CQuillonPath::DataDir))},
        {u"${KQProgramData}", folder_value(p.GetProductFolder(CQuillonPath::ProgramDataDir))},
        {u"${KQProfiles}", folder_value(p.GetProductFolder(CQuillonPath::ProfilesDir))},
        {u"${KQSkin}", folder_value(p.GetProductFolder(CQuillonPath::SkinDir))},
        {u"${KQUserData}", folder_value(p.GetProductFolder(CQuillonPath::UserDataDir))},
        // Texts, not folders: empty simply removes the name.
        {u"${PacketVersion}", PacketVersion},
        {u"${OldVersion}", OldVersion},
        {u"${QuickLaunch}", folder_value(quick_launch)},
        {u"${AppData}", folder_value(p.GetFolder(CPathHelper::RoamingAppData))},
        {u"${SystemDirectory}", folder_value(p.GetFolder(CPathHelper::SystemFolder))},
        {u"${UserInstdir}", folder_value(p.GetProductFolder(CQuillonPath::InstallDir))},
        {u"${KQLocalLowPath}", folder_value(p.GetProductFolder(CQuillonPath::LocalLowDir))},
        {u"${Temp}", folder_value(p.GetFolder(CPathHelper::Temp))},
        {u"${KQWork}", folder_value(p.GetWorkDir())},
        {u"${KQPreInstall}", folder_value(p.GetPreInstallDir())},
        {u"${Desktop}", folder_value(desktop)},
        {u"${SMPrograms}", folder_value(programs)},
    };
    text = kq::expand_variables(text, variables);
    return 0;
}

HRESULT CVariableTable::DeleteFile(const std::u16string &path) {
    std::u16string expanded = path;
    ExpandPathVariables(expanded);
    // Runs after the folder pass, so any "${STR_...}" name inside a folder value is expanded too.
    ExpandStringVariables(expanded);
    // Any failure of DeleteFileW, including a missing file, gives E_FAIL.
    return DeleteFileW(expanded.c_str()) ? S_OK : E_FAIL;
}
