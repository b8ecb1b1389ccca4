/*
 * Holds the fixed install tables: rows to delete, copy, move, link, open in the firewall and write
 * to the registry. Alongside them are the helpers that apply one row at a time. Rows keep their
 * ${...} variables; the worker expands them before the Apply helpers, MoveTree and
 * WriteRegistryEntry run, while ExpandShortcutEntry expands its own. DeleteTree, CopyTree and
 * MoveTree list one level with FindFirstFileW and recurse into real folders. They treat reparse
 * points as links, which are removed or skipped but never entered. Tables built from vectors are
 * made once, on first call.
 */
#include "install_tables.h"

#include <memory>

#include "kqwin32/windows.h"
#include "paths/string_table.h"
#include "paths/variable_table.h"

#ifndef KQ_SETUP_HELP_LINK
// The build can define KQ_SETUP_HELP_LINK; this default is used otherwise.
#define KQ_SETUP_HELP_LINK "http://127.0.0.1/"
#endif

namespace {

// Every uninstall row is written below this key of HKEY_LOCAL_MACHINE.
constexpr char16_t kUninstallKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelmoraCustom";

std::u16string help_link() {
    return compat::to_utf16(KQ_SETUP_HELP_LINK);
}

// Read from the string table entry STR_MARVANE_COMPANY, once, when the registry table is built.
std::u16string publisher() {
    std::u16string text;
    GetStringTableText(u"${STR_MARVANE_COMPANY}", text);
    return text;
}

bool is_dot_entry(const char16_t *name) {
    return compat::u16cmp(name, u".") == 0 || compat::u16cmp(name, u"..") == 0;
}

bool is_link(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool is_folder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Adds a trailing backslash unless one is already there. An empty folder becomes "\".
std::u16string with_backslash(const std::u16string &folder) {
    if (!folder.empty() && folder.back() == u'\\') {
        return folder;
    }
    return folder + u"\\";
}

// An exclusion must match a bare file name in full, without case: "a.log" excludes "A.LOG" at any
// depth, but not "a.log.bak".
bool excluded(const char16_t *name, const std::vector<std::u16string> &exclusions) {
    for (const std::u16string &e : exclusions) {
        if (compat::u16icmp(name, e.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

bool exists(const std::u16string &path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// When delay is set and the file survives deletion, it is marked for removal at the next restart.
void delete_file(const std::u16string &path, uint32_t delay) {
    DeleteFileW(path.c_str());
    if (delay != 0 && exists(path)) {
        MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    }
}

// A link goes as itself, whatever it points at.
void remove_link(const std::u16string &path, DWORD attributes) {
    if (is_folder(attributes)) {
        RemoveDirectoryW(path.c_str());
    } else {
        DeleteFileW(path.c_str());
    }
}

// True when inner names a path below outer (without case, as the file
// system compares).
bool is_inside(const std::u16string &inner, const std::u16string &outer) {
    // With outer "C:\A", inner "C:\a\b" is inside. "C:\AB" fails the prefix because of its
    // backslash, and "C:\A\" is not longer than the prefix, so both are false.
    std::u16string prefix = compat::fold_case(with_backslash(outer));
    std::u16string folded = compat::fold_case(inner);
    return folded.size() > prefix.size() && folded.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// All flags of the two folder rows are 0, so ApplyDeleteEntry deletes the files in Program and Skp
// and below them but keeps the folders.
std::span<const DeleteEntry> DeleteTable() {
    static const DeleteEntry rows[] = {
        {u"${KQInstall}\\uninstall.exe", u"", 0, 0, 1},
        {u"${KQInstall}\\Program", u"", 0, 0, 0},
        {u"${KQInstall}\\Skp", u"", 0, 0, 0},
    };
    return rows;
}

// Built once, on first call. Each row names one file at the same place under ${KQWork} and
// ${KQInstall}: 16 files in Program, then BasicControls.skp in Skp.
std::span<const CopyEntry> CopyTable() {
    static const std::vector<CopyEntry> rows = [] {
        std::vector<CopyEntry> out;
        for (const char16_t *name :
             {u"atl90.dll", u"libexpat.dll", u"libpng13.dll", u"Microsoft.VC90.ATL.manifest",
              u"Microsoft.VC90.CRT.manifest", u"mini_unzip_dll.dll", u"minizip.dll", u"msvcp90.dll",
              u"msvcr90.dll", u"DARAVI.dll", u"ROZivodid.dll", u"ZUVudUzavaru.dll", u"RADE.dll",
              u"DIDI.dll", u"zlib1.dll", u"QuillonFW.exe"}) {
            out.push_back({std::u16string(u"${KQWork}\\Program\\") + name,
                           std::u16string(u"${KQInstall}\\Program\\") + name, u"", 1, 1});
        }
        out.push_back({u"${KQWork}\\Skp\\BasicControls.skp",
                       u"${KQInstall}\\Skp\\BasicControls.skp", u"", 1, 1});
        return out;
    }();
    return rows;
}

// One row that moves the whole pre-install folder into the install folder. Its flags are not
// MOVEFILE_REPLACE_EXISTING, so MoveTree does not delete existing targets first.
const MoveEntry &MoveRow() {
    static const MoveEntry row{u"${KQPreInstall}", u"${KQInstall}", MOVEFILE_COPY_ALLOWED};
    return row;
}

// Only the link, target, show command and delete flag vary. The four other strings are empty and
// the icon index is 0.
ShortcutEntry InitShortcutEntry(std::u16string link, std::u16string target, uint32_t del) {
    return {std::move(link), std::move(target), u"", u"", u"", u"", 0, SW_SHOWNORMAL, del};
}

// The first two rows delete the Start-menu links, and the last two recreate the same paths, so old
// links there are replaced. The desktop link is only created.
std::span<const ShortcutEntry> ShortcutTable() {
    static const ShortcutEntry rows[] = {
        InitShortcutEntry(u"${SMPrograms}\\${STR_ORVANTMINES}\\${STR_STARTUP_ORVANTMINES}.lnk", u"",
                          1),
        InitShortcutEntry(u"${SMPrograms}\\${STR_ORVANTMINES}\\${STR_UNINSTALL_ORVANTMINES}.lnk",
                          u"", 1),
        InitShortcutEntry(u"${Desktop}\\${STR_ORVANTMINES}.lnk",
                          u"${KQInstall}\\Program\\KQVelmora.exe", 0),
        InitShortcutEntry(u"${SMPrograms}\\${STR_ORVANTMINES}\\${STR_STARTUP_ORVANTMINES}.lnk",
                          u"${KQInstall}\\Program\\KQVelmora.exe", 0),
        InitShortcutEntry(u"${SMPrograms}\\${STR_ORVANTMINES}\\${STR_UNINSTALL_ORVANTMINES}.lnk",
                          u"${KQInstall}\\uninstall.exe", 0),
    };
    return rows;
}

// Each row pairs a path relative to the install folder with the rule name passed to the firewall
// helper.
std::span<const FirewallEntry> FirewallTable() {
    static const FirewallEntry rows[] = {
        {u"\\Program\\KQVelmora.exe", u"Velmora定制版"},
        {u"\\Program\\KQUpdate.exe", u"VelmoraCustom升级服务"},
        {u"\\Program\\KQBugReport.exe", u"KQBugReport"},
        {u"\\Program\\Uninstall.exe", u"VelmoraCustomUninstall"},
    };
    return rows;
}

// Built once, on first call, so publisher() and help_link() are read then. There are 15 rows: 13
// in the uninstall key, one under HKEY_CURRENT_USER and one power value. The numbers 1 and 4 equal
// REG_SZ and REG_DWORD, the two types WriteRegistryEntry writes.
std::span<const RegistryEntry> RegistryTable() {
    static const std::vector<RegistryEntry> rows = [] {
        const std::u16string hklm = u"HKEY_LOCAL_MACHINE";
        const std::u16string u = kUninstallKey;
        return std::vector<RegistryEntry>{
            {hklm, u, u"DisplayName", u"VelmoraCustom", 0, 1, 0},
            {hklm, u, u"DisplayVersion", u"${PacketVersion}", 0, 1, 0},
            {hklm, u, u"HelpLink", help_link(), 0, 1, 0},
            // Other software reads these two names as they are spelled.
            {hklm, u, u"Inno Setup: App Path", u"${KQInstall}", 0, 1, 0},
            {hklm, u, u"UserInstdir", u"${KQInstall}", 0, 1, 0},
            {hklm, u, u"Inno Setup: Setup Version", u"${PacketVersion}", 0, 1, 0},
            {hklm, u, u"InstallPath", u"${KQInstall}", 0, 1, 0},
            {hklm, u, u"NoModify", u"", 1, 4, 0},
            {hklm, u, u"NoRepair", u"", 1, 4, 0},
            {hklm, u, u"Publisher", publisher(), 0, 1, 0},
            {hklm, u, u"UninstallString", u"${KQInstall}\\uninstall.exe", 0, 1, 0},
            {hklm, u, u"QuietUninstallString", u"${KQInstall}\\uninstall.exe /S", 0, 1, 0},
            {hklm, u, u"DisplayIcon", u"${KQInstall}\\program\\KQVelmora.exe", 0, 1, 0},
            {u"HKEY_CURRENT_USER",
             u"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Compatibility "
             u"Assistant\\Persisted",
             u"${KQInstall}\\uninstall.exe", u"", 1, 4, 0},
            {hklm, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power",
             u"AwayModeEnabled", u"", 1, 4, 0},
        };
    }();
    return rows;
}

// Splits on '|': "a.dll|b.log" gives two names, "a||b" gives three with an empty middle one, and
// an empty text gives none.
std::vector<std::u16string> SplitExclusions(const std::u16string &text) {
    std::vector<std::u16string> out;
    if (text.empty()) {
        return out;
    }
    size_t start = 0;
    for (;;) {
        size_t bar = text.find(u'|', start);
        // At the last piece bar is npos, and substr with npos takes the rest.
        out.push_back(text.substr(start, bar == std::u16string::npos ? bar : bar - start));
        if (bar == std::u16string::npos) {
            return out;
        }
        start = bar + 1;
    }
}

// Always returns 0, so failures are not reported. A folder row empties the tree first and removes
// the folder itself only when remove_dirs is set.
int ApplyDeleteEntry(const DeleteEntry &row) {
    if (row.is_file != 0) {
        delete_file(row.path, row.delay);
        return 0;
    }
    DeleteTree(row.path, row.remove_dirs, SplitExclusions(row.exclusions), row.delay);
    if (row.remove_dirs != 0) {
        RemoveDirectoryW(row.path.c_str());
    }
    return 0;
}

// A file row is tried up to three times. overwrite 0 makes the copy fail when the target exists.
int ApplyCopyEntry(const CopyEntry &row) {
    if (row.is_file != 0) {
        return CopyFileWithRetry(row.source, row.target, row.overwrite == 0);
    }
    return CopyTree(row.source, row.target, SplitExclusions(row.exclusions), row.overwrite);
}

// Returns false only when the folder cannot be listed. Links are removed whatever the exclusions
// say, folders are always entered, and only files are checked against the exclusions. With
// remove_dirs set, each subfolder is removed afterwards; that fails, leaving the subfolder, if it
// still holds excluded files.
bool DeleteTree(const std::u16string &folder, uint32_t remove_dirs,
                const std::vector<std::u16string> &exclusions, uint32_t delay) {
    const std::u16string base = with_backslash(folder);
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((base + u"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return false;
    }
    do {
        // Skipping . and .. keeps the walk inside the folder.
        if (is_dot_entry(data.cFileName)) {
            continue;
        }
        const std::u16string path = base + data.cFileName;
        if (is_link(data.dwFileAttributes)) {
            remove_link(path, data.dwFileAttributes);
        } else if (is_folder(data.dwFileAttributes)) {
            DeleteTree(path, remove_dirs, exclusions, delay);
            if (remove_dirs != 0) {
                RemoveDirectoryW(path.c_str());
            }
        } else if (!excluded(data.cFileName, exclusions)) {
            delete_file(path, delay);
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return true;
}

// The target folder is made if it is missing. Returns 1 only when the source cannot be listed;
// failures of single copies are not counted.
int CopyTree(const std::u16string &source, const std::u16string &target,
             const std::vector<std::u16string> &exclusions, uint32_t overwrite) {
    DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !is_folder(attributes)) {
        SHCreateDirectoryExW(nullptr, target.c_str(), nullptr);
    }
    const std::u16string from = with_backslash(source);
    const std::u16string to = with_backslash(target);
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((from + u"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return 1;
    }
    do {
        // A link may lead anywhere: it is neither entered nor copied.
        if (is_dot_entry(data.cFileName) || is_link(data.dwFileAttributes)) {
            continue;
        }
        const std::u16string s = from + data.cFileName;
        const std::u16string t = to + data.cFileName;
        if (is_folder(data.dwFileAttributes)) {
            // Subfolders are always copied with overwrite 1, whatever the caller passed.
            CopyTree(s, t, exclusions, 1);
            continue;
        }
        // Existing targets are kept only when overwrite is 0. Exclusions apply to file names at
        // every level.
        if (overwrite == 0 && exists(t)) {
            continue;
        }
        if (excluded(data.cFileName, exclusions)) {
            continue;
        }
        CopyFileW(s.c_str(), t.c_str(), overwrite == 0);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return 0;
}

// Sleeps one second after each failure, the last one included, so a file that never copies costs
// about three seconds before 1 is returned.
int CopyFileWithRetry(const std::u16string &source, const std::u16string &target,
                      BOOL fail_if_exists) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (CopyFileW(source.c_str(), target.c_str(), fail_if_exists)) {
            return 0;
        }
        Sleep(1000);
    }
    return 1;
}

// Returns 0 at once when the two strings are equal exactly, case included. Otherwise it returns 1
// if any entry failed to move.
int MoveTree(const std::u16string &source, const std::u16string &target, uint32_t flags) {
    if (source == target) {
        return 0;
    }
    // Moving into a folder of its own would delete what was moved with the
    // rest of the source.
    if (is_inside(target, source)) {
        return 1;
    }
    const std::u16string from = with_backslash(source);
    const std::u16string to = with_backslash(target);
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((from + u"*.*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return 1;
    }
    int result = 0;
    do {
        if (is_dot_entry(data.cFileName)) {
            continue;
        }
        const std::u16string s = from + data.cFileName;
        const std::u16string t = to + data.cFileName;
        // A link moves as itself.
        if (is_folder(data.dwFileAttributes) && !is_link(data.dwFileAttributes)) {
            // Real folders are recreated at the target and filled recursively; each nested call
            // removes its own source folder.
            SHCreateDirectoryExW(nullptr, t.c_str(), nullptr);
            MoveTree(s, t, flags);
            continue;
        }
        // Only the exact flag value MOVEFILE_REPLACE_EXISTING deletes the target first. With other
        // flags an existing target makes MoveFileExW fail and sets result to 1.
        if (flags == MOVEFILE_REPLACE_EXISTING) {
            DeleteFileW(t.c_str());
        }
        if (!MoveFileExW(s.c_str(), t.c_str(), flags)) {
            result = 1;
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
    // Afterwards the source is removed, together with anything left in it.
    DeleteTree(source, 1, {}, 0);
    RemoveDirectoryW(source.c_str());
    return result;
}

// S_OK means only that both interfaces were obtained; the results of the setters and of Save are
// not checked. The link's parent folder is created first so Save has a place to write.
HRESULT CreateShortcut(const ShortcutEntry &row) {
    IShellLinkW *link = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void **>(&link));
    if (FAILED(hr)) {
        return hr;
    }
    IPersistFile *file = nullptr;
    hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void **>(&file));
    if (FAILED(hr)) {
        link->Release();
        return hr;
    }
    link->SetPath(row.target.c_str());
    link->SetShowCmd(row.show_cmd);
    link->SetIconLocation(row.icon_file.c_str(), row.icon_index);
    if (!row.working_dir.empty()) {
        link->SetWorkingDirectory(row.working_dir.c_str());
    }
    if (!row.arguments.empty()) {
        link->SetArguments(row.arguments.c_str());
    }
    if (!row.description.empty()) {
        link->SetDescription(row.description.c_str());
    }
    size_t slash = row.link.find_last_of(u'\\');
    if (slash != std::u16string::npos) {
        SHCreateDirectoryExW(nullptr, row.link.substr(0, slash).c_str(), nullptr);
    }
    // TRUE makes the saved file the object's current file.
    file->Save(row.link.c_str(), TRUE);
    file->Release();
    link->Release();
    return S_OK;
}

// Path variables are expanded in five fields, but string variables only in the link, which carries
// the ${STR_...} names. The arguments are not expanded.
HRESULT ExpandShortcutEntry(const ShortcutEntry &row) {
    CVariableTable &table = CVariableTable::GetInstance();
    ShortcutEntry expanded = row;
    for (std::u16string *text : {&expanded.link, &expanded.target, &expanded.icon_file,
                                 &expanded.description, &expanded.working_dir}) {
        table.ExpandPathVariables(*text);
    }
    ExpandStringVariables(expanded.link);
    return CreateShortcut(expanded);
}

// Root names are matched exactly, case included. An unknown root, or a type other than REG_SZ or
// REG_DWORD, returns 1 without writing.
HRESULT WriteRegistryEntry(const RegistryEntry &row) {
    static const struct {
        const char16_t *name;
        HKEY key;
    } roots[] = {
        {u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},     {u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},   {u"HKEY_USERS", HKEY_USERS},
        {u"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    };
    HKEY root = nullptr;
    for (const auto &r : roots) {
        if (row.root == r.name) {
            root = r.key;
        }
    }
    if (root == nullptr) {
        return 1;
    }
    LSTATUS status;
    if (row.type == REG_DWORD) {
        DWORD value = row.dword;
        status = SHSetValueW(root, row.sub_key.c_str(), row.value_name.c_str(), REG_DWORD, &value,
                             sizeof value);
    } else if (row.type == REG_SZ) {
        // The size is in bytes and counts the terminator: "abc" gives (3 + 1) * 2 = 8.
        status =
            SHSetValueW(root, row.sub_key.c_str(), row.value_name.c_str(), REG_SZ, row.data.c_str(),
                        static_cast<DWORD>((row.data.size() + 1) * sizeof(char16_t)));
    } else {
        // REG_BINARY included: no row uses it, and an empty value helps no one.
        return 1;
    }
    return status == ERROR_SUCCESS ? S_OK : E_FAIL;
}
